/*
 * Runs Run as the thread's body and holds the shared ending of Stop, which joins it last.
 */
#include "sdk/stream/source.h"

#include "sdk/core/irecord.h"

CAVSource::CAVSource() = default;

CAVSource::~CAVSource() = default;

void* CAVSource::Thread() {
  ThreadStarted();
  return reinterpret_cast<void*>(intptr_t(Run()));
}

int32_t CAVSource::StopCommon() {
  stop_requested = 1;
  if (recorder) recorder->StopRecordings();
  Wait();
  return 0;
}
