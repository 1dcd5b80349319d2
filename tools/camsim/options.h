// The command line (CLI11). ParseCommandLine fills the configuration, or prints help or a clear
// error; the caller exits with *exit_code when it returns false.
#pragma once

#include "tools/camsim/config.h"

namespace camsim {

bool ParseCommandLine(int argc, char** argv, Config* config, int* exit_code);

}  // namespace camsim
