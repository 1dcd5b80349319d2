// The receiver on any bytes from the camera: the interleaved reader (read_interleaved) over a
// connection that delivers the input in pieces the input itself chooses, every unit it returns fed
// to the stream assembler as the receiver loop feeds it, with the stream's video payload and audio
// codec also chosen by the input, and optionally both recordings running. Checks what the rest of
// the client relies on:
// - every video frame in the conduit is a whole Annex B access unit (H.264) or begins with SOI (JPEG),
//   and no frame is larger than the assembly buffer;
// - the audio conduit holds whole 16-bit samples;
// - the reader never reports more bytes than it took, and every unit takes at least one byte.
//
// Input: byte 0 options (bit 0 JPEG, bits 1-3 audio codec, bit 4 audio played, bit 5 recordings),
// bytes 1-4 the seed of the read sizes (each read takes 1 .. 2^(seed % 12) bytes), then the stream.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/stream/interleaved.h"
#include "sdk/stream/source.h"
#include "sdk/stream/stream_assembler.h"
#include "tests/support/fake_source.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using FuzzSource = FakeSource;

// A connection that has received the input up to `arrived`; each receive that finds nothing left
// waits for the next piece, whose size comes from a small generator seeded by the input.
class SplitReader final : public ByteReader {
 public:
  SplitReader(const uint8_t* data, int32_t size, uint32_t seed) : data_(data), size_(size), state_(seed | 1) {}
  int32_t Receive(uint8_t* buffer, int32_t n) override {
    const int32_t k = Available(n);
    if (k > 0) {
      memcpy(buffer, data_ + consumed_, size_t(k));
      consumed_ += k;
    }
    return k;
  }
  int32_t Peek(uint8_t* buffer, int32_t n) override {
    const int32_t k = Available(n);
    if (k > 0) memcpy(buffer, data_ + consumed_, size_t(k));
    return k;
  }
  int32_t consumed() const { return consumed_; }

 private:
  int32_t Available(int32_t n) {
    Check(n > 0);
    if (consumed_ == arrived_) {
      if (arrived_ == size_) return 0;  // closed by the camera
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      const int32_t piece = 1 + int32_t(state_ % (1u << (state_ >> 28) % 12));
      arrived_ = piece < size_ - arrived_ ? arrived_ + piece : size_;
    }
    return n < arrived_ - consumed_ ? n : arrived_ - consumed_;
  }

  const uint8_t* const data_;
  const int32_t size_;
  uint32_t state_;
  int32_t consumed_ = 0;
  int32_t arrived_ = 0;
};

constexpr uint8_t kCodecs[8] = {KVNET_AUDIO_PCMA,    KVNET_AUDIO_PCMU,    KVNET_AUDIO_G726_16, KVNET_AUDIO_G726_24,
                                KVNET_AUDIO_G726_32, KVNET_AUDIO_G726_40, KVNET_AUDIO_PCMU,    KVNET_AUDIO_PCMA};

struct Conduits {
  Conduits() {
    Check(video.Create(4194304, kNoFlowControl, 8192, kFramedConduit));
    Check(audio.Create(131072, kNoFlowControl, 8192, kByteConduit));
    char pattern[] = "/tmp/receiver_fuzzXXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    folder = pattern;
  }
  CBufferConduit video, audio;
  std::string folder;
};

Conduits& Shared() {
  static Conduits c;
  return c;
}

void CheckFrames(CBufferConduit& video, bool jpeg) {
  static uint8_t frame[4194304];
  MediaFrameHeader h{};
  int32_t left = 0;
  const int32_t limit = (jpeg ? StreamAssembler::kFrameBufferJpeg : StreamAssembler::kFrameBufferH264) -
                        StreamAssembler::kRecordHeaderBytes;
  while (const int32_t n = video.ReadFrame(frame, int32_t(sizeof frame), &left, &h, 0)) {
    Check(n > 0 && n <= limit);
    if (jpeg) {
      Check(n >= 2 && frame[0] == 0xFF && frame[1] == 0xD8);
    } else {
      Check(n > 4 && memcmp(frame, "\0\0\0\1", 4) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 200000) return 0;
  Conduits& shared = Shared();
  const uint8_t options = data[0];
  const bool jpeg = options & 1;
  const bool record = options & 0x20;

  ClientRecord client;
  client.video_payload = jpeg ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264;
  client.audio_codec = kCodecs[(options >> 1) & 7];
  client.audio_play = (options >> 4) & 1;
  client.video_width = 640;
  client.video_height = 480;
  FuzzSource source;
  source.client = &client;
  source.video_conduit = &shared.video;
  source.audio_conduit = &shared.audio;
  uint32_t now = 0xFFFFF000u;  // the tick counter wraps during the input
  int keep_alives = 0;
  StreamAssembler assembler(&client, &source, [&keep_alives] { ++keep_alives; });
  Check(assembler.StartConnection(now));

  const std::string avi = shared.folder + "/r.avi", alarm = shared.folder + "/a.264";
  CRecorder* recorder = record ? AttachRecorder(client, &source) : nullptr;
  if (record) {
    snprintf(client.record_path, sizeof client.record_path, "%s", avi.c_str());
    snprintf(client.alarm_record_path, sizeof client.alarm_record_path, "%s", alarm.c_str());
    client.record_start_tick = now;
    client.alarm_record_start_tick = now;
    client.record_limit_ms = 60000;
    client.alarm_record_limit_ms = 60000;
    Check(recorder->StartRecord() == 1);
    Check(recorder->StartAlarmRecord() == 1);
  }

  const uint32_t seed = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
  SplitReader reader(data + 5, int32_t(size - 5), seed);
  auto packet = std::make_unique<uint8_t[]>(kReceiveBufferSize);  // exact size: overruns are caught
  for (;;) {
    const int32_t before = reader.consumed();
    int32_t length = -1;
    const int32_t channel = read_interleaved(reader, packet.get(), &length);
    Check(length >= 0 && length <= kReceiveBufferSize && length <= reader.consumed() - before);
    if (channel == kReadFailed) break;
    Check(reader.consumed() > before);
    if (channel != kReadSkipped) {
      Check(channel >= 0 && channel <= 15 && length > 0);
      assembler.OnPacket(channel, packet.get(), length, now);
    }
    now += 7;
  }

  if (record) {
    recorder->StopRecord();
    recorder->StopAlarmRecord();
    recorder->FreeRecordBuffers();
    unlink(avi.c_str());
    unlink(alarm.c_str());
  }
  CheckFrames(shared.video, jpeg);
  Check(shared.audio.GetByteCount() % 2 == 0);
  shared.audio.Reset();
  return 0;
}
