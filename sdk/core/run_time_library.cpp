/*
 * Loads a shared library by a name from the environment or a default, and logs why when that
 * fails.
 */
#include "sdk/core/run_time_library.h"

#include <stdlib.h>

#include "sdk/core/log.h"

void* OpenRunTimeLibrary(const char* variable, const char* default_name, const ClientRecord* client,
                         const char* step, const char** name) {
  const char* chosen = secure_getenv(variable);
  if (!chosen || !*chosen) chosen = default_name;
  *name = chosen;
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* library = dlopen(chosen, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    LogClient(LogLevel::kError, client, step, "cannot load %s: %s", chosen, why ? why : "unknown reason");
  }
  return library;
}
