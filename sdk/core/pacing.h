// Frame pacing: spaces a client's pictures at its frame rate, faster or slower by the replay speed,
// and catches up by restarting its clock.
//
// The timer is the client record's pacing_timer, four 32-bit words: rate (pictures per second, taken
// unsigned; 0 switches pacing off), start_ms (the millisecond clock when the current run began), shown
// (pictures paced since then) and last_speed (the speed of the previous Pace; -1 after InitPacing).
// A run restarts on every change of speed, every 200 pictures and every RestartPacing, so that rounding
// and late pictures never add up. A late picture is shown at once; nothing is skipped.
//
// Threads: the display thread paces; a file source sets the timer once from its own thread when it
// begins. The words are accessed atomically (relaxed), each on its own.
#pragma once

#include <cstdint>

struct ClientRecord;

// The millisecond clock (timeGetTime) and the sleep the timer uses; tests give a fake one.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual uint32_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};
PacingClock& SystemPacingClock();

void InitPacing(ClientRecord* client, int32_t rate, PacingClock& clock = SystemPacingClock());
// Sleeps until the next picture is due. speed: 0 normal; n > 0 runs 2^n times as fast, n < 0 2^-n times
// as slow.
void Pace(ClientRecord* client, int32_t speed, PacingClock& clock = SystemPacingClock());
void RestartPacing(ClientRecord* client, PacingClock& clock = SystemPacingClock());
