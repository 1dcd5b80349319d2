// Start-up, settings, queries and the log.
#include <xvid.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sync/event.h"
#include "platform/wave/wave.h"
#include "sdk/core/client_record.h"
#include "sdk/core/conduit.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/core/sdk_state.h"
#include "sdk/video/h264_decoder_lib.h"

namespace {

void AlsaMessage(const char* text) { LogLibraryMessage(LogLevel::kDebug, nullptr, "ALSA", text); }

// The process-wide handlers of libavcodec and ALSA follow what the host asked for (the log export's
// option, or TOVEXLINK_LOG), or are given back to the libraries.
void ApplyLibraryHandlers(bool on) {
  waveSetLibraryMessageSink(on ? &AlsaMessage : nullptr);
  SetAvcodecMessages(on);
}

std::atomic<bool> g_started{false};  // between KVNET_Startup and KVNET_Cleanup

}  // namespace

extern "C" {

int32_t KVNET_Startup(uint32_t, uint32_t, KVNET_EVENT_CALLBACK callback, uint32_t) {
  return Guard(0, [&] {
    SdkState& s = Sdk();
    s.event_callback = callback;
    s.decoder_library_lock.Init();
    s.h264_decoder_lock.Init();
    s.mjpeg_decoder_lock.Init();
    // Once per process: a second start-up must not re-initialise the tables while clients convert.
    static std::once_flag xvid_once;
    std::call_once(xvid_once, [] {
      xvid_gbl_init_t init{};
      init.version = XVID_VERSION;
      xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    });
    OpenLogStreamFromEnvironment();
    g_started = true;
    if (LibraryMessagesWanted()) ApplyLibraryHandlers(true);
    return 1;
  });
}

void KVNET_Cleanup(void) {
  GuardVoid([] {
    ApplyLibraryHandlers(false);
    g_started = false;
    CloseLogStream();
    RunCleanupHooks();
  });
}

int32_t KVNET_SetWaitTime(int32_t connect_timeout_s, int32_t reconnect_attempts, int32_t retry_wait_s) {
  SdkState& s = Sdk();
  s.connect_timeout_s = connect_timeout_s <= 0 ? 5 : connect_timeout_s;
  s.reconnect_attempts = (reconnect_attempts < 0 && reconnect_attempts != -1) ? 1 : reconnect_attempts;
  s.retry_wait_s = retry_wait_s < 0 ? 10 : retry_wait_s;
  return 1;
}

KVNET_DRAW_CALLBACK KVNET_SetDrawCallback(KVNET_DRAW_CALLBACK callback) {
  Sdk().draw_callback = callback;
  return callback;
}

void* KVNET_SetAVCallback(void* callback) {
  Sdk().av_callback = callback;
  return callback;
}

int32_t KVNET_ClientShowcallback(uint32_t, uint32_t, uint32_t) { return 1; }

void KVNET_Log(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  WriteLogStream(format, args);
  va_end(args);
}

int32_t KVNET_SetLogCallback(int32_t level, KVNET_LOG_CALLBACK callback, void* user_data) {
  return Guard(0, [&] {
    const bool had = LibraryMessagesWanted();
    if (!SetHostLogCallback(level, callback, user_data)) return 0;
    // Outside start-up and clean-up the handlers wait for the next KVNET_Startup.
    if (g_started && had != LibraryMessagesWanted()) ApplyLibraryHandlers(LibraryMessagesWanted());
    return 1;
  });
}

uint32_t KVNET_GetClientState(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  return c ? uint32_t(c->client_state.load()) : KVNET_LINK_NO_CLIENT;
}

int32_t KVNET_GetClientParam(KVNET_HANDLE handle, KVNET_CLIENT_PARAM* param) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c || !param) return 0;
  param->video_width = uint16_t(c->video_width);
  param->video_height = uint16_t(c->video_height);
  param->frame_rate = uint16_t(c->frame_rate);
  param->video_payload = c->video_payload;
  param->audio_codec = c->audio_codec;
  param->stream_bit_rate = c->stream_bit_rate;
  return 1;
}

int32_t KVNET_GetBitStreamInfo(KVNET_HANDLE handle, int32_t* received_kbps, int32_t* decoded_rate) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  if (received_kbps) *received_kbps = c->received_kbps.load();
  if (decoded_rate) *decoded_rate = c->decoded_rate.load();
  return 1;
}

uint32_t KVNET_GetDecodedPictures(KVNET_HANDLE handle) {
  const ClientRecord* c = ClientFromHandle(handle);
  return c ? c->pictures_decoded.load() : 0;
}

int32_t KVNET_GetReceiveLoss(KVNET_HANDLE handle, KVNET_RECEIVE_LOSS* loss) {
  const ClientRecord* c = ClientFromHandle(handle);
  if (!c || !loss) return 0;
  const ReceiveLossCounters& r = c->receive_loss;
  loss->packets_received = r.received;
  loss->packets_lost = r.lost;
  loss->packets_late = r.late;
  loss->packets_too_late = r.too_late;
  loss->packets_duplicate = r.duplicates;
  loss->packets_foreign = r.foreign;
  loss->pictures_dropped = r.pictures_dropped;
  return 1;
}

int32_t KVNET_ClientStartView(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  c->host.view_enabled = 1;
  // A live display sleeps while the view is off and its conduit drops what arrives. After the flag,
  // so that the display cannot miss the change; the pictures from now on are kept for it.
  if (c->video_conduit_ref) {
    c->video_conduit_ref->SetDiscard(false);
    c->video_conduit_ref->WakeReader();
  }
  return 1;
}

int32_t KVNET_ClientStopView(KVNET_HANDLE handle) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  // The display thread marks itself busy before it looks at view_enabled (both ordered), so once this
  // loop sees it idle, no picture is drawn until the view is enabled again.
  c->host.view_enabled.store_ordered(0);
  while (c->display_busy.load_ordered() != 0) Sleep(10);
  return 1;
}

KVNET_HANDLE KVNET_SetRestoreFrame(KVNET_HANDLE handle, int32_t value) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return nullptr;
  c->restore_frame = value;
  return handle;
}

KVNET_HANDLE KVNET_SetVertBlank(KVNET_HANDLE handle, int32_t value) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return nullptr;
  c->vert_blank = value;
  return handle;
}

}  // extern "C"
