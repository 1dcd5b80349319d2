// KVNET_GetVersion: the version of the library a host has loaded, for hosts that check at run time
// what their dynamic loader found. The numbers are the project's version, given by the build.
#include "sdk/exports.h"

#if !defined(TOVEXLINK_VERSION_MAJOR) || !defined(TOVEXLINK_VERSION_MINOR) || !defined(TOVEXLINK_VERSION_PATCH)
#error "the build names the library's version (TOVEXLINK_VERSION_MAJOR, _MINOR, _PATCH)"
#endif

static_assert(TOVEXLINK_VERSION_MINOR < 256 && TOVEXLINK_VERSION_PATCH < 256, "minor and patch take 8 bits each");

extern "C" uint32_t KVNET_GetVersion(void) {
  return (uint32_t(TOVEXLINK_VERSION_MAJOR) << 16) | (uint32_t(TOVEXLINK_VERSION_MINOR) << 8) |
         uint32_t(TOVEXLINK_VERSION_PATCH);
}
