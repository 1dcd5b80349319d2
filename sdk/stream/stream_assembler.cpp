#include "sdk/stream/stream_assembler.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "sdk/core/irecord.h"
#include "sdk/core/client_record.h"
#include "sdk/core/notify.h"
#include "sdk/core/conduit.h"
#include "sdk/stream/interleaved.h"
#include "sdk/net/net_util.h"
#include "sdk/stream/source.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int32_t kRtpHeader = 12;
constexpr int32_t kAudioBacklogLimit = 3072;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalFuA = 28;

bool IsSlice(uint8_t t) { return t == kNalSlice || t == kNalIdr; }

// first_mb_in_slice is the slice header's first field, ue(v): it is 0 exactly when the first bit is 1.
bool StartsPicture(const uint8_t* slice_header, int32_t available) {
  return available > 0 && (slice_header[0] & 0x80) != 0;
}

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

StreamAssembler::StreamAssembler(ClientRecord* client, CAVSource* source, std::function<void()> keep_alive)
    : client_(client), source_(source), keep_alive_(std::move(keep_alive)) {}

bool StreamAssembler::StartConnection(uint32_t now) {
  client_->decoder_backlog = 0;
  byte_count_ = 0;
  rate_tick_ = keepalive_tick_ = now;
  last_write_accepted_ = true;
  nal_type_ = first_nal_ = 0;
  frame_has_slice_ = frame_overflow_ = frame_irap_ = false;

  if (!voice_state_) voice_state_.reset(new (std::nothrow) uint8_t[HI_VOICE_STATE_SIZE]);
  if (!pcm_) pcm_.reset(new (std::nothrow) int16_t[HI_VOICE_MAX_DECODED_SAMPLES]);
  if (!voice_state_ || !pcm_) return false;
  aac_failed_ = false;
  // The AAC decoder opens at the first frame, so that a failure is logged once per connection and
  // only when the camera sends sound.
  if (client_->audio_codec != KVNET_AUDIO_AAC) {
    aac_.Close();
    if (HI_VOICE_DecReset(voice_state_.get(), client_->audio_codec) != 0) return false;
  }

  if (source_->video_conduit) source_->video_conduit->Reset();
  if (source_->audio_conduit) source_->audio_conduit->Reset();

  const int32_t size = client_->video_payload == KVNET_VIDEO_JPEG ? kFrameBufferJpeg : kFrameBufferH264;
  source_->frame_buffer.reset();
  source_->frame_buffer = BigBuffer(size_t(size));
  source_->frame_length = 0;
  frame_capacity_ = source_->frame_buffer ? size - kRecordHeaderBytes : 0;
  return static_cast<bool>(source_->frame_buffer);
}

void StreamAssembler::OnPacket(int32_t channel, uint8_t* packet, int32_t length, uint32_t now) {
  switch (channel) {
    case 0:
    case 6:
      if (length < kRtpHeader) {
        ++drops_.short_packets;
        return;
      }
      CountRate(channel, length, now);
      if (channel == 0) frame_rtp_time_ = ReadBe32(packet + 4);  // the same in every packet of a frame
      if (client_->video_payload == KVNET_VIDEO_JPEG) {
        if (channel == 0) OnJpeg(packet, length, now);
      } else if (client_->video_payload == KVNET_VIDEO_H265) {
        if (channel == 0) OnH265(packet, length, now);
      } else {
        OnH264(channel, packet, length, now);
      }
      return;
    case 2:
      OnAudio(packet, length);
      return;
    case 4:
      OnMotion(packet, length, now);
      return;
    default:
      return;  // RTCP and anything else
  }
}

void StreamAssembler::CountRate(int32_t channel, int32_t length, uint32_t now) {
  byte_count_ += uint32_t(length - kRtpHeader);
  const uint32_t elapsed = now - rate_tick_;
  if (elapsed > 1000) {
    // 64-bit: a 32-bit product overflows above about 536 000 bytes per window (4.3 Mbit/s).
    client_->received_kbps.exchange(int32_t(uint64_t(byte_count_) * 8000u / elapsed / 1024u));
    byte_count_ = 0;
    rate_tick_ = now;
  }
  if (channel == 0 && now - keepalive_tick_ > 10000) {
    if (keep_alive_) keep_alive_();
    keepalive_tick_ = now;
  }
}

void StreamAssembler::Append(const uint8_t* data, int32_t n) {
  if (frame_overflow_) return;
  if (n > frame_capacity_ - source_->frame_length) {
    frame_overflow_ = true;  // the frame is dropped when it completes
    return;
  }
  memcpy(source_->frame_buffer.get() + kRecordHeaderBytes + source_->frame_length, data, size_t(n));
  source_->frame_length += n;
}

