#include "sdk/transport/source.h"

CAVSource::~CAVSource() = default;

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
