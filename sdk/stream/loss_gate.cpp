#include "sdk/stream/loss_gate.h"

namespace {

constexpr int32_t kRtpFixedHeader = 12;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// H.264 NAL unit types (ITU-T H.264 table 7-1) and RFC 6184's packet types.
constexpr uint8_t kH264Idr = 5, kH264Sps = 7, kH264StapA = 24, kH264FuA = 28;
bool H264StartsUnit(uint8_t type) { return type >= 6 && type <= 9; }  // SEI, SPS, PPS, delimiter

// H.265 (ITU-T H.265 table 7-1; RFC 7798 section 4.4): IRAP 16..21, VPS 32, SPS 33, PPS 34,
// delimiter 35, prefix SEI 39, aggregation 48, fragmentation 49.
bool H265Irap(uint8_t type) { return type >= 16 && type <= 21; }
bool H265StartsUnit(uint8_t type) { return (type >= 32 && type <= 35) || type == 39; }

}  // namespace

bool RtpPayloadBounds(const uint8_t* p, int32_t n, int32_t* begin, int32_t* end) {
  if (n < kRtpFixedHeader || (p[0] >> 6) != 2) return false;
  int32_t at = kRtpFixedHeader + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (n < at + 4) return false;
    at += 4 + 4 * int32_t(uint32_t(p[at + 2]) << 8 | p[at + 3]);
  }
  int32_t e = n;
  if (p[0] & 0x20) {
    if (p[n - 1] == 0) return false;
    e -= p[n - 1];
  }
  if (at > e) return false;
  *begin = at;
  *end = e;
  return true;
}

void RtpLossGate::Start(VideoCodec codec) {
  codec_ = codec;
  open_ = damaged_ = key_ = false;
  // The stream may begin inside a picture, and its first pictures refer to none we have.
  gap_pending_ = true;
  waiting_key_ = codec != VideoCodec::kJpeg;
  bytes_.clear();
  lengths_.clear();
}

void RtpLossGate::OnGap() {
  if (open_) damaged_ = true;  // the lost packets may be its tail
  gap_pending_ = true;
  if (codec_ != VideoCodec::kJpeg) waiting_key_ = true;
}

//  H.264 (RFC 6184): single NAL unit |F|NRI|type| slice header...; STAP-A (24) | size | NAL | ...;
//  FU-A (28) |F|NRI|28| |S|E|R|type| ... . first_mb_in_slice is ue(v): 0 exactly when its first bit is 1.
//  H.265 (RFC 7798): a two-byte NAL header |F|type(6)|layer(6)|TID(3)|, a slice begins with
//  first_slice_segment_in_pic_flag; AP (48) | size | NAL | ...; FU (49) |S|E|type(6)| ... .
bool RtpLossGate::StartsPicture(const uint8_t* payload, int32_t n) const {
  if (n < 1) return false;
  switch (codec_) {
    case VideoCodec::kJpeg:
      return n >= 4 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
    case VideoCodec::kH264: {
      const uint8_t t = payload[0] & 0x1F;
      if (H264StartsUnit(t) || t == kH264StapA) return true;
      if (t >= 1 && t <= 5) return n >= 2 && (payload[1] & 0x80) != 0;
      if (t == kH264FuA && n >= 3 && (payload[1] & 0x80) != 0) {
        const uint8_t inner = payload[1] & 0x1F;
        return H264StartsUnit(inner) || (inner >= 1 && inner <= 5 && (payload[2] & 0x80) != 0);
      }
      return false;
    }
    case VideoCodec::kH265: {
      if (n < 3) return false;
      const uint8_t t = (payload[0] >> 1) & 0x3F;
      if (H265StartsUnit(t) || t == 48) return true;
      if (t < 32) return (payload[2] & 0x80) != 0;
      if (t == 49 && n >= 4 && (payload[2] & 0x80) != 0) {
        const uint8_t inner = payload[2] & 0x3F;
        return H265StartsUnit(inner) || (inner < 32 && (payload[3] & 0x80) != 0);
      }
      return false;
    }
    default:
      return false;
  }
}

bool RtpLossGate::IsKey(const uint8_t* payload, int32_t n) const {
  if (n < 1) return false;
  if (codec_ == VideoCodec::kH264) {
    const uint8_t t = payload[0] & 0x1F;
    if (t == kH264Idr || t == kH264Sps) return true;
    if (t == kH264FuA) return n >= 2 && ((payload[1] & 0x1F) == kH264Idr || (payload[1] & 0x1F) == kH264Sps);
    if (t == kH264StapA) {
      for (int32_t at = 1; at + 3 <= n;) {
        const int32_t size = int32_t(uint32_t(payload[at]) << 8 | payload[at + 1]);
        const uint8_t inner = payload[at + 2] & 0x1F;
        if (inner == kH264Idr || inner == kH264Sps) return true;
        at += 2 + size;
      }
    }
    return false;
  }
  if (codec_ == VideoCodec::kH265) {
    if (n < 3) return false;
    const uint8_t t = (payload[0] >> 1) & 0x3F;
    if (H265Irap(t) || t == 32) return true;
    if (t == 49) return H265Irap(payload[2] & 0x3F) || (payload[2] & 0x3F) == 32;
    if (t == 48) {
      for (int32_t at = 2; at + 3 <= n;) {
        const int32_t size = int32_t(uint32_t(payload[at]) << 8 | payload[at + 1]);
        const uint8_t inner = (payload[at + 2] >> 1) & 0x3F;
        if (H265Irap(inner) || inner == 32) return true;
        at += 2 + size;
      }
    }
    return false;
  }
  return codec_ == VideoCodec::kJpeg;
}

void RtpLossGate::OnPacket(const uint8_t* rtp, int32_t length, const Sink& pass, const Sink& drop) {
  int32_t begin = 0, end = 0;
  if (!RtpPayloadBounds(rtp, length, &begin, &end)) {
    OnGap();  // a malformed packet is as good as lost to its picture
    return;
  }
  const uint32_t timestamp = Be32(rtp + 4);
  if (open_ && timestamp != timestamp_) Finish(pass, drop);  // a picture whose marker never came
  if (!open_) {
    open_ = true;
    timestamp_ = timestamp;
    damaged_ = gap_pending_ && !StartsPicture(rtp + begin, end - begin);
    key_ = false;
  }
  gap_pending_ = false;
  key_ = key_ || IsKey(rtp + begin, end - begin);
  if (int32_t(bytes_.size()) + length > kMaxPictureBytes) {
    damaged_ = true;
  } else {
    bytes_.insert(bytes_.end(), rtp, rtp + length);
    lengths_.push_back(length);
  }
  if (rtp[1] & 0x80) Finish(pass, drop);
}

void RtpLossGate::Finish(const Sink& pass_sink, const Sink& drop) {
  open_ = false;
  const bool pass = !damaged_ && (!waiting_key_ || key_);
  if (damaged_ && codec_ != VideoCodec::kJpeg) waiting_key_ = true;
  if (pass) {
    if (key_) waiting_key_ = false;
    ++counts_.pictures_passed;
  } else {
    ++counts_.pictures_dropped;
  }
  const Sink& to = pass ? pass_sink : drop;
  if (to) {
    const uint8_t* p = bytes_.data();
    for (int32_t n : lengths_) {
      to(p, n);
      p += n;
    }
  }
  bytes_.clear();
  lengths_.clear();
  damaged_ = key_ = false;
}