void StreamAssembler::DiscardFrame() {
  source_->frame_length = 0;
  frame_overflow_ = frame_has_slice_ = frame_irap_ = false;
  first_nal_ = 0;
}

//  H.265 as the standard RTSP client hands it on: whole NAL units, one per packet (RFC 7798's
//  aggregation and fragmentation undone), the marker on the last of an access unit.
//  NAL header (ITU-T H.265 section 7.3.1.2): |F| type (6) | layer (6) | TID (3) |.
void StreamAssembler::OnH265(const uint8_t* packet, int32_t length, uint32_t now) {
  if (length < kRtpHeader + 3) {
    ++drops_.short_packets;
    return;
  }
  const bool marker = (packet[1] & 0x80) != 0;
  const uint8_t* nal = packet + kRtpHeader;
  const int32_t n = length - kRtpHeader;
  const uint8_t type = (nal[0] >> 1) & 0x3F;
  if (type >= 48) {
    ++drops_.unsupported_units;
    return;
  }
  const bool vcl = type < 32;
  // first_slice_segment_in_pic_flag, the slice header's first bit: a camera that never sets the
  // marker bit gets its frames closed by the next picture's first slice.
  if (vcl && frame_has_slice_ && (nal[2] & 0x80) != 0) CompleteFrame(0, now);
  if (source_->frame_length == 0 && !frame_overflow_) first_nal_ = type;
  frame_rtp_ = ReadBe32(packet + 4);
  Append(kStartCode, 4);
  Append(nal, n);
  nal_type_ = type;
  if (vcl) {
    frame_has_slice_ = true;
    if (type >= 16 && type <= 21) frame_irap_ = true;
  }
  if (marker && vcl) CompleteFrame(0, now);
}

//  RTP payload (RFC 6184 section 5.2):  single NAL unit  |F|NRI| type 1..23 | ...
//                                        FU-A (5.8)       |F|NRI| 28 |  |S|E|R| type | ...
void StreamAssembler::OnH264(int32_t channel, const uint8_t* packet, int32_t length, uint32_t now) {
  if (length < 14) {
    ++drops_.short_packets;
    return;
  }
  const bool marker = (packet[1] & 0x80) != 0;
  const uint8_t* payload = packet + kRtpHeader;
  const int32_t n = length - kRtpHeader;
  const uint8_t b = payload[0], t = b & 0x1F;
  bool ends_unit = false;  // the packet is the last of a slice
  uint8_t unit_type;
  const uint8_t* slice_header;
  bool unit_start;
  if (t >= 1 && t <= 23) {
    unit_type = t;
    unit_start = ends_unit = true;
    slice_header = payload + 1;
  } else if (t == kNalFuA) {
    const uint8_t f = payload[1];
    unit_type = f & 0x1F;
    unit_start = (f & 0x80) != 0;
    ends_unit = (f & 0x40) != 0;
    slice_header = payload + 2;
  } else {
    ++drops_.unsupported_units;  // aggregation packets and the rest
    return;
  }

  // A camera that never sets the marker bit: the first slice of the next picture closes the frame.
  if (unit_start && IsSlice(unit_type) && frame_has_slice_ &&
      StartsPicture(slice_header, int32_t(payload + n - slice_header)))
    CompleteFrame(channel, now);

  if (!unit_start && source_->frame_length == 0 && !frame_overflow_) {
    // The rest of a unit whose first fragment never came (lost, or the connection began inside it):
    // without its start code and header it would begin the frame with bytes that are no NAL unit.
    ++drops_.headless_fragments;
    return;
  }
  if (unit_start) {
    if (source_->frame_length == 0 && !frame_overflow_) first_nal_ = unit_type;
    Append(kStartCode, 4);
  }
  frame_rtp_ = ReadBe32(packet + 4);
  if (t == kNalFuA) {
    if (unit_start) {
      const uint8_t header = uint8_t((b & 0xE0) | unit_type);
      Append(&header, 1);
    }
    Append(payload + 2, n - 2);
  } else {
    Append(payload, n);
  }
  nal_type_ = unit_type;
  if (IsSlice(unit_type)) frame_has_slice_ = true;

  // RFC 6184 sets the marker on the last packet of an access unit; SPS, PPS and SEI never end one.
  if (marker && ends_unit && IsSlice(unit_type)) CompleteFrame(channel, now);
}

