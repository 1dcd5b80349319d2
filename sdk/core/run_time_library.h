// The libraries the SDK loads when it first needs them (libavcodec, libavformat, libswresample), so
// that it depends on none of them to load itself: without one, only what needs it fails, with a line.
#pragma once

#include <dlfcn.h>

struct ClientRecord;

// Opens the library that the environment variable names (read with secure_getenv), else
// default_name; *name tells which was tried. Null, after one log line with the client, the step and
// the loader's cause, when it cannot be loaded.
void* OpenRunTimeLibrary(const char* variable, const char* default_name, const ClientRecord* client,
                         const char* step, const char** name);

// Looks symbol up in library into out; false when the library lacks it.
template <typename F>
bool Resolve(void* library, const char* symbol, F& out) {
  out = reinterpret_cast<F>(dlsym(library, symbol));
  return out != nullptr;
}
