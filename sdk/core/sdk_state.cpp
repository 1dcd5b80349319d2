#include "sdk/core/sdk_state.h"

#include <mutex>
#include <vector>

SdkState& Sdk() {
  static SdkState* state = new SdkState();  // outlives every client thread at exit
  return *state;
}

namespace {
std::mutex g_hooks_mutex;
std::vector<CleanupHook>& Hooks() {
  static auto* hooks = new std::vector<CleanupHook>();
  return *hooks;
}
}  // namespace

void RegisterCleanupHook(CleanupHook hook) {
  std::lock_guard<std::mutex> g(g_hooks_mutex);
  for (CleanupHook h : Hooks())
    if (h == hook) return;
  Hooks().push_back(hook);
}

void RunCleanupHooks() {
  std::vector<CleanupHook> hooks;
  {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    hooks = Hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}
