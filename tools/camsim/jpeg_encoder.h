// Baseline JPEG pictures for the RFC 2435 stream: 4:2:0 or 4:2:2, the standard Huffman tables of
// ITU-T T.81 Annex K (never optimised ones: the receiver rebuilds the header with those), and
// optionally a restart interval. libturbojpeg encodes from the picture's planes; it has no restart
// interval setting, so a picture with one is encoded through libjpeg-turbo's own interface.
#pragma once

#include <string>

#include "tools/camsim/owned.h"

namespace camsim {

struct Picture;

struct JpegSettings {
  int quality = 75;
  bool sampling_422 = false;  // false: 4:2:0
  int restart_interval = 0;   // MCUs; 0 = none
};

class JpegEncoder {
 public:
  JpegEncoder() = default;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  bool Open(const JpegSettings& settings, std::string* error);
  bool Encode(const Picture& picture, std::string* jpeg);

 private:
  bool EncodeWithRestart(const Picture& picture, std::string* jpeg);

  JpegSettings settings_;
  Owned<void, TurboDestroy> turbo_;  // tjhandle
};

}  // namespace camsim