void StreamAssembler::WriteChannel6Frame() {
  CBufferConduit* video = source_->video_conduit;
  if (!last_write_accepted_) video->Reset();
  const uint8_t* unit = source_->frame_buffer.get() + kRecordHeaderBytes;
  last_write_accepted_ = video->Write(unit, source_->frame_length, kFrameEnds, 0, kSecondStream);
  const int32_t codec = client_->video_payload;
  client_->taps.Frame(client_, unit, source_->frame_length, codec, false,
                      client_->taps.frames.armed() && AnnexBIsKeyFrame(unit, source_->frame_length, codec),
                      kSecondStream, frame_rtp_, 0, true);
}

void StreamAssembler::CompleteFrame(int32_t channel, uint32_t now) {
  if (frame_overflow_ || source_->frame_length == 0) {
    if (frame_overflow_) ++drops_.oversized_frames;
    DiscardFrame();
    return;
  }
  if (channel == 6) {
    WriteChannel6Frame();
    DiscardFrame();
    return;
  }
  constexpr uint8_t kHevcVps = 32;
  const bool key = client_->video_payload == KVNET_VIDEO_H265
                       ? frame_irap_ || first_nal_ == kHevcVps
                       : client_->video_payload == KVNET_VIDEO_JPEG || nal_type_ == kNalIdr || first_nal_ == kNalSps;
  IRecord* recorder = source_->recorder;
  if (recorder) recorder->NoteFrameWallTime(client_->taps.video_clock.WallTimeUs(frame_rtp_));
  if (key && recorder) recorder->BeginRecordingsAtKeyFrame();
  uint8_t* unit = source_->frame_buffer.get();
  CBufferConduit* video = source_->video_conduit;
  if (!last_write_accepted_) video->Reset();  // the whole backlog goes
  video->SetFrameRtpTime(frame_rtp_time_);
  last_write_accepted_ = video->Write(unit + kRecordHeaderBytes, source_->frame_length, kFrameEnds, 0, kFirstStream);
  if (recorder) {
    recorder->RecordVideoFrame(unit + kRecordHeaderBytes, source_->frame_length, now);
    recorder->RecordAlarmVideoFrame(unit, source_->frame_length, now);
  }
  client_->taps.Frame(client_, unit + kRecordHeaderBytes, source_->frame_length, client_->video_payload, false, key,
                      kFirstStream, frame_rtp_, 0, true);
  DiscardFrame();
}

//  RFC 2435 section 3.1: | type-specific | fragment offset (24) | type | Q | width | height |
//  then for types 64..127 the restart marker header (3.1.7) and, on the first fragment with Q >= 128,
//  the quantisation table header (3.1.8): | MBZ | precision | length (16) | tables |
void StreamAssembler::OnJpeg(const uint8_t* packet, int32_t length, uint32_t now) {
  if (length < 20) {
    ++drops_.short_packets;
    return;
  }
  const uint8_t* jpeg = packet + kRtpHeader;
  const uint32_t fragment_offset = ReadBe24(jpeg + 1);
  const uint8_t type = jpeg[4];
  const bool restart = type >= 64;
  int32_t d = restart ? 24 : 20;
  if (fragment_offset == 0) {
    DiscardFrame();
    const int32_t restart_interval = restart && length >= 24 ? int32_t(ReadBe16(packet + 20)) : 0;
    // The table header gives the tables' length: 128 for a luma and a chroma table, 64 when one
    // table serves both components.
    if (length < d + 4) {
      ++drops_.short_packets;
      frame_overflow_ = true;  // nothing usable for this image
      return;
    }
    const uint32_t table_bytes = ReadBe16(packet + d + 2);
    if ((table_bytes != 128 && table_bytes != 64) || length < d + 4 + int32_t(table_bytes)) {
      ++drops_.bad_jpeg_tables;
      frame_overflow_ = true;
      return;
    }
    const uint8_t* table0 = packet + d + 4;
    const uint8_t* table1 = table_bytes == 128 ? table0 + 64 : table0;
    d += 4 + int32_t(table_bytes);
    const int32_t width_units = jpeg[6] == 64 ? 320 : jpeg[6] == 0 ? 256 : jpeg[6];
    const int32_t height_units = jpeg[7];
    source_->frame_length = build_jpeg_header(source_->frame_buffer.get() + kRecordHeaderBytes, width_units,
                                              height_units, type, table0, table1, restart_interval);
  } else if (source_->frame_length == 0 && !frame_overflow_) {
    // A later fragment of an image whose first fragment never came: there is no header to put it
    // behind, so the image is dropped up to its last fragment.
    ++drops_.headless_fragments;
    return;
  }
  if (length > d) Append(packet + d, length - d);
  frame_rtp_ = ReadBe32(packet + 4);
  if (packet[1] & 0x80) {
    // A media frame is a whole image, SOI to EOI; cameras that leave the EOI out of the last
    // fragment get it here, so that the decoder and the recordings see a complete image.
    const uint8_t* image = source_->frame_buffer.get() + kRecordHeaderBytes;
    const int32_t n = source_->frame_length;
    if (n < 2 || image[n - 2] != 0xFF || image[n - 1] != 0xD9) {
      static constexpr uint8_t kEoi[2] = {0xFF, 0xD9};
      Append(kEoi, 2);
    }
    nal_type_ = 0;
    CompleteFrame(0, now);
  }
}

