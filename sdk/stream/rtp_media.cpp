#include "sdk/stream/rtp_media.h"

#include <cstring>

namespace {

constexpr int32_t kRtpFixedHeader = 12;
constexpr uint8_t kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalAud = 9, kStapA = 24, kFuA = 28;
constexpr int32_t kMaxOut = 65536 + kRtpFixedHeader;
// H.265 NAL unit types (ITU-T H.265 table 7-1) and RFC 7798's packet types.
constexpr uint8_t kHevcIrapFirst = 16, kHevcIrapLast = 21, kHevcVps = 32, kHevcSps = 33, kHevcPps = 34;
constexpr uint8_t kHevcAggregation = 48, kHevcFragment = 49;
// A joined H.265 unit larger than this is dropped (the assembler's frame buffer holds 1 MiB).
constexpr size_t kMaxHevcUnit = 1 << 20;
uint8_t HevcType(const uint8_t* nal) { return (nal[0] >> 1) & 0x3F; }

void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

//  RTP fixed header (RFC 3550 section 5.1):
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |  timestamp  |  SSRC  | CSRC[CC] |
//  then, with X, an extension: | profile (16) | length in words (16) | ... |; with P, the last byte
//  counts the padding. Returns where the payload begins and sets *end; -1 when it does not fit.
int32_t PayloadBounds(const uint8_t* p, int32_t n, int32_t* end) {
  if (n < kRtpFixedHeader || (p[0] >> 6) != 2) return -1;
  int32_t at = kRtpFixedHeader + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    if (n < at + 4) return -1;
    at += 4 + 4 * int32_t(Be16(p + at + 2));
  }
  int32_t e = n;
  if (p[0] & 0x20) {
    if (n < 1 || p[n - 1] == 0) return -1;
    e -= p[n - 1];
  }
  if (at > e) return -1;
  *end = e;
  return at;
}

}  // namespace

void RtpMediaAdapter::Start(VideoCodec codec, int32_t video_channel, int32_t audio_channel,
                            std::vector<std::vector<uint8_t>> parameter_sets) {
  codec_ = codec;
  video_channel_ = video_channel;
  audio_channel_ = audio_channel;
  sps_nal_.clear();
  pps_nal_.clear();
  vps_nal_.clear();
  fragment_.clear();
  unit_has_sps_ = false;
  aac_ = false;
  video_stats_ = StreamStats();
  audio_stats_ = StreamStats();
  video_stats_.rtp_channel = video_channel;
  audio_stats_.rtp_channel = audio_channel;
  out_.resize(kMaxOut);
  for (const auto& nal : parameter_sets)
    if (!nal.empty()) SeeNal(nal.data(), int32_t(nal.size()));
  unit_has_sps_ = false;  // the description's sets are kept, not part of the first access unit
}

void RtpMediaAdapter::SetClockRates(int32_t video_hz, int32_t audio_hz) {
  video_stats_.clock_rate = video_hz > 0 ? uint32_t(video_hz) : 0;
  audio_stats_.clock_rate = audio_hz > 0 ? uint32_t(audio_hz) : 0;
}

void RtpMediaAdapter::StartAac(const AacRtpConfig& config) {
  aac_ = true;
  aac_depacketizer_.Start(config);
}

