// The control interface: a line-based TCP service on 127.0.0.1 (port --control-port, 0 = any; the
// ready line says which). One command per line, one reply line per command: "ok[ DETAIL]" or
// "error: MESSAGE". kControlHelp lists the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/camsim/config.h"

namespace camsim {

extern const char* const kControlHelp;

// "I:L,T,R,B" -> region I (0..15) with left, top, right, bottom.
std::optional<MotionRegion> ParseMotionRegion(const std::string& text);

}  // namespace camsim
