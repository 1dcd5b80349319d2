#include "sdk/stream/rtp_reorder.h"

namespace {

uint16_t SeqOf(const uint8_t* rtp) { return uint16_t(rtp[2] << 8 | rtp[3]); }

}  // namespace

RtpReorderBuffer::RtpReorderBuffer(int32_t max_packets, uint32_t max_wait_ms)
    : max_packets_(max_packets < 1 ? 1 : max_packets > kMaxPackets ? kMaxPackets : max_packets),
      max_wait_ms_(max_wait_ms),
      slots_(size_t(max_packets_)) {}

void RtpReorderBuffer::Reset() {
  for (auto& s : slots_) s.used = false;
  held_ = 0;
  started_ = priming_ = false;
  passed_.reset();
}

void RtpReorderBuffer::Forget(uint16_t seq) { passed_[uint16_t(seq + 32768u)] = false; }

void RtpReorderBuffer::Emit(Slot& slot, const Output& out) {
  slot.used = false;
  --held_;
  passed_[next_] = true;
  Forget(next_);
  ++next_;
  if (out.on_packet) out.on_packet(slot.data.data(), int32_t(slot.data.size()));
}

void RtpReorderBuffer::Drain(const Output& out) {
  while (held_ > 0) {
    Slot& s = SlotOf(next_);
    if (!s.used || s.seq != next_) return;
    Emit(s, out);
  }
}

void RtpReorderBuffer::AdvanceTo(uint16_t target, const Output& out) {
  priming_ = false;  // packets go out from here on
  uint32_t run = 0;
  while (next_ != target) {
    Slot& s = SlotOf(next_);
    if (held_ > 0 && s.used && s.seq == next_) {
      if (run > 0 && out.on_gap) out.on_gap(run);
      run = 0;
      Emit(s, out);
      continue;
    }
    ++run;
    ++counts_.lost;
    Forget(next_);
    ++next_;
  }
  if (run > 0 && out.on_gap) out.on_gap(run);
}

void RtpReorderBuffer::Push(const uint8_t* rtp, int32_t length, uint32_t now, const Output& out) {
  if (length < 12) return;
  const uint16_t seq = SeqOf(rtp);
  ++counts_.received;
  if (!started_) {
    started_ = priming_ = true;
    next_ = highest_ = seq;
  }
  int32_t d = int16_t(uint16_t(seq - next_));
  if (priming_ && d < 0 && d > -kResyncDistance && int16_t(uint16_t(highest_ - seq)) < max_packets_ && !passed_[seq]) {
    // Before the first packet goes out, an earlier one may still come: the order begins there.
    next_ = seq;
    d = 0;
  }
  if (d < -kResyncDistance || d > kResyncDistance) {
    // The sender started again with a new sequence (RFC 3550 appendix A.1 takes a jump of more than
    // its dropout limit so): what is held goes out in order, then the new one.
    ++counts_.resyncs;
    if (held_ > 0) {
      // Up to the last one held; the holes between count as lost (and say so before what follows them).
      uint16_t last = next_;
      for (int32_t i = 0; i < max_packets_; ++i) {
        const uint16_t at = uint16_t(next_ + uint16_t(i));
        if (SlotOf(at).used && SlotOf(at).seq == at) last = at;
      }
      AdvanceTo(uint16_t(last + 1), out);
    }
    priming_ = false;
    passed_.reset();
    if (out.on_gap) out.on_gap(0);
    next_ = highest_ = seq;
    d = 0;
  } else if (d < 0) {
    if (passed_[seq])
      ++counts_.duplicates;
    else
      ++counts_.too_late;
    return;
  }
  const bool behind = int16_t(uint16_t(seq - highest_)) < 0;  // a later packet came first
  if (d >= max_packets_) {
    // No room to wait for the gap: give up what must go for seq to fit.
    AdvanceTo(uint16_t(seq - uint16_t(max_packets_ - 1)), out);
    d = int16_t(uint16_t(seq - next_));
  }
  Slot& s = SlotOf(seq);
  if (s.used) {
    ++counts_.duplicates;  // the window holds one number per slot: the same number
    return;
  }
  if (behind)
    ++counts_.reordered;
  else
    highest_ = seq;
  s.used = true;
  s.seq = seq;
  s.arrival = now;
  s.data.assign(rtp, rtp + length);
  ++held_;
  if (priming_ && held_ >= max_packets_) priming_ = false;
  if (!priming_) Drain(out);
}

void RtpReorderBuffer::Poll(uint32_t now, const Output& out) {
  if (priming_ && held_ > 0) {
    uint32_t oldest = 0;
    for (const Slot& s : slots_)
      if (s.used && now - s.arrival > oldest) oldest = now - s.arrival;
    if (oldest < max_wait_ms_) return;
    priming_ = false;
  }
  Drain(out);
  while (held_ > 0) {
    // The gap at next_ has waited since the earliest arrival among the packets held behind it.
    uint32_t earliest_age = 0;
    uint16_t first_held = next_;
    bool found = false;
    for (int32_t i = 0; i < max_packets_; ++i) {
      const uint16_t seq = uint16_t(next_ + uint16_t(i));
      const Slot& s = SlotOf(seq);
      if (!s.used || s.seq != seq) continue;
      if (!found) first_held = seq;
      found = true;
      earliest_age = now - s.arrival > earliest_age ? now - s.arrival : earliest_age;
    }
    if (!found || earliest_age < max_wait_ms_) return;
    AdvanceTo(first_held, out);
    Drain(out);
  }
}

int32_t RtpReorderBuffer::MsUntilDue(uint32_t now) const {
  if (held_ == 0) return -1;
  uint32_t oldest = 0;
  for (const Slot& s : slots_)
    if (s.used && now - s.arrival > oldest) oldest = now - s.arrival;
  return oldest >= max_wait_ms_ ? 0 : int32_t(max_wait_ms_ - oldest);
}
