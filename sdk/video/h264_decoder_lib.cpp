// libavcodec through dlopen/dlsym. Only the declarations and struct layouts of the major-59 headers are
// used; every call goes through the function pointers of AvcodecApi.
#include "sdk/video/h264_decoder_lib.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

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
};

namespace {

// The release whose headers this file is built with: "libavcodec.so.59".
constexpr const char* kDefaultLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kLibraryVariable = "TOVEXLINK_AVCODEC";

// Written under decoder_library_lock; read without it by open decoders, which keep the library loaded.
std::atomic<const AvcodecApi*> g_api{nullptr};
void* g_library = nullptr;  // guarded by decoder_library_lock
int g_open_decoders = 0;    // guarded by decoder_library_lock
AvcodecApi g_entry_points;  // guarded by decoder_library_lock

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

bool LoadLocked() {
  if (g_api.load(std::memory_order_acquire)) return true;
  const char* name = secure_getenv(kLibraryVariable);
  if (!name || !*name) name = kDefaultLibrary;
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  AvcodecApi api{};
  // The struct layouts compiled in are those of these majors; any other release would be misread.
  if (!ResolveAll(library, api) || AV_VERSION_MAJOR(api.version()) != LIBAVCODEC_VERSION_MAJOR ||
      AV_VERSION_MAJOR(api.util_version()) != LIBAVUTIL_VERSION_MAJOR) {
    dlclose(library);
    return false;
  }
  // Older releases need their codecs registered before the first look-up.
  if (auto register_all = reinterpret_cast<void (*)()>(dlsym(library, "avcodec_register_all"))) register_all();
  g_library = library;
  g_entry_points = api;
  g_api.store(&g_entry_points, std::memory_order_release);
  RegisterCleanupHook(&UnloadDecoderLibrary);
  return true;
}

}  // namespace

bool LoadDecoderLibrary() {
  JMutexLock lock(Sdk().decoder_library_lock);
  return LoadLocked();
}

bool IsDecoderLibraryLoaded() { return g_api.load(std::memory_order_acquire) != nullptr; }

void UnloadDecoderLibrary() {
  JMutexLock lock(Sdk().decoder_library_lock);
  if (!g_library || g_open_decoders > 0) return;
  g_api.store(nullptr, std::memory_order_release);
  dlclose(g_library);
  g_library = nullptr;
}

bool H264Decoder::Open(bool hevc) {
  Close();
  {
    JMutexLock lock(Sdk().decoder_library_lock);
    if (!LoadLocked()) return false;
    api_ = g_api.load(std::memory_order_relaxed);
    ++g_open_decoders;
  }
  const AVCodec* codec = api_->find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  context_ = codec ? api_->alloc_context(codec) : nullptr;
  picture_ = api_->frame_alloc();
  packet_ = api_->packet_alloc();
  if (!context_ || !picture_ || !packet_) {
    Close();
    return false;
  }
  // Frame threading holds pictures back by one frame per thread; a single thread returns each
  // picture from the access unit that carries it.
  context_->thread_count = 1;
  context_->thread_type = FF_THREAD_SLICE;
  int result;
  {
    JMutexLock lock(Sdk().h264_decoder_lock);
    result = api_->open(context_, codec, nullptr);
  }
  if (result < 0) {
    Close();
    return false;
  }
  return true;
}

void H264Decoder::Close() {
  if (!api_) return;
  const bool had_context = context_ != nullptr;
  if (context_) {
    JMutexLock lock(Sdk().h264_decoder_lock);
    api_->free_context(&context_);
  }
  api_->frame_free(&picture_);
  api_->packet_free(&packet_);
  // A decoder holds about 3 MiB of libavcodec's blocks, all from malloc's arenas and freed here. A
  // client opens a decoder at every connection, so a host whose cameras reconnect for hours would
  // keep megabytes of free, fragmented arena pages resident. Hand the free pages back; this changes
  // no allocator setting of the host and costs a walk of the arenas, once per connection.
  if (had_context) malloc_trim(0);
  context_ = nullptr;
  picture_ = nullptr;
  packet_ = nullptr;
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
  int result = api_->send_packet(context_, packet_);
  if (result == AVERROR(EAGAIN)) {
    // A picture of an earlier access unit is still waiting (one unit carried two): drop it.
    while (api_->receive_frame(context_, picture_) == 0) {
    }
    result = api_->send_packet(context_, packet_);
  }
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) return false;
  if (api_->receive_frame(context_, picture_) != 0) return false;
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
  if (context_) api_->flush_buffers(context_);
}

int32_t H264Decoder::width() const { return context_ ? context_->width : 0; }
int32_t H264Decoder::height() const { return context_ ? context_->height : 0; }
