// libavcodec, loaded at run time, for every decoder of the SDK (H.264 and H.265 pictures in
// sdk/video, AAC sound in sdk/stream).
//
// The library is the file named by the environment variable TOVEXLINK_AVCODEC, or by default
// "libavcodec.so.59", opened with dlopen; every entry point is looked up with dlsym, so the SDK never
// links it and a host that shows only MJPEG runs without it. The SDK is built against the headers of
// libavcodec major 59 (libavutil major 57) and reads their struct layouts, so a library of any other
// major version is refused, as is one that lacks an entry point.
//
// The library is loaded once per process, by the first decoder that opens; a failed load is tried
// again by the next. KVNET_Cleanup unloads it unless a decoder is still open. Loading and unloading
// take Sdk().decoder_library_lock.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AvcodecApi;  // the entry points: sdk/core/avcodec_api.h
struct ClientRecord;

// Frees a context, frame or packet of the loaded library through its own free calls.
struct AvcodecFree {
  const AvcodecApi* api = nullptr;  // not owned: the loaded library's entry points
  void operator()(AVCodecContext* context) const;
  void operator()(AVFrame* frame) const;
  void operator()(AVPacket* packet) const;
};
template <typename T>
using AvcodecPtr = std::unique_ptr<T, AvcodecFree>;

// Loads the library if it is not loaded yet; true when it is loaded.
bool LoadDecoderLibrary();
bool IsDecoderLibraryLoaded();
// The KVNET_Cleanup step: unloads the library when no decoder is open (giving av_log back its own
// handler first).
void UnloadDecoderLibrary();
// Routes libavcodec's messages (av_log_set_callback, process-wide) through the SDK's log, or gives
// av_log back its default handler. A library loaded later takes the setting of LibraryMessagesWanted.
void SetAvcodecMessages(bool on);

// A decoder's hold on the library: loads it when needed and keeps it loaded until ReleaseAvcodec.
// Null when it cannot be loaded (its log line is written, with step).
const AvcodecApi* AcquireAvcodec(const char* step);
void ReleaseAvcodec();

// Names the client a codec context decodes for, so that libavcodec's messages about it name the
// client (client may be null); forgotten again before the context is freed.
void NameAvcodecContext(const AVCodecContext* context, const ClientRecord* client);
void ForgetAvcodecContext(const AVCodecContext* context);
