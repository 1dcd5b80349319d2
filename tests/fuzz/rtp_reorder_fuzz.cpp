// The reorder buffer and the loss gate of RTP over UDP over any arrival order: byte 0 chooses H.264,
// H.265 or JPEG, then each record of 6 bytes is one packet | sequence step (int8) | ms since the last
// (8) | timestamp (8) | marker and header bits (8) | payload (2) |. What must hold, whatever comes:
// the buffer passes packets on in rising sequence order, each number once (a restart of the sequence
// aside), never holds more than its window, accounts for every packet (passed, held, duplicate or too
// late), and holds nothing once its time has run out; the gate passes only pictures whose packets
// follow one another with no gap among them, one timestamp each.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sdk/stream/loss_gate.h"
#include "sdk/stream/rtp_reorder.h"

namespace {
uint16_t Seq(const uint8_t* p) { return uint16_t(p[2] << 8 | p[3]); }
uint32_t Ts(const uint8_t* p) { return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const VideoCodec codecs[] = {VideoCodec::kH264, VideoCodec::kH265, VideoCodec::kJpeg};
  RtpReorderBuffer reorder(1 + data[0] / 3 % RtpReorderBuffer::kMaxPackets);
  RtpLossGate gate;
  gate.Start(codecs[data[0] % 3]);

  bool have_last = false;
  uint16_t last = 0;
  uint32_t passed = 0;
  // The picture being passed on: its packets must follow one another.
  bool in_picture = false;
  uint16_t picture_next = 0;
  uint32_t picture_ts = 0;
  const RtpLossGate::Sink pass = [&](const uint8_t* p, int32_t n) {
    if (n < 12) abort();
    if (in_picture && Ts(p) == picture_ts) {
      if (Seq(p) != picture_next) abort();
    } else {
      picture_ts = Ts(p);
    }
    in_picture = (p[1] & 0x80) == 0;
    picture_next = uint16_t(Seq(p) + 1);
  };
  const RtpLossGate::Sink drop = [&](const uint8_t*, int32_t) { in_picture = false; };
  const RtpReorderBuffer::Output out{
      [&](const uint8_t* p, int32_t n) {
        if (n < 12) abort();
        const uint16_t seq = Seq(p);
        if (have_last && int16_t(uint16_t(seq - last)) <= 0) abort();  // out of order or twice
        have_last = true;
        last = seq;
        ++passed;
        gate.OnPacket(p, n, pass, drop);
      },
      [&](uint32_t lost) {
        if (lost == 0) have_last = false;  // a new sequence
        in_picture = false;                // the gate drops a picture with a gap in it
        gate.OnGap();
      }};

  uint16_t seq = 1000;
  uint32_t now = 0;
  for (size_t at = 1; at + 6 <= size; at += 6) {
    const uint8_t* r = data + at;
    seq = uint16_t(seq + uint16_t(int16_t(int8_t(r[0]))));
    if (r[0] == 0x80) seq = uint16_t(seq + 20000);  // now and then a jump far off
    now += r[1];
    const uint32_t ts = uint32_t(r[2]) * 3000u;
    uint8_t packet[16] = {0x80, uint8_t(r[3] & 0x80), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
                          uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 1, 2, 3, 4,
                          uint8_t(r[3] << 1), r[4], r[5], 0};
    const std::vector<uint8_t> exact(packet, packet + 12 + 1 + (r[3] & 3));  // exact size: overreads are caught
    reorder.Push(exact.data(), int32_t(exact.size()), now, out);
    if (reorder.held() > RtpReorderBuffer::kMaxPackets) abort();
    if (r[1] & 1) reorder.Poll(now, out);
  }
  reorder.Poll(now + RtpReorderBuffer::kMaxWaitMs, out);
  if (reorder.held() != 0) abort();
  const auto& c = reorder.counts();
  if (passed + uint32_t(reorder.held()) + c.duplicates + c.too_late != c.received) abort();
  return 0;
}
