// Creating and stopping clients: the live client of a camera (KVNET_ClientStart / KVNET_ClientStop)
// and the file client of a recording (KVNET_OpenFile / KVNET_CloseFile).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/sdk_state.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/audio/sound.h"
#include "sdk/audio/talk.h"
#include "sdk/core/conduit.h"
#include "sdk/record/file_source.h"
#include "sdk/net/camera_url.h"
#include "sdk/onvif/onvif_session.h"
#include "sdk/record/recorder.h"
#include "sdk/stream/rtsp_client.h"
#include "sdk/stream/rtsp_source.h"
#include "sdk/video/display.h"

// The record's owned parts are of every floor; only here are all their types complete.
// The handle given to the host is the record's own address, from construction on.
ClientRecord::ClientRecord() : handle_value(this) {}

ClientRecord::~ClientRecord() {
  // The destruction order of the owned parts.
  source.reset();
  sound.reset();
  video_conduit.reset();
  audio_conduit.reset();
  talk.reset();
  recorder.reset();
}

namespace {

constexpr int32_t kVideoConduitBytes = 0x400000;
constexpr int32_t kLiveAudioConduitBytes = 0x20000;
constexpr int32_t kFileAudioConduitBytes = 2048;

// Conduits, source and audio player; the source is opened last. false when any step fails.
bool BuildPipeline(ClientRecord* c) {
  c->video_conduit.reset(new (std::nothrow) CBufferConduit());
  if (!c->video_conduit || !c->video_conduit->Create(kVideoConduitBytes, kNoFlowControl, 8192, kFramedConduit))
    return false;
  c->audio_conduit.reset(new (std::nothrow) CBufferConduit());
  const int32_t audio_bytes = c->is_file_source ? kFileAudioConduitBytes : kLiveAudioConduitBytes;
  if (!c->audio_conduit || !c->audio_conduit->Create(audio_bytes, kNoFlowControl, 8192, kByteConduit)) return false;
  c->video_conduit_ref = c->video_conduit.get();
  c->audio_conduit_ref = c->audio_conduit.get();

  const bool own_recordings = (Sdk().file_options.load() & KVNET_FILE_PLAY_OWN_RECORDINGS) != 0;
  if (c->is_file_source)
    c->source.reset(new (std::nothrow) CAVSource_File(c->file_path, MakeDisplay, own_recordings));
  else if (c->host.source_kind == 1 && IsOnvifUrl(c->host.server_address))
    c->source.reset(new (std::nothrow) CAVSource_RTSP_TCP(
        MakeDisplay, [](ClientRecord* client) -> ILiveSession* { return new (std::nothrow) OnvifSession(client); }));
  else if (c->host.source_kind == 1 && IsCameraUrl(c->host.server_address))
    c->source.reset(new (std::nothrow) CAVSource_RTSP_TCP(
        MakeDisplay, [](ClientRecord* client) -> ILiveSession* { return new (std::nothrow) RtspClientSession(client); }));
  else if (c->host.source_kind == 1)
    c->source.reset(new (std::nothrow) CAVSource_RTSP_TCP(MakeDisplay));
  else
    return false;
  if (!c->source) return false;
  c->recorder.reset(new (std::nothrow) CRecorder(c));
  if (!c->recorder) return false;
  c->source->client = c;
  c->source->recorder = c->recorder.get();
  c->source->video_conduit = c->video_conduit_ref;
  c->source->audio_conduit = c->audio_conduit_ref;

  c->sound.reset(new (std::nothrow) CAVSound());
  if (!c->sound) return false;
  c->sound->client = c;
  c->sound->conduit = c->audio_conduit_ref;
  if (!c->sound->AllocateBuffers()) return false;
  return c->source->Open() == 1;
}

// A URL address names its camera in log lines by host and RTSP port, without its login; the
// host_name/address_port pair of the native dialect has no meaning for it otherwise.
void NameUrlCamera(ClientRecord* c) {
  const bool onvif = IsOnvifUrl(c->host.server_address);
  if (!onvif && !IsCameraUrl(c->host.server_address)) return;
  char address[sizeof c->host.server_address + 1] = {};
  memcpy(address, c->host.server_address, sizeof c->host.server_address);
  CameraUrl url;
  const char* error = nullptr;
  if (!(onvif ? ParseOnvifUrl(address, &url, &error) : ParseCameraUrl(address, &url, &error))) url.host = "(bad URL)";
  snprintf(c->host_name, sizeof c->host_name, "%s", url.host.c_str());
  c->address_port = url.port;
}

// The audio player's thread, then the source's; the handle, or null (and the client destroyed) when
// either does not start. The handle owns the client from here on, until KVNET_ClientStop.
KVNET_HANDLE StartThreads(std::unique_ptr<ClientRecord> c) {
  if (c->sound->Start() != 0) return nullptr;
  if (c->source->Start() != 0) {
    c->sound->Stop();
    return nullptr;
  }
  return c.release()->handle_value;
}

void StopClient(ClientRecord* c) {
  if (c->talk) c->talk->Stop();  // the object itself stays until the client is destroyed
  if (c->audio_conduit) c->audio_conduit->Abort();
  if (c->video_conduit) c->video_conduit->Abort();
  if (c->source) {
    c->source->Stop();
    c->source->Close();
  }
  if (c->sound) {
    c->sound->Stop();
    c->sound->FreeBuffers();
  }
  c->picture_tap.Cancel(c->handle_value);  // the decoder has ended: a waiting request is not served
}

}  // namespace