void RtpMediaAdapter::OnPacket(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now,
                               const Sink& sink) {
  StreamStats* rtcp = channel == video_channel_ + 1 && video_channel_ >= 0   ? &video_stats_
                      : channel == audio_channel_ + 1 && audio_channel_ >= 0 ? &audio_stats_
                                                                              : nullptr;
  if (rtcp) {
    ReadRtcp(*rtcp, packet, length, now);
    return;
  }
  const bool video = channel == video_channel_ && video_channel_ >= 0;
  const bool audio = channel == audio_channel_ && audio_channel_ >= 0;
  int32_t end = 0;
  const int32_t at = (video || audio) ? PayloadBounds(packet, length, &end) : -1;
  if (at < 0 || end - at > kMaxOut - kRtpFixedHeader) {
    ++counts_.dropped;
    return;
  }
  Count(video ? video_stats_ : audio_stats_, packet, now);
  // The fixed header alone (CC, X and P cleared), then the payload.
  uint8_t* rtp = out_.data();
  memcpy(rtp, packet, kRtpFixedHeader);
  rtp[0] = 0x80;
  memcpy(rtp + kRtpFixedHeader, packet + at, size_t(end - at));
  const int32_t n = kRtpFixedHeader + end - at;
  if (audio && aac_) {
    const uint32_t before = aac_depacketizer_.dropped();
    aac_depacketizer_.OnPacket(rtp, n, [&](const uint8_t* frame, int32_t length) {
      audio_out_.resize(size_t(kRtpFixedHeader + length));
      memcpy(audio_out_.data(), rtp, kRtpFixedHeader);
      memcpy(audio_out_.data() + kRtpFixedHeader, frame, size_t(length));
      sink(2, audio_out_.data(), kRtpFixedHeader + length);
    });
    counts_.dropped += aac_depacketizer_.dropped() - before;
    return;
  }
  if (audio) {
    sink(2, rtp, n);
    return;
  }
  Video(rtp, kRtpFixedHeader, n, sink);
}

void RtpMediaAdapter::Video(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink) {
  if (codec_ == VideoCodec::kH264) {
    H264(rtp, payload_at, length, sink);
    return;
  }
  if (codec_ == VideoCodec::kH265) {
    H265(rtp, payload_at, length, sink);
    return;
  }
  // RFC 2435 section 3.1: | type-specific | fragment offset (24) | type | Q | width/8 | height/8 |; the
  // first fragment of each image gives its size (0 stands for more than 2 040 and is not taken).
  const uint8_t* jpeg = rtp + payload_at;
  if (length - payload_at >= 8 && (uint32_t(jpeg[1]) << 16 | uint32_t(jpeg[2]) << 8 | jpeg[3]) == 0 && jpeg[6] != 0 &&
      jpeg[7] != 0) {
    const int32_t w = jpeg[6] * 8, h = jpeg[7] * 8;
    if (w != sps_.width || h != sps_.height) {
      sps_.width = w;
      sps_.height = h;
      sps_changed_ = true;
    }
  }
  sink(0, rtp, length);
}

void RtpMediaAdapter::SeeNal(const uint8_t* nal, int32_t n) {
  if (n < 1) return;
  if (codec_ == VideoCodec::kH265) {
    if (n < 3) return;
    const uint8_t t = HevcType(nal);
    std::vector<uint8_t>* keep = t == kHevcVps ? &vps_nal_ : t == kHevcSps ? &sps_nal_ : t == kHevcPps ? &pps_nal_ : nullptr;
    if (!keep) return;
    if (t == kHevcVps) unit_has_sps_ = true;
    if (keep->size() == size_t(n) && memcmp(keep->data(), nal, size_t(n)) == 0) return;
    keep->assign(nal, nal + n);
    H264SpsInfo info;
    if (t == kHevcSps && ParseH265Sps(nal, size_t(n), &info)) {
      sps_changed_ = sps_changed_ || info.width != sps_.width || info.height != sps_.height;
      sps_ = info;
    }
    return;
  }
  const uint8_t type = nal[0] & 0x1F;
  if (type == kNalSps) {
    unit_has_sps_ = true;
    if (sps_nal_.size() != size_t(n) || memcmp(sps_nal_.data(), nal, size_t(n)) != 0) {
      sps_nal_.assign(nal, nal + n);
      H264SpsInfo info;
      if (ParseH264Sps(nal, size_t(n), &info)) {
        sps_changed_ = sps_changed_ || info.width != sps_.width || info.height != sps_.height ||
                       info.frame_rate != sps_.frame_rate;
        sps_ = info;
      }
    }
  } else if (type == kNalPps) {
    pps_nal_.assign(nal, nal + n);
  }
}

