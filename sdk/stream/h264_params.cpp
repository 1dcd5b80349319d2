/*
 * Finds the picture size, and for H.264 also the frame rate, in sequence parameter sets, and
 * unpacks the comma-separated base64 list that carries such sets as text. Both parsers walk the
 * fields in bitstream order through BitReader, because a field's position depends on those before
 * it; values of no interest are still read to stay aligned. Read errors collect in the reader's
 * failed flag, and the output is written only once parsing has succeeded.
 */
#include "sdk/stream/h264_params.h"

#include <openssl/evp.h>

namespace {

// Reads the RBSP of a NAL unit (emulation prevention bytes 00 00 03 removed), bit by bit; every read
// past the end sets `failed` and returns 0.
class BitReader {
 public:
  BitReader(const uint8_t* nal, size_t n) {
    rbsp_.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
      // The count restarts after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }
  // The position stays at the end after a failed read, so later reads fail too. Callers can
  // therefore read a run of fields and test failed once, before using the values.
  uint32_t Bits(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      if (bit_ >= rbsp_.size() * 8) {
        failed = true;
        return 0;
      }
      v = v << 1 | ((rbsp_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
      ++bit_;
    }
    return v;
  }
  // ue(v), at most 31 leading zeros.
  uint32_t Ue() {
    // Counts zeros up to the first 1, then reads that many more bits: 00101 has two zeros, giving
    // 4 - 1 + 1 = 4. Bits returns 0 past the end, so without the failed test the loop would run on
    // to the zero limit.
    int zeros = 0;
    while (Bits(1) == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : (uint32_t(1) << zeros) - 1 + Bits(zeros);
  }
  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  int32_t Se() {
    const uint32_t k = Ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  bool failed = false;

 private:
  std::vector<uint8_t> rbsp_;
  size_t bit_ = 0;
};

// Only moves the reader past the list. Once next becomes 0, the remaining entries have no bits in
// the stream, so reading on would misalign all that follows.
void SkipScalingList(BitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !r.failed; ++j) {
    if (next != 0) next = (last + r.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Tells which profile_idc values are followed by the chroma format, bit depth and scaling fields.
// For the others the caller keeps chroma format 1 (4:2:0); a wrong answer here shifts every later
// field.
bool HasChromaFormat(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ParseH264Sps(const uint8_t* nal, size_t n, H264SpsInfo* out) {
  if (n < 4 || (nal[0] & 0x1F) != 7) return false;
  BitReader r(nal + 1, n - 1);
  const uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level_idc
  r.Ue();      // seq_parameter_set_id
  uint32_t chroma_format = 1;
  bool separate_planes = false;
  if (HasChromaFormat(profile)) {
    chroma_format = r.Ue();
    if (chroma_format > 3) return false;
    if (chroma_format == 3) separate_planes = r.Bits(1) != 0;
    r.Ue();
    r.Ue();      // bit depths
    r.Bits(1);   // qpprime_y_zero_transform_bypass_flag
    if (r.Bits(1)) {  // seq_scaling_matrix_present_flag
      // Each list has its own presence bit. The first six are 4x4 lists of 16 entries, the rest
      // 8x8 lists of 64; 4:4:4 has four more of the latter.
      for (int i = 0; i < (chroma_format == 3 ? 12 : 8) && !r.failed; ++i)
        if (r.Bits(1)) SkipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.Bits(1);
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.failed; ++i) r.Se();
  } else if (poc_type != 2) {
    return false;
  }
  r.Ue();      // max_num_ref_frames
  r.Bits(1);   // gaps_in_frame_num_value_allowed_flag
  const uint32_t width_mbs = r.Ue() + 1, height_units = r.Ue() + 1;
  const uint32_t frame_mbs_only = r.Bits(1);
  if (!frame_mbs_only) r.Bits(1);
  r.Bits(1);  // direct_8x8_inference_flag
  uint32_t crop[4] = {};
  if (r.Bits(1))
    for (auto& c : crop) c = r.Ue();
  if (r.failed || width_mbs > 1024 || height_units > 1024) return false;

  // Separately coded planes are cropped like monochrome, in single samples.
  const uint32_t array_type = separate_planes ? 0 : chroma_format;
  const uint32_t sub_w = array_type == 1 || array_type == 2 ? 2 : 1;
  const uint32_t sub_h = array_type == 1 ? 2 : 1;
  // Crop offsets count chroma samples, and with field coding also line pairs. For 4:2:0 frames, 68
  // units give 1088 lines, and a bottom crop of 4 takes off 4 * 2, leaving 1080. With
  // frame_mbs_only 0, 34 units give the same 1088 and the crop step is 4.
  const uint32_t crop_x = array_type == 0 ? 1 : sub_w, crop_y = (array_type == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
  const int64_t width = int64_t(width_mbs) * 16 - int64_t(crop_x) * (int64_t(crop[0]) + crop[1]);
  const int64_t height = int64_t(height_units) * 16 * (2 - frame_mbs_only) - int64_t(crop_y) * (int64_t(crop[2]) + crop[3]);
  if (width <= 0 || height <= 0) return false;

  H264SpsInfo info;
  info.width = int32_t(width);
  info.height = int32_t(height);
  if (r.Bits(1)) {  // vui_parameters_present_flag (annex E.1.1)
    if (r.Bits(1) && r.Bits(8) == 255) r.Bits(32);  // aspect ratio, extended SAR
    if (r.Bits(1)) r.Bits(1);                         // overscan
    if (r.Bits(1)) {                                  // video signal type
      r.Bits(4);
      if (r.Bits(1)) r.Bits(24);
    }
    if (r.Bits(1)) {  // chroma location
      r.Ue();
      r.Ue();
    }
    if (r.Bits(1)) {  // timing_info_present_flag
      const uint32_t units = r.Bits(32), scale = r.Bits(32);
      if (!r.failed && units > 0 && scale > 0) {
        // The clock ticks twice per frame, once for each field: units 1 and scale 50 give 25
        // frames per second. A rate outside 1 to 240 is ignored without rejecting the set.
        const double rate = double(scale) / (2.0 * units);
        if (rate >= 1 && rate <= 240) info.frame_rate = rate;
      }
    }
  }
  // A unit that ends inside what it announces is cut short: nothing of it is trusted.
  if (r.failed) return false;
  *out = info;
  return true;
}

// Unlike H.264, the NAL header is two bytes, with the type in the six bits after the top one, and
// the size is coded in samples, not macroblocks.
bool ParseH265Sps(const uint8_t* nal, size_t n, H264SpsInfo* out) {
  if (n < 4 || ((nal[0] >> 1) & 0x3F) != 33) return false;
  BitReader r(nal + 2, n - 2);
  r.Bits(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers = r.Bits(3) + 1;
  r.Bits(1);  // temporal_id_nesting
  // profile_tier_level(1, max_sub_layers - 1), section 7.3.3: the general part is 88 bits and
  // level_idc 8; then two flags per sub-layer, padding to 8 sub-layers, and what each flag announces.
  r.Bits(32);
  r.Bits(32);
  r.Bits(24);
  r.Bits(8);  // general_level_idc
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i + 1 < max_sub_layers; ++i) {
    profile_present[i] = r.Bits(1) != 0;
    level_present[i] = r.Bits(1) != 0;
  }
  // Flags and padding together fill 16 bits: with 3 sub-layers, two flag pairs and six padding
  // pairs. With one sub-layer neither is present.
  if (max_sub_layers > 1)
    for (uint32_t i = max_sub_layers - 1; i < 8; ++i) r.Bits(2);
  for (uint32_t i = 0; i + 1 < max_sub_layers; ++i) {
    if (profile_present[i]) {
      r.Bits(32);
      r.Bits(32);
      r.Bits(24);
    }
    if (level_present[i]) r.Bits(8);
  }
  r.Ue();  // sps_seq_parameter_set_id
  const uint32_t chroma_format = r.Ue();
  if (chroma_format > 3) return false;
  if (chroma_format == 3) r.Bits(1);  // separate_colour_plane_flag
  const uint32_t width = r.Ue(), height = r.Ue();
  uint32_t crop[4] = {};
  if (r.Bits(1))  // conformance_window_flag
    for (auto& c : crop) c = r.Ue();
  if (r.failed || width == 0 || height == 0 || width > 16384 || height > 16384) return false;
  const uint32_t sub_w = chroma_format == 1 || chroma_format == 2 ? 2 : 1, sub_h = chroma_format == 1 ? 2 : 1;
  const int64_t w = int64_t(width) - int64_t(sub_w) * (int64_t(crop[0]) + crop[1]);
  const int64_t h = int64_t(height) - int64_t(sub_h) * (int64_t(crop[2]) + crop[3]);
  if (w <= 0 || h <= 0) return false;
  // The rate sits deep in the VUI, behind fields of their own syntax: it is taken from the SDP.
  out->width = int32_t(w);
  out->height = int32_t(h);
  out->frame_rate = 0;
  return true;
}

// Keeps the order of the list. An item that is empty, oversized or not valid base64 is skipped,
// and the others are still returned.
std::vector<std::vector<uint8_t>> DecodeParameterSets(const std::string& sprop) {
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0;
  while (at <= sprop.size()) {
    size_t end = sprop.find(',', at);
    if (end == std::string::npos) end = sprop.size();
    const std::string item = sprop.substr(at, end - at);
    // Advanced before the checks, so that a skipped item cannot stall the loop.
    at = end + 1;
    if (item.empty() || item.size() % 4 != 0 || item.size() > 4096) continue;
    std::vector<uint8_t> out(item.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(item.data()), int(item.size()));
    if (n <= 0) continue;
    // EVP_DecodeBlock counts the padding as bytes: take them off again.
    size_t length = size_t(n);
    // Four characters always count as three bytes: "QUI=" gives 3, less 1 for the padding, so 2
    // bytes; "QQ==" loses both and leaves 1.
    if (item.back() == '=') --length;
    if (item.size() >= 2 && item[item.size() - 2] == '=') --length;
    out.resize(length);
    if (!out.empty()) units.push_back(std::move(out));
  }
  return units;
}
