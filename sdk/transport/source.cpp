#include "sdk/transport/source.h"

CAVSource::CAVSource() {
  record_lock.Init();
  alarm_lock.Init();
}

CAVSource::~CAVSource() {
  // A source destroyed with a recording still open (a client whose start failed half-way) finishes
  // its files, so that nothing written is lost; the host hears nothing of it.
  FinishRecord(false);
  FinishAlarmRecord(false);
}

void* CAVSource::Thread() {
  ThreadStarted();
  return reinterpret_cast<void*>(intptr_t(Run()));
}

int32_t CAVSource::StopCommon() {
  stop_requested = 1;
  if (IsRecording()) StopRecord();
  if (IsAlarmRecording()) StopAlarmRecord();
  Wait();
  return 0;
}
