#include "tools/camsim/audio_encoder.h"

#include <cmath>
#include <random>

extern "C" {
#include <spandsp.h>
}

#include "tools/camsim/rtp.h"
#include "tools/camsim/rtp_muxer.h"

namespace camsim {

namespace {
constexpr AudioCodecInfo kCodecs[] = {
    {AudioCodec::kNone, "none", -1, "", 0},
    {AudioCodec::kPcmu, "pcmu", 0, "PCMU", 8},
    {AudioCodec::kPcma, "pcma", 8, "PCMA", 8},
    {AudioCodec::kG726_16, "g726-16", 97, "G726-16", 2},
    {AudioCodec::kG726_24, "g726-24", 97, "G726-24", 3},
    {AudioCodec::kG726_32, "g726-32", 97, "G726-32", 4},
    {AudioCodec::kG726_40, "g726-40", 97, "G726-40", 5},
};
}  // namespace

const AudioCodecInfo* FindAudioCodec(const std::string& name) {
  for (const auto& info : kCodecs) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

const AudioCodecInfo& AudioCodecOf(AudioCodec codec) {
  for (const auto& info : kCodecs) {
    if (info.codec == codec) return info;
  }
  return kCodecs[0];
}

AudioEncoder::AudioEncoder() = default;

AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::Open(const AudioSettings& settings, std::string* error) {
  settings_ = settings;
  std::random_device random;
  ssrc_ = random();
  timestamp_base_ = random();
  seq_ = static_cast<uint16_t>(random());
  const AudioCodecInfo& info = AudioCodecOf(settings.codec);
  if (settings.codec == AudioCodec::kPcmu || settings.codec == AudioCodec::kPcma) {
    RtpMuxerSettings mux;
    mux.codec = settings.codec == AudioCodec::kPcmu ? AV_CODEC_ID_PCM_MULAW : AV_CODEC_ID_PCM_ALAW;
    mux.sample_rate = kAudioRate;
    mux.payload_type = info.payload_type;
    mux.max_packet_size = settings.max_packet_size;
    mux.ssrc = ssrc_;
    muxer_ = std::make_unique<RtpMuxer>();
    return muxer_->Open(mux, error);
  }
  g726_.reset(g726_init(nullptr, info.bits_per_sample * kAudioRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT));
  if (g726_ == nullptr) {
    *error = "G.726 encoder: cannot initialise";
    return false;
  }
  return true;
}

bool AudioEncoder::Encode(int64_t index, std::vector<std::string>* packets) {
  const int samples = kAudioRate * settings_.packet_ms / 1000;
  std::vector<int16_t> pcm(samples);
  const double step = 2.0 * M_PI * settings_.tone_hz / kAudioRate;
  for (int i = 0; i < samples; ++i) {
    pcm[i] = static_cast<int16_t>(8000.0 * std::sin(phase_));
    phase_ = std::fmod(phase_ + step, 2.0 * M_PI);
  }
  if (muxer_ != nullptr) {
    std::string coded(samples, '\0');
    for (int i = 0; i < samples; ++i) {
      coded[i] = static_cast<char>(settings_.codec == AudioCodec::kPcmu ? linear_to_ulaw(pcm[i])
                                                                          : linear_to_alaw(pcm[i]));
    }
    return muxer_->Write(reinterpret_cast<const uint8_t*>(coded.data()), samples, index * samples,
                         AVRational{1, kAudioRate}, packets);
  }
  std::string coded(static_cast<size_t>(samples), '\0');
  int n = g726_encode(g726_.get(), reinterpret_cast<uint8_t*>(coded.data()), pcm.data(), samples);
  coded.resize(static_cast<size_t>(std::max(n, 0)));
  const uint32_t timestamp = timestamp_base_ + static_cast<uint32_t>(index * samples);
  packets->push_back(MakeRtpPacket(97, index == 0, seq_++, timestamp, ssrc_, coded));
  return true;
}

}  // namespace camsim
