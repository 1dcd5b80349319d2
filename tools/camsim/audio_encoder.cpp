/*
 * Makes a sine tone and packs it into RTP packets as G.711, G.726 or AAC. Open must succeed first:
 * it draws the random stream values and sets up one backend, an RtpMuxer, a spandsp state or a
 * libavcodec encoder. Each Encode call then produces the next stretch of tone and passes it to
 * whichever backend exists. G.726 and AAC packets are built here from the shared sequence number,
 * timestamp base and SSRC, while the muxer is given just the SSRC.
 */
#include "tools/camsim/audio_encoder.h"

#include <cmath>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <spandsp.h>
}

#include "tools/camsim/rtp.h"
#include "tools/camsim/rtp_muxer.h"

namespace camsim {

namespace {
// The "none" entry must stay first, since AudioCodecOf falls back to it. The last column is bits
// per sample, from which Open works out the G.726 bit rate.
constexpr AudioCodecInfo kCodecs[] = {
    {AudioCodec::kNone, "none", -1, "", 0},
    {AudioCodec::kPcmu, "pcmu", 0, "PCMU", 8},
    {AudioCodec::kPcma, "pcma", 8, "PCMA", 8},
    {AudioCodec::kG726_16, "g726-16", 97, "G726-16", 2},
    {AudioCodec::kG726_24, "g726-24", 97, "G726-24", 3},
    {AudioCodec::kG726_32, "g726-32", 97, "G726-32", 4},
    {AudioCodec::kG726_40, "g726-40", 97, "G726-40", 5},
    {AudioCodec::kAac, "aac", 97, "mpeg4-generic", 0},
};
}  // namespace

// The match is exact, case included, and an unknown name gives nullptr. The result points into the
// static table, so it stays valid and must not be freed.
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
  if (settings.codec == AudioCodec::kAac) return OpenAac(error);
  // Bits per sample times sample rate is the bit rate: 4 bits at 8000 samples a second would be
  // 32000. Right packing fills each byte from its low bits up, as RFC 3551 lays out G.726
  // payloads.
  g726_.reset(g726_init(nullptr, info.bits_per_sample * kAudioRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT));
  if (g726_ == nullptr) {
    *error = "G.726 encoder: cannot initialise";
    return false;
  }
  return true;
}

bool AudioEncoder::OpenAac(std::string* error) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  aac_.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  aac_frame_.reset(av_frame_alloc());
  aac_packet_.reset(av_packet_alloc());
  if (aac_ == nullptr || aac_frame_ == nullptr || aac_packet_ == nullptr) {
    *error = "AAC encoder: not available";
    return false;
  }
  aac_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  aac_->sample_rate = kAacRate;
  av_channel_layout_default(&aac_->ch_layout, 1);
  aac_->bit_rate = 32000;
  aac_->profile = FF_PROFILE_AAC_LOW;
  aac_->time_base = AVRational{1, kAacRate};
  // Makes the encoder put its AudioSpecificConfig in extradata, which is turned into hex below;
  // without the flag that could be empty and Open would fail.
  aac_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int rc = avcodec_open2(aac_.get(), codec, nullptr);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    *error = std::string("AAC encoder: ") + text;
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < aac_->extradata_size; ++i) {
    aac_config_ += kHex[aac_->extradata[i] >> 4];
    aac_config_ += kHex[aac_->extradata[i] & 15];
  }
  if (aac_config_.empty()) {
    *error = "AAC encoder: no AudioSpecificConfig";
    return false;
  }
  aac_frame_->format = AV_SAMPLE_FMT_FLTP;
  aac_frame_->sample_rate = kAacRate;
  // The encoder sets frame_size in avcodec_open2, so the frame and its buffer can only be prepared
  // after that call.
  aac_frame_->nb_samples = aac_->frame_size;
  av_channel_layout_default(&aac_frame_->ch_layout, 1);
  if (av_frame_get_buffer(aac_frame_.get(), 0) < 0) {
    *error = "AAC encoder: out of memory";
    return false;
  }
  return true;
}

