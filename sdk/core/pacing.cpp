/*
 * Spaces out a client's Pace calls to its rate and speed by sleeping until each is due. InitPacing
 * sets the rate and starts a run; Pace measures due times from the start of that run, so a late
 * call shortens the waits after it. The state is four words in the client record, each atomic
 * alone but not updated as a group.
 */
#include "sdk/core/pacing.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/sync/event.h"
#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"

namespace {

enum Word { kRate, kStartMs, kShown, kLastSpeed };
constexpr uint32_t kRunLength = 200;

class SystemClock : public PacingClock {
 public:
  uint32_t NowMs() override { return timeGetTime(); }
  void SleepMs(uint32_t ms) override { Sleep(ms); }
};

std::atomic_ref<int32_t> W(ClientRecord* c, Word w) { return std::atomic_ref<int32_t>(c->pacing_timer[w]); }
uint32_t Get(ClientRecord* c, Word w) { return uint32_t(W(c, w).load(std::memory_order_relaxed)); }
void Set(ClientRecord* c, Word w, uint32_t v) { W(c, w).store(int32_t(v), std::memory_order_relaxed); }

}  // namespace

PacingClock& SystemPacingClock() {
  static SystemClock clock;
  return clock;
}

void InitPacing(ClientRecord* c, int32_t rate, PacingClock& clock) {
  if (!c) return;
  Set(c, kRate, uint32_t(rate));
  Set(c, kStartMs, clock.NowMs());
  Set(c, kShown, 0);
  Set(c, kLastSpeed, uint32_t(-1));
}

void RestartPacing(ClientRecord* c, PacingClock& clock) {
  if (!c) return;
  Set(c, kShown, 0);
  Set(c, kStartMs, clock.NowMs());
}

void Pace(ClientRecord* c, int32_t speed, PacingClock& clock) {
  if (!c) return;
  const uint32_t rate = Get(c, kRate);
  if (rate == 0) return;
  const uint32_t now = clock.NowMs();
  if (int32_t(Get(c, kLastSpeed)) != speed) {
    Set(c, kLastSpeed, uint32_t(speed));
    Set(c, kShown, 0);
    Set(c, kStartMs, now);
  }
  const uint32_t shown = Get(c, kShown) + 1;
  Set(c, kShown, shown);
  const uint32_t elapsed = now - Get(c, kStartMs);
  // At rate 25 the first picture is due after 40 ms at speed 0, 20 ms at 1 and 80 ms at -1.
  const double factor = speed >= 0 ? std::pow(0.5, speed) : std::pow(2.0, -double(speed));
  // Limited to what a 32-bit wait can hold, so that an absurd speed cannot overflow the conversion.
  const double due_ms = std::min(factor * double(shown) * 1000.0 / double(rate),
                                 double(std::numeric_limits<int32_t>::max()));
  // Negative when the call is late (due 40, elapsed 55 gives -15), and then nothing sleeps.
  const int32_t wait = int32_t(uint32_t(int64_t(due_ms)) - elapsed);
  if (wait > 0) clock.SleepMs(uint32_t(wait));
  // Starting a new run drops any lag still left.
  if (shown >= kRunLength) {
    Set(c, kShown, 0);
    Set(c, kStartMs, clock.NowMs());
  }
}