void StreamAssembler::OnAudio(uint8_t* packet, int32_t length) {
  if (length <= kRtpHeader) {
    ++drops_.short_packets;
    return;
  }
  if (client_->audio_codec == KVNET_AUDIO_AAC) {
    OnAac(packet, length);
    return;
  }
  // The voice frame header goes over the SSRC: 00 01, then the payload size in 16-bit words.
  uint8_t* frame = packet + 8;
  const int32_t payload = length - kRtpHeader;
  frame[0] = 0x00;
  frame[1] = 0x01;
  PutLe16(frame + 2, uint32_t(payload / 2));
  const uint32_t rtp_time = ReadBe32(packet + 4);
  client_->taps.Frame(client_, packet + kRtpHeader, payload, client_->audio_codec, true, true, kFirstStream, rtp_time,
                      0, true);
  int32_t samples = 0;
  if (HI_VOICE_DecodeFrame(voice_state_.get(), frame, pcm_.get(), &samples) != 0 || samples <= 0) {
    ++drops_.undecodable_audio;
    return;
  }
  DeliverPcm(pcm_.get(), samples, rtp_time);
  if (IRecord* recorder = source_->recorder)
    recorder->RecordAlarmAudio(frame, payload + 4, client_->audio_codec, packet + 4);
}

void StreamAssembler::DeliverPcm(const int16_t* samples, int32_t count, uint32_t rtp_time) {
  const auto* pcm = reinterpret_cast<const uint8_t*>(samples);
  const int32_t pcm_bytes = count * 2;
  if (client_->audio_play != 0 && source_->audio_conduit) {
    CBufferConduit* audio = source_->audio_conduit;
    if (audio->GetByteCount() > kAudioBacklogLimit) audio->Reset();
    audio->Write(pcm, pcm_bytes, kFrameGoesOn, 0, kFirstStream);
  }
  if (IRecord* recorder = source_->recorder) recorder->RecordAudioBlock(pcm, pcm_bytes);
  client_->taps.Sound(client_, samples, count, rtp_time, 0, true);
}

// One ADTS frame behind the RTP header. The alarm format's sound records are voice-engine frames,
// so AAC goes to the AVI's sound track and the player only.
void StreamAssembler::OnAac(const uint8_t* packet, int32_t length) {
  if (aac_failed_) return;
  if (!aac_.IsOpen() && !aac_.Open(client_)) {
    aac_failed_ = true;
    return;
  }
  const uint32_t rtp_time = ReadBe32(packet + 4);
  client_->taps.Frame(client_, packet + kRtpHeader, length - kRtpHeader, KVNET_AUDIO_AAC, true, true, kFirstStream,
                      rtp_time, 0, true);
  if (!aac_.Decode(packet + kRtpHeader, length - kRtpHeader, &aac_pcm_)) {
    ++drops_.undecodable_audio;
    return;
  }
  DeliverPcm(aac_pcm_.data(), int32_t(aac_pcm_.size()), rtp_time);
}

void StreamAssembler::OnMotion(const uint8_t* payload, int32_t length, uint32_t now) {
  char text[kReceiveBufferSize + 1];
  const int32_t n = length < kReceiveBufferSize ? length : kReceiveBufferSize;
  memcpy(text, payload, size_t(n));
  text[n] = '\0';
  if (!strstr(text, "VideoMotion")) return;
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    char name[16];
    snprintf(name, sizeof name, "Region%d", i);
    const char* at = find_name(text, name);
    if (!at) continue;
    char value[kElementValueSize];
    if (!element_value(at, value)) continue;
    int active, left, top, right, bottom;
    if (sscanf(value, "%d(%d,%d)(%d,%d)", &active, &left, &top, &right, &bottom) != 5 || active != 1) continue;
    client_->md_region_ticks[i] = now;
    client_->md_regions[i].left = left;
    client_->md_regions[i].top = top;
    client_->md_regions[i].right = right;
    client_->md_regions[i].bottom = bottom;
    bits |= 1u << i;
  }
  client_->alarm_region_bits = bits;
  Notify(client_, KVNET_EVENT_MOTION, int32_t(bits));
}