void RtpMediaAdapter::EmitNal(const uint8_t* header, const uint8_t* nal, int32_t n, bool marker, const Sink& sink) {
  if (n <= 0 || size_t(n) > kMaxHevcUnit) {
    ++counts_.dropped;
    return;
  }
  if (emit_.size() < size_t(kRtpFixedHeader + n)) emit_.resize(size_t(kRtpFixedHeader + n));
  uint8_t* packet = emit_.data();
  memcpy(packet, header, kRtpFixedHeader);
  packet[1] = uint8_t((packet[1] & 0x7F) | (marker ? 0x80 : 0));
  memcpy(packet + kRtpFixedHeader, nal, size_t(n));
  sink(0, packet, kRtpFixedHeader + n);
  if (marker) unit_has_sps_ = false;
}

void RtpMediaAdapter::BeforeIdr(const uint8_t* header, const Sink& sink) {
  if (unit_has_sps_ || sps_nal_.empty() || pps_nal_.empty()) return;
  if (codec_ == VideoCodec::kH265) {
    if (vps_nal_.empty()) return;
    EmitNal(header, vps_nal_.data(), int32_t(vps_nal_.size()), false, sink);
  }
  EmitNal(header, sps_nal_.data(), int32_t(sps_nal_.size()), false, sink);
  EmitNal(header, pps_nal_.data(), int32_t(pps_nal_.size()), false, sink);
  unit_has_sps_ = true;
  ++counts_.parameter_sets_inserted;
}

//  RFC 6184: single NAL unit (5.6) |F|NRI| type 1..23 |; STAP-A (5.7.1) |F|NRI| 24 | then units, each
//  | size (16) | NAL unit |; FU-A (5.8) |F|NRI| 28 | |S|E|R| type |.
void RtpMediaAdapter::H264(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink) {
  const uint8_t* payload = rtp + payload_at;
  const int32_t n = length - payload_at;
  if (n < 1) {
    ++counts_.dropped;
    return;
  }
  const bool marker = (rtp[1] & 0x80) != 0;
  const uint8_t type = payload[0] & 0x1F;
  // Access unit delimiters are optional (H.264 section 7.4.1.2.3) and would stand before the SPS that
  // begins a key frame, where recordings and alarm files look for it: they are left out.
  if (type == kNalAud) {
    ++counts_.delimiters_dropped;
    return;
  }
  if (type >= 1 && type <= 23) {
    SeeNal(payload, n);
    if (type == kNalIdr) BeforeIdr(rtp, sink);
    sink(0, rtp, length);
    if (marker) unit_has_sps_ = false;
    return;
  }
  if (type == kStapA) {
    // Two passes: the units are checked to fit before the first one goes out.
    int32_t at = 1, units = 0;
    while (at + 2 <= n) {
      const int32_t size = int32_t(Be16(payload + at));
      if (size == 0 || at + 2 + size > n) break;
      at += 2 + size;
      ++units;
    }
    if (units == 0 || at != n) {
      ++counts_.dropped;
      return;
    }
    uint8_t header[kRtpFixedHeader];
    memcpy(header, rtp, kRtpFixedHeader);
    at = 1;
    for (int32_t i = 0; i < units; ++i) {
      const int32_t size = int32_t(Be16(payload + at));
      const uint8_t* nal = payload + at + 2;
      if ((nal[0] & 0x1F) == kNalAud && !(marker && i == units - 1)) {
        ++counts_.delimiters_dropped;
        at += 2 + size;
        continue;
      }
      SeeNal(nal, size);
      if ((nal[0] & 0x1F) == kNalIdr) BeforeIdr(header, sink);
      EmitNal(header, nal, size, marker && i == units - 1, sink);
      at += 2 + size;
      ++counts_.stap_units;
    }
    return;
  }
  if (type == kFuA) {
    if (n < 2) {
      ++counts_.dropped;
      return;
    }
    if ((payload[1] & 0x80) && (payload[1] & 0x1F) == kNalIdr) BeforeIdr(rtp, sink);
    sink(0, rtp, length);
    if (marker) unit_has_sps_ = false;
    return;
  }
  ++counts_.dropped;  // STAP-B, MTAP, FU-B: interleaved mode, which we do not ask for
}

