// The replay exports of an opened file. Each stores into the client record; the file source (seek)
// and the display thread (pause, single step, speed, current time) act on the fields at their next
// poll. They run on the host's thread and return 0 for a null handle without effect.
#include <algorithm>

#include "sdk/core/client_record.h"
#include "sdk/core/display_port.h"
#include "sdk/stream/source.h"
#include "sdk/core/sdk_state.h"
#include "sdk/exports.h"

namespace {

constexpr int32_t kFastest = 4;
constexpr int32_t kSlowest = -4;

// After a change of state or speed: the display's pacing wait looks at it at once.
void WakeDisplay(ClientRecord* c) {
  if (!c->source) return;
  if (IDisplay* d = c->source->display_object()) d->WakePacing();
}

// One speed step (+1 faster, -1 slower): 0 once the speed is at its limit that way.
int32_t StepSpeed(KVNET_HANDLE handle, int32_t step) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  const int32_t speed = c->replay_speed;
  if (step > 0 ? speed >= kFastest : speed <= kSlowest) return 0;
  c->replay_speed = speed + step;
  WakeDisplay(c);
  return 1;
}

}  // namespace

extern "C" {

int32_t KVNET_ReplaySeek(KVNET_HANDLE handle, uint32_t position_s) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c || c->replay_total_s == 0) return 0;
  const uint32_t position = std::min(position_s, c->replay_total_s.load());
  c->seek_target_s = position;
  c->replay_current_s = position;
  if (c->replay_state == 1) c->seek_while_paused = 1;
  c->seek_pending = 1;  // last: the source takes the target once it sees the request
  return 1;
}

uint32_t KVNET_ReplayCurTime(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  return std::min(c->replay_current_s.load(), c->replay_total_s.load());
}

uint32_t KVNET_ReplayTotalTime(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  return c ? c->replay_total_s.load() : 0;
}

int32_t KVNET_ReplayPause(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->replay_state = 1;
  WakeDisplay(c);
  return 1;
}

int32_t KVNET_ReplayContinue(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->replay_state = 0;
  WakeDisplay(c);
  return 1;
}

int32_t KVNET_ReplayStepByStep(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->replay_state = 2;
  c->step_pending = 1;
  WakeDisplay(c);
  return 1;
}

int32_t KVNET_SpeedFast(KVNET_HANDLE handle) { return StepSpeed(handle, +1); }

int32_t KVNET_SpeedSlow(KVNET_HANDLE handle) { return StepSpeed(handle, -1); }

int32_t KVNET_SpeedNormal(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->replay_speed = 0;
  WakeDisplay(c);
  return 1;
}

uint32_t KVNET_SetFileOptions(uint32_t options) {
  return Sdk().file_options.exchange(options & KVNET_FILE_PLAY_OWN_RECORDINGS);
}

}  // extern "C"
