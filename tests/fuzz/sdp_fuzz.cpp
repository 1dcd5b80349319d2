// Session descriptions over any text, with what the client takes from them: tracks, payload numbers,
// format parameters, the H.264 and H.265 parameter sets they carry and the pictures those describe.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/stream/h264_params.h"
#include "sdk/stream/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  SessionDescription d;
  if (!ParseSdp(reinterpret_cast<const char*>(data), size, &d)) return 0;
  for (const SdpMedia& m : d.media) {
    if (m.payload < -1 || m.payload > 127 || m.channels < 1) abort();
    for (const auto& unit : DecodeParameterSets(m.Param("sprop-sps"))) {
      H264SpsInfo info;
      if (ParseH265Sps(unit.data(), unit.size(), &info) && (info.width <= 0 || info.height <= 0)) abort();
    }
    for (const auto& unit : DecodeParameterSets(m.Param("sprop-parameter-sets"))) {
      if (unit.empty()) abort();
      H264SpsInfo info;
      if (ParseH264Sps(unit.data(), unit.size(), &info) &&
          (info.width <= 0 || info.height <= 0 || info.width > 16384 || info.height > 32768))
        abort();
    }
  }
  d.First("video");
  d.First("audio");
  return 0;
}