//  RFC 7798: payload header |F| type (6) | layer (6) | TID (3) |; single NAL unit (4.4.1) type 0..47;
//  aggregation (4.4.2) type 48, then units | size (16) | NAL unit |; fragmentation (4.4.3) type 49,
//  then |S|E| FuType (6) | and the fragment. No DONL fields: streams with sprop-max-don-diff > 0 are
//  refused before they get here.
void RtpMediaAdapter::H265(uint8_t* rtp, int32_t payload_at, int32_t length, const Sink& sink) {
  const uint8_t* payload = rtp + payload_at;
  const int32_t n = length - payload_at;
  if (n < 3) {
    ++counts_.dropped;
    return;
  }
  const bool marker = (rtp[1] & 0x80) != 0;
  const uint8_t type = HevcType(payload);
  auto one = [&](const uint8_t* nal, int32_t size, bool last) {
    SeeNal(nal, size);
    const uint8_t t = HevcType(nal);
    if (t >= kHevcIrapFirst && t <= kHevcIrapLast) BeforeIdr(rtp, sink);
    EmitNal(rtp, nal, size, last, sink);
  };
  if (type < kHevcAggregation) {
    one(payload, n, marker);
    return;
  }
  if (type == kHevcAggregation) {
    int32_t at = 2, units = 0;
    while (at + 2 <= n) {
      const int32_t size = int32_t(Be16(payload + at));
      if (size < 3 || at + 2 + size > n) break;
      at += 2 + size;
      ++units;
    }
    if (units == 0 || at != n) {
      ++counts_.dropped;
      return;
    }
    at = 2;
    for (int32_t i = 0; i < units; ++i) {
      const int32_t size = int32_t(Be16(payload + at));
      one(payload + at + 2, size, marker && i == units - 1);
      at += 2 + size;
      ++counts_.stap_units;
    }
    return;
  }
  if (type == kHevcFragment) {
    const uint8_t fu = payload[2];
    const bool start = (fu & 0x80) != 0, end = (fu & 0x40) != 0;
    if (start) {
      fragment_.assign({uint8_t((payload[0] & 0x81) | ((fu & 0x3F) << 1)), payload[1]});
    } else if (fragment_.empty()) {
      ++counts_.dropped;  // the unit's start never came
      return;
    }
    if (fragment_.size() + size_t(n - 3) > kMaxHevcUnit) {
      fragment_.clear();
      ++counts_.dropped;
      return;
    }
    fragment_.insert(fragment_.end(), payload + 3, payload + n);
    if (end) {
      std::vector<uint8_t> unit;
      unit.swap(fragment_);
      one(unit.data(), int32_t(unit.size()), marker);
    }
    return;
  }
  ++counts_.dropped;  // PACI and reserved types
}

void RtpMediaAdapter::CountReceived(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now) {
  if (length < kRtpFixedHeader) return;
  if (channel == video_channel_ && video_channel_ >= 0) Count(video_stats_, packet, now);
  if (channel == audio_channel_ && audio_channel_ >= 0) Count(audio_stats_, packet, now);
}

void RtpMediaAdapter::Count(StreamStats& s, const uint8_t* rtp, uint32_t now) {
  const uint16_t seq = uint16_t(Be16(rtp + 2));
  const uint32_t ssrc = Be32(rtp + 8);
  // RFC 3550 appendix A.8: the transit time's change between packets, arrival (now, in ms, turned into
  // the stream's clock units) minus time stamp, smoothed by 1/16; kept times 16 in integers.
  if (s.clock_rate > 0 && s.heard && ssrc == s.ssrc) {
    const uint32_t arrival = uint32_t(uint64_t(now) * s.clock_rate / 1000);
    const uint32_t transit = arrival - Be32(rtp + 4);
    if (s.transit_known) {
      const int32_t d = int32_t(transit - s.transit);
      const uint32_t magnitude = d < 0 ? uint32_t(-int64_t(d)) : uint32_t(d);
      s.jitter16 += magnitude - ((s.jitter16 + 8) >> 4);
    }
    s.transit = transit;
    s.transit_known = true;
  }
  if (!s.heard || ssrc != s.ssrc) {
    const int32_t channel = s.rtp_channel;
    const uint32_t rate = s.clock_rate;
    s = StreamStats();
    s.rtp_channel = channel;
    s.clock_rate = rate;
    if (rate > 0) {
      s.transit = uint32_t(uint64_t(now) * rate / 1000) - Be32(rtp + 4);
      s.transit_known = true;
    }
    s.heard = true;
    s.ssrc = ssrc;
    s.base_seq = seq;
    s.max_seq = seq;
    s.received = 1;
    return;
  }
  ++s.received;
  const uint16_t delta = uint16_t(seq - s.max_seq);
  if (delta != 0 && delta < 0x8000) {
    if (seq < s.max_seq) s.cycles += 65536;
    s.max_seq = seq;
  }
}