extern "C" {

KVNET_HANDLE KVNET_ClientStart(const KVNET_HOST_PARAM* param) {
  if (!param) return nullptr;
  return Guard<KVNET_HANDLE>(nullptr, [&]() -> KVNET_HANDLE {
    std::unique_ptr<ClientRecord> c(new (std::nothrow) ClientRecord());
    if (!c) return nullptr;
    c->host.CopyFrom(*param);
    c->client_state = KVNET_LINK_CONNECTING;
    c->md_display_mode = 2;
    c->video_width = 720;
    c->video_height = 576;
    c->frame_rate = 25;
    c->stream_bit_rate = 512;
    c->audio_play = 0;
    c->vert_blank = 0;
    c->SplitServerAddress();
    c->http_port = uint16_t(c->host.http_port_param);
    NameUrlCamera(c.get());
    return BuildPipeline(c.get()) ? StartThreads(std::move(c)) : nullptr;
  });
}

int32_t KVNET_ClientStop(KVNET_HANDLE handle) {
  const std::unique_ptr<ClientRecord> c(ClientFromHandle(handle));
  if (!c) return 0;
  GuardVoid([&] { StopClient(c.get()); });
  return 1;
}

KVNET_HANDLE KVNET_OpenFile(const char* path, KVNET_HWND video_window, int32_t start_paused) {
  // The source keeps at most 255 characters of the path: a longer one is refused, never cut short
  // into the name of another file.
  if (!path || !*path || strnlen(path, 256) > 255) {
    LogClient(LogLevel::kWarning, nullptr, "open file", !path || !*path ? "no path given" : "the path is longer than 255 bytes");
    return nullptr;
  }
  return Guard<KVNET_HANDLE>(nullptr, [&]() -> KVNET_HANDLE {
    std::unique_ptr<ClientRecord> c(new (std::nothrow) ClientRecord());
    if (!c) return nullptr;
    strcpy(c->file_path, path);
    c->is_file_source = 1;
    c->host.view_enabled = 1;
    c->host.enhance_mode = 1;
    c->host.video_window = video_window;
    c->md_display_mode = 2;
    c->audio_play = 1;
    c->audio_end_flag = 0;
    c->video_width = 1600;
    c->video_height = 1200;
    c->frame_rate = 30;
    c->stream_bit_rate = 2048;
    c->vert_blank = 10;
    if (!BuildPipeline(c.get())) {
      if (access(path, R_OK) != 0) {
        char text[128];
        LogClient(LogLevel::kWarning, c.get(), "open", "%s", ErrnoText(errno, text, sizeof text));
      } else {
        LogClient(LogLevel::kWarning, c.get(), "open", "not a recording the SDK plays (an alarm recording, a tagged AVI, or one of its own AVI recordings with KVNET_FILE_PLAY_OWN_RECORDINGS)");
      }
      return nullptr;
    }
    if (start_paused) c->replay_state = 1;  // before the threads run
    return StartThreads(std::move(c));
  });
}

int32_t KVNET_CloseFile(KVNET_HANDLE handle) { return KVNET_ClientStop(handle); }

}  // extern "C"
