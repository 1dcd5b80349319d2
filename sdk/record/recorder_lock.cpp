#include "sdk/record/recorder_lock.h"

#include <deque>

#include "sdk/core/notify.h"

namespace {

struct Pending {
  ClientRecord* client;  // not owned
  int32_t event, detail;
};

thread_local int t_depth = 0;          // recorder locks this thread holds
thread_local bool t_delivering = false;
thread_local std::deque<Pending> t_pending;

// Delivers in order, also what callbacks raise meanwhile (a nested release finds t_delivering set and
// leaves its notifications to this loop).
void Deliver() {
  if (t_delivering) return;
  t_delivering = true;
  while (!t_pending.empty()) {
    const Pending p = t_pending.front();
    t_pending.pop_front();
    Notify(p.client, p.event, p.detail);
  }
  t_delivering = false;
}

}  // namespace

void EnterRecorderLock(JMutex& m) {
  m.Lock();
  ++t_depth;
}

void LeaveRecorderLock(JMutex& m) {
  m.Unlock();
  if (--t_depth == 0) Deliver();
}

void NotifyRecorder(ClientRecord* client, int32_t event, int32_t detail) {
  if (t_depth == 0 && !t_delivering) {
    Notify(client, event, detail);
    return;
  }
  try {
    t_pending.push_back({client, event, detail});
  } catch (...) {
    Notify(client, event, detail);  // no memory to defer it: deliver now rather than lose it
  }
}
