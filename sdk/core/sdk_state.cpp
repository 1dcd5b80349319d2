/*
 * Keeps the process-wide state and a list of cleanup functions, each held once however often it is
 * registered.
 */
#include "sdk/core/sdk_state.h"

#include <vector>

#include "platform/thread/mutex.h"

SdkState& Sdk() {
  static SdkState* state = new SdkState();  // outlives every client thread at exit
  return *state;
}

namespace {
Mutex g_hooks_mutex;
std::vector<CleanupHook>& Hooks() REQUIRES(g_hooks_mutex) {
  static auto* hooks = new std::vector<CleanupHook>();
  return *hooks;
}
}  // namespace

void RegisterCleanupHook(CleanupHook hook) {
  MutexLock g(g_hooks_mutex);
  for (CleanupHook h : Hooks())
    if (h == hook) return;
  Hooks().push_back(hook);
}

void RunCleanupHooks() {
  std::vector<CleanupHook> hooks;
  {
    MutexLock g(g_hooks_mutex);
    // Running a copy leaves the mutex free while hooks run; the list stays, so the next cleanup
    // runs them again.
    hooks = Hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}
