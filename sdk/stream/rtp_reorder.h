// Puts the RTP packets of one stream back in sequence-number order (RFC 3550 section 3: the number
// goes up by one per packet and wraps at 65535), as a network that reorders and loses them needs:
//
//   - the stream's first packet waits max_wait_ms (or until max_packets are held) for packets that
//     were sent before it and overtaken by it;
//   - a packet that comes before its turn waits in the buffer until the packets before it arrive;
//   - a gap that does not fill within max_wait_ms of the first packet held behind it, or while
//     max_packets are held, is given up: its packets count as lost and on_gap says so;
//   - a packet that comes after its gap was given up (too late) and a copy of one already passed
//     on (duplicate) are dropped and counted;
//   - a jump of more than kResyncDistance either way is a sender that started again: what is held
//     goes out, on_gap(0) says so, and the order restarts at the new number.
//
// A pure stage: packets in, packets out through the callbacks, time only from the caller. One
// buffer per stream, on the receiver thread only.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

class RtpReorderBuffer {
 public:
  static constexpr int32_t kMaxPackets = 64;
  static constexpr uint32_t kMaxWaitMs = 50;
  static constexpr int32_t kResyncDistance = 3000;

  struct Output {
    std::function<void(const uint8_t* rtp, int32_t length)> on_packet;
    std::function<void(uint32_t lost)> on_gap;  // packets given up before the next one (0: a new sequence)
  };
  struct Counts {
    uint32_t received = 0;     // every packet pushed, with duplicates and late ones
    uint32_t lost = 0;         // given up
    uint32_t reordered = 0;    // came after a later one and were put in place
    uint32_t too_late = 0;     // came after their gap was given up: dropped
    uint32_t duplicates = 0;   // dropped
    uint32_t resyncs = 0;
  };

  // max_packets: 1 .. kMaxPackets.
  explicit RtpReorderBuffer(int32_t max_packets = kMaxPackets, uint32_t max_wait_ms = kMaxWaitMs);

  // One RTP packet (at least its 12-byte header) that arrived at tick `now`.
  void Push(const uint8_t* rtp, int32_t length, uint32_t now, const Output& out);
  // Gives up the gaps whose time ran out by `now`.
  void Poll(uint32_t now, const Output& out);
  // Milliseconds from `now` until Poll has work, or -1 while nothing waits.
  int32_t MsUntilDue(uint32_t now) const;
  // Back to the start (a new connection); the counts stay.
  void Reset();

  const Counts& counts() const { return counts_; }
  int32_t held() const { return held_; }

 private:
  struct Slot {
    bool used = false;
    uint16_t seq = 0;
    uint32_t arrival = 0;
    std::vector<uint8_t> data;
  };

  Slot& SlotOf(uint16_t seq) { return slots_[seq % uint32_t(max_packets_)]; }
  // Passes on the packets held from next_ on while they follow one another.
  void Drain(const Output& out);
  // Gives up next_ .. target - 1 (those not held count as lost), passing on the held ones among them.
  void AdvanceTo(uint16_t target, const Output& out);
  void Emit(Slot& slot, const Output& out);
  void Forget(uint16_t seq);  // next_ moved past seq: its history mark is cleared far ahead

  const int32_t max_packets_;
  const uint32_t max_wait_ms_;
  bool started_ = false;
  bool priming_ = false;  // nothing passed on yet: the first packet waits for earlier ones
  uint16_t next_ = 0;  // the number passed on next
  uint16_t highest_ = 0;  // the highest number seen
  int32_t held_ = 0;
  std::vector<Slot> slots_;
  // For each number behind next_: whether it was passed on (a copy is a duplicate) or given up (a
  // copy is too late). Marks ahead of next_ by half the number space are cleared as next_ moves.
  std::bitset<65536> passed_;
  Counts counts_;
};
