// H.264 parameter sets as an RTSP camera gives them: the SDP's sprop-parameter-sets (RFC 6184
// section 8.1) and the picture size and rate that a sequence parameter set says (ITU-T H.264
// section 7.3.2.1.1 and annex E). Pure functions, bounded by their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct H264SpsInfo {
  int32_t width = 0, height = 0;  // after cropping
  double frame_rate = 0;          // from the VUI timing, 0 when it is not given
};

// Reads a sequence parameter set NAL unit (its one-byte header included). false when it is not one
// or ends early.
bool ParseH264Sps(const uint8_t* nal, size_t n, H264SpsInfo* out);

// Reads an H.265 sequence parameter set NAL unit (its two-byte header included; ITU-T H.265 section
// 7.3.2.2): the conformance-window size and, from the VUI timing, the rate. false when it is not one
// or ends early.
bool ParseH265Sps(const uint8_t* nal, size_t n, H264SpsInfo* out);

// The NAL units of a comma-separated list of Base64 parameter sets; units that do not decode are left out.
std::vector<std::vector<uint8_t>> DecodeParameterSets(const std::string& sprop);
