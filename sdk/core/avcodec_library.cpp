// libavcodec through dlopen/dlsym. Only the declarations and struct layouts of the major-59 headers are
// used; every call goes through the function pointers of AvcodecApi.
#include "sdk/core/avcodec_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread/mutex.h"
#include "sdk/core/avcodec_api.h"
#include "sdk/core/log.h"
#include "sdk/core/run_time_library.h"
#include "sdk/core/sdk_state.h"

namespace {

// The release whose headers this file is built with: "libavcodec.so.59".
constexpr const char* kDefaultLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kLibraryVariable = "TOVEXLINK_AVCODEC";

// Written under decoder_library_lock; read without it by open decoders, which keep the library loaded.
std::atomic<const AvcodecApi*> g_api{nullptr};
void* g_library GUARDED_BY(Sdk().decoder_library_lock) = nullptr;
int g_open_decoders GUARDED_BY(Sdk().decoder_library_lock) = 0;
AvcodecApi g_entry_points GUARDED_BY(Sdk().decoder_library_lock);

bool ResolveAll(void* library, AvcodecApi& api) {
  return Resolve(library, "avcodec_version", api.version) && Resolve(library, "avutil_version", api.util_version) &&
         Resolve(library, "avcodec_find_decoder", api.find_decoder) &&
         Resolve(library, "avcodec_alloc_context3", api.alloc_context) &&
         Resolve(library, "avcodec_open2", api.open) && Resolve(library, "avcodec_send_packet", api.send_packet) &&
         Resolve(library, "avcodec_receive_frame", api.receive_frame) &&
         Resolve(library, "avcodec_flush_buffers", api.flush_buffers) &&
         Resolve(library, "avcodec_free_context", api.free_context) &&
         Resolve(library, "av_frame_alloc", api.frame_alloc) && Resolve(library, "av_frame_free", api.frame_free) &&
         Resolve(library, "av_packet_alloc", api.packet_alloc) && Resolve(library, "av_packet_free", api.packet_free);
}

constexpr const char* kStep = "libavcodec";

// The codec contexts of our open decoders and their clients, so that a libavcodec message names the
// client it is about. A context not listed (the host's own use of the library) has no client.
Mutex g_contexts_mutex;
std::vector<std::pair<const AVCodecContext*, const ClientRecord*>> g_contexts GUARDED_BY(g_contexts_mutex);

const ClientRecord* ClientOfContext(const void* object) {
  MutexLock g(g_contexts_mutex);
  for (const auto& [context, client] : g_contexts) {
    if (context == object) return client;
  }
  return nullptr;
}

// av_log's handler while the host asked for library messages. libavcodec may send one line in pieces;
// they are gathered per thread up to the line break.
void AvMessage(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_INFO) return;
  // A picture libavcodec cannot decode is dropped and the next one tried: no failure of a step of
  // ours, so its complaints are information (the SDK's own lines say when a step fails).
  const LogLevel ours = level <= AV_LOG_ERROR ? LogLevel::kInfo : LogLevel::kDebug;
  if (!LogEnabled(ours)) return;
  thread_local std::string pending;
  char text[512];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n < 0) return;
  pending += text;
  if (pending.empty() || (pending.back() != '\n' && pending.size() < 1024)) return;
  LogLibraryMessage(ours, ClientOfContext(object), "libavcodec", pending.c_str());
  pending.clear();
}

void ApplyMessagesLocked(bool on) {
  const AvcodecApi* api = g_api.load(std::memory_order_relaxed);
  if (!api || !api->log_set_callback || !api->log_default_callback) return;
  api->log_set_callback(on ? &AvMessage : api->log_default_callback);
}

bool LoadLocked(const char* step) REQUIRES(Sdk().decoder_library_lock) {
  if (g_api.load(std::memory_order_acquire)) return true;
  const char* name = nullptr;
  void* library = OpenRunTimeLibrary(kLibraryVariable, kDefaultLibrary, nullptr, step, &name);
  if (!library) return false;
  AvcodecApi api{};
  // The struct layouts compiled in are those of these majors; any other release would be misread.
  if (!ResolveAll(library, api)) {
    LogClient(LogLevel::kError, nullptr, step, "%s lacks an entry point the SDK calls", name);
    dlclose(library);
    return false;
  }
  if (AV_VERSION_MAJOR(api.version()) != LIBAVCODEC_VERSION_MAJOR ||
      AV_VERSION_MAJOR(api.util_version()) != LIBAVUTIL_VERSION_MAJOR) {
    LogClient(LogLevel::kError, nullptr, step, "%s is libavcodec %u (libavutil %u); the SDK needs %d (%d)", name,
              AV_VERSION_MAJOR(api.version()), AV_VERSION_MAJOR(api.util_version()), LIBAVCODEC_VERSION_MAJOR,
              LIBAVUTIL_VERSION_MAJOR);
    dlclose(library);
    return false;
  }
  Resolve(library, "av_log_set_callback", api.log_set_callback);
  Resolve(library, "av_log_default_callback", api.log_default_callback);
  // Older releases need their codecs registered before the first look-up.
  if (auto register_all = reinterpret_cast<void (*)()>(dlsym(library, "avcodec_register_all"))) register_all();
  g_library = library;
  g_entry_points = api;
  g_api.store(&g_entry_points, std::memory_order_release);
  RegisterCleanupHook(&UnloadDecoderLibrary);
  if (LibraryMessagesWanted()) ApplyMessagesLocked(true);
  return true;
}

}  // namespace

bool LoadDecoderLibrary() {
  JMutexLock lock(Sdk().decoder_library_lock);
  return LoadLocked(kStep);
}

bool IsDecoderLibraryLoaded() { return g_api.load(std::memory_order_acquire) != nullptr; }

void SetAvcodecMessages(bool on) {
  JMutexLock lock(Sdk().decoder_library_lock);
  ApplyMessagesLocked(on);
}

void UnloadDecoderLibrary() {
  JMutexLock lock(Sdk().decoder_library_lock);
  if (!g_library || g_open_decoders > 0) return;
  // The handler is code of ours inside a library that may outlive this unload (the host's own).
  ApplyMessagesLocked(false);
  g_api.store(nullptr, std::memory_order_release);
  dlclose(g_library);
  g_library = nullptr;
}

void AvcodecFree::operator()(AVCodecContext* context) const { api->free_context(&context); }
void AvcodecFree::operator()(AVFrame* frame) const { api->frame_free(&frame); }
void AvcodecFree::operator()(AVPacket* packet) const { api->packet_free(&packet); }

const AvcodecApi* AcquireAvcodec(const char* step) {
  JMutexLock lock(Sdk().decoder_library_lock);
  if (!LoadLocked(step)) return nullptr;
  ++g_open_decoders;
  return g_api.load(std::memory_order_relaxed);
}

void ReleaseAvcodec() {
  JMutexLock lock(Sdk().decoder_library_lock);
  --g_open_decoders;
}

void NameAvcodecContext(const AVCodecContext* context, const ClientRecord* client) {
  MutexLock g(g_contexts_mutex);
  g_contexts.emplace_back(context, client);
}

void ForgetAvcodecContext(const AVCodecContext* context) {
  MutexLock g(g_contexts_mutex);
  std::erase_if(g_contexts, [context](const auto& entry) { return entry.first == context; });
}