// Input needn't match the encoder's frame size, so a call may add no packet or several. With
// frames of 1024 and calls of 640 samples, the first call only stores its samples; the second has
// 1280, encodes one frame and keeps 256.
bool AudioEncoder::EncodeAac(const std::vector<int16_t>& pcm, std::vector<std::string>* packets) {
  aac_pending_.insert(aac_pending_.end(), pcm.begin(), pcm.end());
  aac_input_ += static_cast<int64_t>(pcm.size());
  const size_t frame = static_cast<size_t>(aac_->frame_size);
  while (aac_pending_.size() >= frame) {
    // The encoder may still hold a reference to the buffer of the previous frame, which must not
    // be overwritten.
    if (av_frame_make_writable(aac_frame_.get()) < 0) return false;
    auto* samples = reinterpret_cast<float*>(aac_frame_->data[0]);
    for (size_t i = 0; i < frame; ++i) samples[i] = static_cast<float>(aac_pending_[i]) / 32768.0f;
    aac_pending_.erase(aac_pending_.begin(), aac_pending_.begin() + static_cast<std::ptrdiff_t>(frame));
    aac_frame_->pts = aac_pts_;
    aac_pts_ += static_cast<int64_t>(frame);
    if (avcodec_send_frame(aac_.get(), aac_frame_.get()) < 0) return false;
    // A nonzero result usually just means that the encoder wants more input, so it ends the loop
    // without being an error.
    while (avcodec_receive_packet(aac_.get(), aac_packet_.get()) == 0) {
      // RFC 3640 section 3.2.1, AAC-hbr: | AU-headers-length = 16 (bits) | AU-size (13) | AU-Index (3) | AU |
      const int size = aac_packet_->size;
      // AU-size has 13 bits, so 8191 bytes is the largest frame the header can describe.
      if (size > 0 && size < (1 << 13)) {
        std::string payload(4, '\0');
        auto* p = reinterpret_cast<uint8_t*>(payload.data());
        WriteBe16(p, 16);
        // The shift leaves the 3 index bits at zero: a 200-byte frame gives 1600, or 0x0640.
        WriteBe16(p + 2, static_cast<uint16_t>(size << 3));
        payload.append(reinterpret_cast<const char*>(aac_packet_->data), static_cast<size_t>(size));
        // The encoder's priming makes the first packet's time negative: RTP time wraps (modulo 2^32).
        const int64_t pts = aac_packet_->pts;
        // As for G.711, a frame's time is that of the first sample of the tone made for it.
        lag_samples_ = aac_input_ - static_cast<int64_t>(pcm.size()) - pts;
        packets->push_back(MakeRtpPacket(97, true, seq_++, timestamp_base_ + static_cast<uint32_t>(pts), ssrc_, payload));
      }
      av_packet_unref(aac_packet_.get());
    }
  }
  return true;
}

bool AudioEncoder::Encode(int64_t index, std::vector<std::string>* packets) {
  const int rate = settings_.codec == AudioCodec::kAac ? kAacRate : kAudioRate;
  // Integer arithmetic drops any part sample: 20 ms at 8000 samples a second is 160.
  const int samples = rate * settings_.packet_ms / 1000;
  std::vector<int16_t> pcm(samples);
  const double step = 2.0 * M_PI * settings_.tone_hz / rate;
  for (int i = 0; i < samples; ++i) {
    pcm[i] = static_cast<int16_t>(8000.0 * std::sin(phase_));
    // The phase carries over between calls, so the tone has no click at packet edges, and wrapping
    // it at a full turn keeps it small and precise.
    phase_ = std::fmod(phase_ + step, 2.0 * M_PI);
  }
  if (aac_ != nullptr) return EncodeAac(pcm, packets);
  if (muxer_ != nullptr) {
    std::string coded(samples, '\0');
    for (int i = 0; i < samples; ++i) {
      coded[i] = static_cast<char>(settings_.codec == AudioCodec::kPcmu ? linear_to_ulaw(pcm[i])
                                                                          : linear_to_alaw(pcm[i]));
    }
    // G.711 uses one byte per sample, so the sample count is also the byte count, and the time is
    // given in samples.
    return muxer_->Write(reinterpret_cast<const uint8_t*>(coded.data()), samples, index * samples,
                         AVRational{1, kAudioRate}, packets);
  }
  std::string coded(static_cast<size_t>(samples), '\0');
  int n = g726_encode(g726_.get(), reinterpret_cast<uint8_t*>(coded.data()), pcm.data(), samples);
  // One byte per sample is more than G.726 needs, so the buffer is cut to what was written: 160
  // samples at 4 bits leave 80 bytes.
  coded.resize(static_cast<size_t>(std::max(n, 0)));
  const uint32_t timestamp = timestamp_base_ + static_cast<uint32_t>(index * samples);
  // The marker bit is set on the first packet alone, as the start of the sound; the timestamp
  // counts samples, not bytes.
  packets->push_back(MakeRtpPacket(97, index == 0, seq_++, timestamp, ssrc_, coded));
  return true;
}

}  // namespace camsim