void RtpMediaAdapter::ReadRtcp(StreamStats& s, const uint8_t* p, int32_t n, uint32_t now) {
  // A compound packet; a sender report (PT 200) gives the time its report block refers to.
  int32_t at = 0;
  while (at + 4 <= n) {
    const int32_t words = int32_t(Be16(p + at + 2)) + 1;
    if ((p[at] >> 6) != 2 || at + 4 * words > n) return;
    if (p[at + 1] == 200 && words >= 7) {
      //  RFC 3550 section 6.4.1: | V P RC | PT 200 | length | SSRC | NTP (64) | RTP time (32) | ...
      s.last_sr = Be32(p + at + 10);  // NTP seconds' low half, fraction's high half
      s.last_sr_tick = now;
      s.sr_ntp = uint64_t(Be32(p + at + 8)) << 32 | Be32(p + at + 12);
      s.sr_rtp = Be32(p + at + 16);
      s.sr_known = true;
    }
    at += 4 * words;
  }
}

bool RtpMediaAdapter::SenderReport(bool video, uint64_t* ntp, uint32_t* rtp) const {
  const StreamStats& s = video ? video_stats_ : audio_stats_;
  if (!s.sr_known) return false;
  *ntp = s.sr_ntp;
  *rtp = s.sr_rtp;
  return true;
}

std::vector<std::pair<int32_t, std::vector<uint8_t>>> RtpMediaAdapter::ReceiverReports(uint32_t now,
                                                                                        uint32_t our_ssrc) {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> reports;
  for (StreamStats* s : {&video_stats_, &audio_stats_}) {
    if (!s->heard || s->rtp_channel < 0) continue;
    //  |V=2|P|RC=1| PT=201 | length=7 | SSRC of sender | SSRC_1 | fraction | cumulative lost (24) |
    //  | extended highest sequence number | jitter | LSR | DLSR |
    std::vector<uint8_t> rr(32);
    rr[0] = 0x81;
    rr[1] = 201;
    PutBe16(&rr[2], 7);
    PutBe32(&rr[4], our_ssrc);
    PutBe32(&rr[8], s->ssrc);
    const uint32_t extended = s->cycles + s->max_seq;
    const uint32_t expected = extended - s->base_seq + 1;
    const int64_t lost = int64_t(expected) - int64_t(s->received);
    const uint32_t expected_interval = expected - s->expected_prior;
    const uint32_t received_interval = s->received - s->received_prior;
    const int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
    s->expected_prior = expected;
    s->received_prior = s->received;
    const uint8_t fraction =
        expected_interval == 0 || lost_interval <= 0 ? 0 : uint8_t((lost_interval << 8) / expected_interval);
    const int64_t clamped = lost > 0x7FFFFF ? 0x7FFFFF : lost < -0x800000 ? -0x800000 : lost;
    PutBe32(&rr[12], uint32_t(fraction) << 24 | (uint32_t(clamped) & 0xFFFFFF));
    PutBe32(&rr[16], extended);
    PutBe32(&rr[20], s->jitter16 >> 4);
    PutBe32(&rr[24], s->last_sr);
    const uint32_t delay = s->last_sr_tick == 0 && s->last_sr == 0 ? 0 : now - s->last_sr_tick;
    PutBe32(&rr[28], s->last_sr == 0 ? 0 : uint32_t(uint64_t(delay) * 65536 / 1000));
    reports.emplace_back(s->rtp_channel + 1, std::move(rr));
  }
  return reports;
}
