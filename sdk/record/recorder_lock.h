// The recorder's locks and the notifications raised under them.
//
// A recording's notifications are raised while its lock is held, but they are delivered only once
// the raising thread holds no recorder lock any more (at the release of its outermost one), in the
// order they were raised. So the host's event callback never runs under a recorder lock: it may
// start or stop either recording of any client, and two threads whose callbacks stop each other's
// recordings cannot deadlock.
#pragma once

#include <cstdint>

#include "platform/thread/jthread.h"

struct ClientRecord;

void EnterRecorderLock(JMutex& m) ACQUIRE(m);
// Releases m; the outermost release delivers the notifications this thread raised meanwhile.
void LeaveRecorderLock(JMutex& m) RELEASE(m);

class SCOPED_CAPABILITY RecorderLock {
 public:
  explicit RecorderLock(JMutex& m) ACQUIRE(m) : m_(m) { EnterRecorderLock(m_); }
  ~RecorderLock() RELEASE() { LeaveRecorderLock(m_); }
  RecorderLock(const RecorderLock&) = delete;
  RecorderLock& operator=(const RecorderLock&) = delete;

 private:
  JMutex& m_;
};

// Notify (sdk/core/notify.h), deferred while this thread holds a recorder lock.
void NotifyRecorder(ClientRecord* client, int32_t event, int32_t detail);
