// libavcodec through dlopen/dlsym. Only the declarations and struct layouts of the major-59 headers are
// used; every call goes through the function pointers of AvcodecApi.
#include "sdk/video/h264_decoder_lib.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "platform/thread/mutex.h"
#include "sdk/core/log.h"
#include "sdk/core/sdk_state.h"

// The entry points, each typed from its declaration in the headers.
struct AvcodecApi {
  decltype(&avcodec_version) version;
  decltype(&avutil_version) util_version;
  decltype(&avcodec_find_decoder) find_decoder;
  decltype(&avcodec_alloc_context3) alloc_context;
  decltype(&avcodec_open2) open;
  decltype(&avcodec_send_packet) send_packet;
  decltype(&avcodec_receive_frame) receive_frame;
  decltype(&avcodec_flush_buffers) flush_buffers;
  decltype(&avcodec_free_context) free_context;
  decltype(&av_frame_alloc) frame_alloc;  // libavutil, reached through the loaded library
  decltype(&av_frame_free) frame_free;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  // libavutil's message handler; optional (the log works without it).
  decltype(&av_log_set_callback) log_set_callback;
  decltype(&av_log_default_callback) log_default_callback;
};

namespace {

// The release whose headers this file is built with: "libavcodec.so.59".
constexpr const char* kDefaultLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kLibraryVariable = "TOVEXLINK_AVCODEC";

// Written under decoder_library_lock; read without it by open decoders, which keep the library loaded.
std::atomic<const AvcodecApi*> g_api{nullptr};
void* g_library GUARDED_BY(Sdk().decoder_library_lock) = nullptr;
int g_open_decoders GUARDED_BY(Sdk().decoder_library_lock) = 0;
AvcodecApi g_entry_points GUARDED_BY(Sdk().decoder_library_lock);

template <typename F>
bool Resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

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

constexpr const char* kStep = "H.264 decoder";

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

bool LoadLocked() REQUIRES(Sdk().decoder_library_lock) {
  if (g_api.load(std::memory_order_acquire)) return true;
  const char* name = secure_getenv(kLibraryVariable);
  if (!name || !*name) name = kDefaultLibrary;
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    LogClient(LogLevel::kError, nullptr, kStep, "cannot load %s: %s", name, why ? why : "unknown reason");
    return false;
  }
  AvcodecApi api{};
  // The struct layouts compiled in are those of these majors; any other release would be misread.
  if (!ResolveAll(library, api)) {
    LogClient(LogLevel::kError, nullptr, kStep, "%s lacks an entry point the SDK calls", name);
    dlclose(library);
    return false;
  }
  if (AV_VERSION_MAJOR(api.version()) != LIBAVCODEC_VERSION_MAJOR ||
      AV_VERSION_MAJOR(api.util_version()) != LIBAVUTIL_VERSION_MAJOR) {
    LogClient(LogLevel::kError, nullptr, kStep, "%s is libavcodec %u (libavutil %u); the SDK needs %d (%d)", name,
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
  return LoadLocked();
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

bool H264Decoder::Open(const ClientRecord* client, bool hevc) {
  Close();
  {
    JMutexLock lock(Sdk().decoder_library_lock);
    if (!LoadLocked()) {
      LogClient(LogLevel::kError, client, kStep, "no usable libavcodec: H.264 pictures are not shown");
      return false;
    }
    api_ = g_api.load(std::memory_order_relaxed);
    ++g_open_decoders;
  }
  const AVCodec* codec = api_->find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) {
    LogClient(LogLevel::kError, client, kStep, "the loaded libavcodec has no %s decoder", hevc ? "H.265" : "H.264");
    Close();
    return false;
  }
  const AvcodecFree release{api_};
  context_ = AvcodecPtr<AVCodecContext>(api_->alloc_context(codec), release);
  picture_ = AvcodecPtr<AVFrame>(api_->frame_alloc(), release);
  packet_ = AvcodecPtr<AVPacket>(api_->packet_alloc(), release);
  if (!context_ || !picture_ || !packet_) {
    LogClient(LogLevel::kError, client, kStep, "out of memory for the decoder");
    Close();
    return false;
  }
  {
    MutexLock g(g_contexts_mutex);
    g_contexts.emplace_back(context_.get(), client);
  }
  // Frame threading holds pictures back by one frame per thread; a single thread returns each
  // picture from the access unit that carries it.
  context_->thread_count = 1;
  context_->thread_type = FF_THREAD_SLICE;
  int result;
  {
    JMutexLock lock(Sdk().h264_decoder_lock);
    result = api_->open(context_.get(), codec, nullptr);
  }
  if (result < 0) {
    LogClient(LogLevel::kError, client, kStep, "avcodec_open2 failed (%d)", result);
    Close();
    return false;
  }
  return true;
}

void H264Decoder::Close() {
  if (!api_) return;
  const bool had_context = context_ != nullptr;
  if (context_) {
    {
      MutexLock g(g_contexts_mutex);
      std::erase_if(g_contexts, [this](const auto& entry) { return entry.first == context_.get(); });
    }
    JMutexLock lock(Sdk().h264_decoder_lock);
    context_.reset();
  }
  picture_.reset();
  packet_.reset();
  // A decoder holds about 3 MiB of libavcodec's blocks, all from malloc's arenas and freed here. A
  // client opens a decoder at every connection, so a host whose cameras reconnect for hours would
  // keep megabytes of free, fragmented arena pages resident. Hand the free pages back; this changes
  // no allocator setting of the host and costs a walk of the arenas, once per connection.
  if (had_context) malloc_trim(0);
  api_ = nullptr;
  JMutexLock lock(Sdk().decoder_library_lock);
  --g_open_decoders;
}

bool H264Decoder::Decode(const uint8_t* data, int32_t size, H264Picture* picture) {
  if (!context_ || !data || size <= 0 || !picture) return false;
  // Not reference-counted: libavcodec copies the bytes into a padded buffer of its own, so the
  // caller's buffer may be reused at once.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = size;
  packet_->pts = AV_NOPTS_VALUE;
  packet_->dts = AV_NOPTS_VALUE;
  packet_->pos = -1;
  int result = api_->send_packet(context_.get(), packet_.get());
  if (result == AVERROR(EAGAIN)) {
    // A picture of an earlier access unit is still waiting (one unit carried two): drop it.
    while (api_->receive_frame(context_.get(), picture_.get()) == 0) {
    }
    result = api_->send_packet(context_.get(), packet_.get());
  }
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) return false;
  if (api_->receive_frame(context_.get(), picture_.get()) != 0) return false;
  if (picture_->format != AV_PIX_FMT_YUV420P && picture_->format != AV_PIX_FMT_YUVJ420P) return false;
  picture->y = picture_->data[0];
  picture->u = picture_->data[1];
  picture->v = picture_->data[2];
  picture->luma_stride = picture_->linesize[0];
  picture->chroma_stride = picture_->linesize[1];
  picture->width = picture_->width;
  picture->height = picture_->height;
  return true;
}

void H264Decoder::Flush() {
  if (context_) api_->flush_buffers(context_.get());
}

int32_t H264Decoder::width() const { return context_ ? context_->width : 0; }
int32_t H264Decoder::height() const { return context_ ? context_->height : 0; }
