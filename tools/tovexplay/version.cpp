#include "tools/tovexplay/version.h"

#include <dlfcn.h>

#include <filesystem>

#include "sdk/exports.h"

#ifndef TOVEXPLAY_VERSION
#error "the build names tovexplay's version (TOVEXPLAY_VERSION)"
#endif

namespace tovexplay {

std::string VersionText() {
  const uint32_t v = KVNET_GetVersion();
  std::string text = "tovexplay " TOVEXPLAY_VERSION "\nlibTovexlink " + std::to_string(v >> 16) + "." +
                     std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
  // The address the loader bound, not the program's own reference to it, names the library's file;
  // the path is the one the loader took (bin/../lib/... through a RUNPATH), without its detours.
  Dl_info info{};
  void* bound = dlsym(RTLD_DEFAULT, "KVNET_GetVersion");
  if (bound != nullptr && dladdr(bound, &info) != 0 && info.dli_fname != nullptr)
    text += " (" + std::filesystem::path(info.dli_fname).lexically_normal().string() + ")";
  return text;
}

}  // namespace tovexplay
