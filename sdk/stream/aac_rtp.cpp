#include "sdk/stream/aac_rtp.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "sdk/stream/sdp.h"

namespace {

constexpr int32_t kRtpHeader = 12;
constexpr int32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kObjectSbr = 5, kObjectPs = 29;

// Bits of a byte string, most significant first; reading past the end gives false.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), bits_(n * 8) {}
  bool Read(int32_t count, uint32_t* v) {
    if (count < 0 || count > 32 || at_ + size_t(count) > bits_) return false;
    uint32_t r = 0;
    for (int32_t i = 0; i < count; ++i, ++at_) r = r << 1 | ((p_[at_ / 8] >> (7 - at_ % 8)) & 1u);
    *v = r;
    return true;
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* p_;
  size_t bits_, at_ = 0;
};

bool FromHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    const long v = strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

bool ParamWidth(const SdpMedia& m, const char* name, int32_t* out) {
  const std::string v = m.Param(name);
  if (v.empty()) return true;
  char* end = nullptr;
  const long n = strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < 0 || n > 32) return false;
  *out = int32_t(n);
  return true;
}

//  AudioSpecificConfig (ISO/IEC 14496-3 section 1.6.2.1): | audioObjectType (5, 31 = escape + 6) |
//  samplingFrequencyIndex (4, 15 = escape + 24) | channelConfiguration (4) | ...; for SBR and PS
//  (explicit signalling) then | extensionSamplingFrequencyIndex (4[+24]) | audioObjectType again |.
bool ReadAudioSpecificConfig(const std::vector<uint8_t>& asc, AacRtpConfig* c, std::string* why) {
  BitReader r(asc.data(), asc.size());
  uint32_t object = 0, index = 0, channels = 0, ignored = 0;
  auto read_object = [&](uint32_t* o) {
    if (!r.Read(5, o)) return false;
    if (*o == 31) {
      if (!r.Read(6, o)) return false;
      *o += 32;
    }
    return true;
  };
  auto read_index = [&](uint32_t* i) { return r.Read(4, i) && (*i != 15 || r.Read(24, &ignored)); };
  if (!read_object(&object) || !read_index(&index) || !r.Read(4, &channels)) {
    *why = "the config is too short";
    return false;
  }
  if (object == kObjectSbr || object == kObjectPs) {
    // The core coder is what ADTS names; the decoder finds the extension in the stream again.
    if (!read_index(&ignored) || !read_object(&object)) {
      *why = "the config is too short";
      return false;
    }
  }
  if (object < 1 || object > 4) {
    *why = "audio object type " + std::to_string(object) + " is not one ADTS can carry";
    return false;
  }
  if (index > 12) {
    *why = "the sampling rate is not one of the standard ones";
    return false;
  }
  if (channels < 1 || channels > 7) {
    *why = "the channel layout is not given by the config";
    return false;
  }
  c->profile = uint8_t(object - 1);
  c->frequency_index = uint8_t(index);
  c->channels = uint8_t(channels);
  c->sample_rate = kSampleRates[index];
  return true;
}

}  // namespace

bool ParseAacRtpConfig(const SdpMedia& m, AacRtpConfig* out, std::string* why) {
  AacRtpConfig c;
  const std::string mode = m.Param("mode");
  if (strcasecmp(mode.c_str(), "AAC-hbr") != 0 && strcasecmp(mode.c_str(), "AAC-lbr") != 0) {
    *why = "mode " + (mode.empty() ? std::string("(none)") : mode) + " is not AAC-hbr or AAC-lbr";
    return false;
  }
  const std::string stream_type = m.Param("streamtype");
  if (!stream_type.empty() && stream_type != "5") {
    *why = "streamtype " + stream_type + " is not audio";
    return false;
  }
  if (!ParamWidth(m, "sizelength", &c.size_length) || !ParamWidth(m, "indexlength", &c.index_length) ||
      !ParamWidth(m, "indexdeltalength", &c.index_delta_length) ||
      !ParamWidth(m, "ctsdeltalength", &c.cts_delta_length) || !ParamWidth(m, "dtsdeltalength", &c.dts_delta_length) ||
      !ParamWidth(m, "streamstateindication", &c.stream_state_length) ||
      !ParamWidth(m, "auxiliarydatasizelength", &c.auxiliary_size_length)) {
    *why = "a field width of the format parameters is not a number from 0 to 32";
    return false;
  }
  c.random_access = m.Param("randomaccessindication") == "1";
  if (c.size_length == 0) {
    *why = "the packets carry no AU sizes (sizelength 0)";
    return false;
  }
  std::vector<uint8_t> asc;
  if (!FromHex(m.Param("config"), &asc)) {
    *why = "the config is missing or not hexadecimal";
    return false;
  }
  if (!ReadAudioSpecificConfig(asc, &c, why)) return false;
  *out = c;
  return true;
}

void AacDepacketizer::Start(const AacRtpConfig& config) {
  config_ = config;
  fragment_.clear();
  fragment_size_ = 0;
}

//  ADTS fixed and variable header, no CRC (ISO/IEC 13818-7 section 6.2):
//  | sync 0xFFF | ID | layer (2) | protection_absent | profile (2) | sampling_frequency_index (4) |
//  | private | channel_configuration (3) | original | home | copyright (2) | frame_length (13) |
//  | buffer_fullness (11) = 0x7FF, variable rate | raw data blocks - 1 (2) |
void AacDepacketizer::EmitUnit(const uint8_t* unit, int32_t size, const Emit& emit) {
  const int32_t length = kAdtsHeader + size;
  if (size <= 0 || length > kMaxFrame) {
    ++dropped_;
    return;
  }
  frame_.resize(size_t(length));
  uint8_t* h = frame_.data();
  h[0] = 0xFF;
  h[1] = 0xF1;
  h[2] = uint8_t(config_.profile << 6 | config_.frequency_index << 2 | config_.channels >> 2);
  h[3] = uint8_t((config_.channels & 3) << 6 | length >> 11);
  h[4] = uint8_t(length >> 3);
  h[5] = uint8_t((length & 7) << 5 | 0x1F);
  h[6] = 0xFC;
  memcpy(h + kAdtsHeader, unit, size_t(size));
  emit(frame_.data(), length);
}

//  RFC 3640 section 3.2.1: | AU-headers-length (16, in bits) | AU-header ... | padding to a byte |
//  [auxiliary section] | access units |. The first AU-header is | AU-size | AU-Index | [CTS] [DTS]
//  [RAP] [stream state] |, each later one has AU-Index-delta in place of AU-Index; the CTS and DTS
//  fields are a flag bit and, when it is set, the delta. An access unit larger than what follows the
//  headers is a fragment (section 3.2.3): it stands alone in its packet, and the packets after it
//  with the same time stamp carry the rest.
void AacDepacketizer::OnPacket(const uint8_t* rtp, int32_t length, const Emit& emit) {
  if (length < kRtpHeader + 2) {
    ++dropped_;
    return;
  }
  const uint8_t* payload = rtp + kRtpHeader;
  const int32_t n = length - kRtpHeader;
  const uint32_t time = uint32_t(rtp[4]) << 24 | uint32_t(rtp[5]) << 16 | uint32_t(rtp[6]) << 8 | rtp[7];
  const uint32_t header_bits = uint32_t(payload[0]) << 8 | payload[1];
  const int32_t header_bytes = int32_t((header_bits + 7) / 8);
  if (2 + header_bytes > n) {
    ++dropped_;
    return;
  }
  BitReader r(payload + 2, size_t(header_bytes));
  struct Unit {
    int32_t size;
  };
  Unit units[64];
  int32_t count = 0;
  while (r.at() < header_bits) {
    uint32_t size = 0, index = 0, flag = 0, skip = 0;
    bool ok = r.Read(config_.size_length, &size) &&
              r.Read(count == 0 ? config_.index_length : config_.index_delta_length, &index);
    if (ok && config_.cts_delta_length > 0) ok = r.Read(1, &flag) && (!flag || r.Read(config_.cts_delta_length, &skip));
    if (ok && config_.dts_delta_length > 0) ok = r.Read(1, &flag) && (!flag || r.Read(config_.dts_delta_length, &skip));
    if (ok && config_.random_access) ok = r.Read(1, &skip);
    if (ok && config_.stream_state_length > 0) ok = r.Read(config_.stream_state_length, &skip);
    if (!ok || r.at() > header_bits || count == 64 || index != 0) {
      ++dropped_;  // a header past its section, too many units, or interleaving
      fragment_.clear();
      return;
    }
    units[count++].size = int32_t(size);
  }
  int32_t at = 2 + header_bytes;
  if (config_.auxiliary_size_length > 0) {
    BitReader a(payload + at, size_t(n - at));
    uint32_t aux_bits = 0;
    if (!a.Read(config_.auxiliary_size_length, &aux_bits) ||
        int64_t(at) + (int64_t(config_.auxiliary_size_length) + aux_bits + 7) / 8 > n) {
      ++dropped_;
      return;
    }
    at += int32_t((uint32_t(config_.auxiliary_size_length) + aux_bits + 7) / 8);
  }
  if (count == 0) {
    ++dropped_;
    return;
  }
  const int32_t data = n - at;
  if (count == 1 && units[0].size > data) {
    // A fragment: the first begins the unit; later ones must continue the same one.
    const int32_t size = units[0].size;
    if (!fragment_.empty() && (time != fragment_time_ || size != fragment_size_)) {
      ++dropped_;  // the rest of the earlier unit never came
      fragment_.clear();
    }
    if (fragment_.empty()) {
      fragment_time_ = time;
      fragment_size_ = size;
    }
    if (int32_t(fragment_.size()) + data > size) {
      ++dropped_;
      fragment_.clear();
      return;
    }
    fragment_.insert(fragment_.end(), payload + at, payload + n);
    if (int32_t(fragment_.size()) == size) {
      EmitUnit(fragment_.data(), size, emit);
      fragment_.clear();
    }
    return;
  }
  if (!fragment_.empty()) {
    ++dropped_;
    fragment_.clear();
  }
  // Checked to fit whole before the first unit goes out.
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += units[i].size;
  if (total > data) {
    ++dropped_;
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    EmitUnit(payload + at, units[i].size, emit);
    at += units[i].size;
  }
}
