#include "sdk/video/display.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>
#include <new>

#include "platform/sync/event.h"
#include "platform/tick/tick.h"
#include "sdk/core/big_buffer.h"
#include "sdk/core/client_record.h"
#include "sdk/core/sdk_state.h"
#include "sdk/core/conduit.h"
#include "sdk/core/folder.h"
#include "sdk/video/h264_decoder_lib.h"
#include "sdk/video/renderer.h"
#include "sdk/core/pacing.h"
#include "sdk/video/snapshot_encoder.h"
#include "vendor/mjpeg/hi_mjpeg_dec.h"

namespace {
constexpr int32_t kMjpegBuffer = 4194304;
constexpr int32_t kH264Buffer = 1048576;
constexpr uint8_t kPayloadMjpeg = 26;
constexpr uint8_t kPayloadAvc = 96;

bool BeginsWithSps(const uint8_t* frame, int32_t length) { return length > 4 && (frame[4] & 0x1F) == 7; }

// Busy first, then the view: KVNET_ClientStopView clears the view, then waits while busy, so a picture
// is either drawn before it returns or not at all. false (and not busy) when the view is off.
bool BeginDrawing(ClientRecord& c) {
  c.display_busy.store_ordered(1);
  if (c.host.view_enabled.load_ordered() == 1) return true;
  c.display_busy = 0;
  return false;
}
}  // namespace

// The display's pacing clock. A picture may be due seconds ahead (a recording of 1 picture a second
// at a sixteenth of its speed shows each for 16 s), so the wait for it is cut short: at once when the
// display is asked to stop, within one poll when its stop flag is set directly, and for a file client
// when the host changes the replay speed, so that the next picture begins a run at the new speed.
// An uncut wait lasts exactly as long as a plain sleep: the pacing does not change.
class DisplayPacingClock : public PacingClock {
 public:
  static constexpr uint32_t kPollMs = 100;

  DisplayPacingClock(const Polled<int32_t>& stop, Event& stopped) : stop_(stop), stopped_(stopped) {}
  void Bind(const ClientRecord* client) { client_ = client; }
  void set_speed(int32_t speed) { speed_ = speed; }

  uint32_t NowMs() override { return timeGetTime(); }
  void SleepMs(uint32_t ms) override {
    const uint32_t start = timeGetTime();
    for (;;) {
      const uint32_t waited = timeGetTime() - start;
      if (waited >= ms) return;
      if (stopped_.Wait(std::min(ms - waited, kPollMs)) || stop_ != 0) return;
      if (client_ && client_->is_file_source && client_->replay_speed != speed_) return;
    }
  }

 private:
  const Polled<int32_t>& stop_;
  Event& stopped_;
  const ClientRecord* client_ = nullptr;  // not owned
  int32_t speed_ = 0;                     // the speed of the Pace that waits
};

struct CAVDisplay::Impl {
  explicit Impl(const Polled<int32_t>& stop) : pacing_clock(stop, stopped) {}

  // Pace on this display's clock.
  void PaceAt(int32_t speed) {
    pacing_clock.set_speed(speed);
    Pace(client, speed, pacing_clock);
  }

  CBufferConduit* conduit = nullptr;  // not owned
  ClientRecord* client = nullptr;     // not owned
  Event stopped{true, false};         // set by RequestStop, cleared by SetupDecoder
  DisplayPacingClock pacing_clock;
  HI_MJPEG_DEC_HANDLE mjpeg = nullptr;
  BigBuffer frame;
  int32_t frame_size = 0;
  int32_t kind = 0;
  H264Decoder h264;
  CRenderer renderer;

  bool CreateMjpeg() {
    HI_MJPEG_DEC_ATTR attr{};
    attr.max_width = uint32_t(client->video_width.load());
    attr.max_height = uint32_t(client->video_height.load());
    JMutexLock g(Sdk().mjpeg_decoder_lock);
    mjpeg = HiMJPEGDecCreate(&attr);
    return mjpeg != nullptr;
  }
  void DestroyMjpeg() {
    if (!mjpeg) return;
    JMutexLock g(Sdk().mjpeg_decoder_lock);
    HiMJPEGDecDestroy(mjpeg);
    mjpeg = nullptr;
  }
};

CAVDisplay::CAVDisplay() : impl_(new Impl(stop)) { capture_lock_.Init(); }

CAVDisplay::~CAVDisplay() {
  Wait();
  ReleaseDecoder();
  delete impl_;
}

std::unique_ptr<IDisplay> MakeDisplay(ClientRecord* client) {
  std::unique_ptr<CAVDisplay> d(new (std::nothrow) CAVDisplay());
  if (d) d->BindClient(client);
  return d;
}

void CAVDisplay::BindClient(ClientRecord* client) {
  impl_->client = client;
  impl_->pacing_clock.Bind(client);
  impl_->conduit = client->video_conduit_ref;
  KVNET_DRAW_CALLBACK cb = Sdk().draw_callback.load();
  impl_->renderer.Bind(client, cb);
}

CRenderer& CAVDisplay::renderer() { return impl_->renderer; }

void CAVDisplay::RequestStop() {
  stop = 1;
  impl_->stopped.Set();  // after the flag: a wait that begins later still passes (manual reset)
}

bool CAVDisplay::SetupDecoder() {
  ReleaseDecoder();
  stop = 0;
  impl_->stopped.Reset();
  Impl& d = *impl_;
  d.kind = d.client->video_payload;
  if (d.kind == kPayloadMjpeg) {
    d.frame = BigBuffer(kMjpegBuffer);
    d.frame_size = d.frame ? kMjpegBuffer : 0;
    return d.frame && d.CreateMjpeg();
  }
  if (d.kind == kPayloadAvc || d.kind == kPayloadH265) {
    d.frame = BigBuffer(kH264Buffer);
    d.frame_size = d.frame ? kH264Buffer : 0;
    return d.frame && d.h264.Open(d.kind == kPayloadH265);
  }
  return false;
}

void CAVDisplay::ReleaseDecoder() {
  Impl& d = *impl_;
  d.frame.reset();
  d.frame_size = 0;
  d.DestroyMjpeg();
  d.h264.Close();
}

void* CAVDisplay::Thread() {
  ThreadStarted();
  if (impl_->kind == kPayloadMjpeg)
    RunMjpeg();
  else if ((impl_->kind == kPayloadAvc || impl_->kind == kPayloadH265) && impl_->h264.IsOpen())
    RunH264();
  return nullptr;
}

void CAVDisplay::RunMjpeg() {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  InitPacing(&c, c.frame_rate - 1);
  while (stop == 0) {
    MediaFrameHeader h{};
    int32_t left = 0;
    const int32_t n = d.conduit->ReadFrame(d.frame.get(), d.frame_size, &left, &h, 60);
    if (n == 0) {
      Sleep(10);
      continue;
    }
    const int32_t speed = c.is_file_source ? c.replay_speed.load() : (left > 1 ? 1 : 0);
    if (c.host.view_enabled != 1) {
      d.DestroyMjpeg();
      c.display_busy = 0;
      continue;
    }
    if (!d.mjpeg && !d.CreateMjpeg()) continue;
    HI_MJPEG_PICTURE pic{};
    if (HiMJPEGDecFrame(d.mjpeg, d.frame.get(), uint32_t(n), 0, 0, &pic, 0) != 0) continue;
    if (BeginDrawing(c)) {
      c.decoded_width = int32_t(pic.width);
      c.decoded_height = int32_t(pic.height);
      d.renderer.Draw(c.host.video_window, pic.y, pic.u, pic.v, int32_t(pic.luma_stride),
                      int32_t(pic.chroma_stride), int32_t(pic.width), int32_t(pic.height));
    }
    c.display_busy = 0;
    ServeCapture(d.frame.get(), n, nullptr);
    d.PaceAt(speed);
    if (c.is_file_source) ReplayHandling(h, d.frame.get(), n, nullptr);
  }
}

void CAVDisplay::RunH264() {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  if (c.frame_rate < 1 || c.frame_rate > 30) c.frame_rate = 30;
  InitPacing(&c, c.frame_rate - 1);
  bool resync = false, pace_reset = true;
  int32_t decoded = 0, frames_left = 0, low_mark = 2;
  uint32_t window_start = GetTickCount();
  int32_t current_stream = c.host.stream_play_mode;
  while (stop == 0) {
    if (c.restore_frame != 0) {
      c.decoder_backlog = d.conduit->GetFrameCount();
      if (c.decoder_backlog > c.restore_frame || c.decoder_backlog >= low_mark) {
        pace_reset = true;
        low_mark = 2;
      } else {
        low_mark = c.restore_frame;
        pace_reset = true;
        Sleep(10);
        continue;
      }
    } else {
      pace_reset = frames_left > 1;
    }
    MediaFrameHeader h{};
    const int32_t n = d.conduit->ReadFrame(d.frame.get(), d.frame_size, &frames_left, &h, 60);
    if (n == 0) {
      Sleep(20);
      continue;
    }
    const uint8_t* frame = d.frame.get();
    if (c.host.profile_number == 2) {
      const int32_t chosen = c.host.stream_play_mode;
      if (chosen == current_stream) {
        if (h.stream_index != current_stream) continue;
      } else if (h.stream_index == chosen) {
        if (!BeginsWithSps(frame, n)) continue;
        current_stream = chosen;  // the host switched: the new stream starts at a parameter set
      } else if (h.stream_index != current_stream) {
        continue;
      }
    }
    if (resync) {
      if (!BeginsWithSps(frame, n)) continue;
      d.h264.Flush();
    }
    if (c.host.view_enabled != 1) {
      resync = true;
      c.display_busy = 0;
      continue;
    }
    if (resync) {
      pace_reset = true;
      resync = false;
    }
    H264Picture pic;
    if (!d.h264.Decode(frame, n, &pic)) continue;
    ++decoded;
    const uint32_t now = GetTickCount();
    if (now - window_start >= 4000) {
      c.decoded_rate.exchange(decoded * 100 / 4);
      decoded = 0;
      window_start = now;
    }
    c.decoded_width = pic.width;
    c.decoded_height = pic.height;
    if (!c.is_file_source) {
      if (pace_reset) {
        pace_reset = false;
        RestartPacing(&c);
      } else {
        d.PaceAt(0);
      }
    }
    if (BeginDrawing(c)) {
      if (c.host.video_window != 0)
        d.renderer.Draw(c.host.video_window, pic.y, pic.u, pic.v, pic.luma_stride, pic.chroma_stride, pic.width,
                        pic.height);
      c.display_busy = 0;
    }
    ServeCapture(nullptr, 0, &pic);
    if (c.is_file_source) {
      ReplayHandling(h, nullptr, 0, &pic);
      d.PaceAt(c.replay_speed);
    }
  }
}

void CAVDisplay::ReplayHandling(const MediaFrameHeader& h, const uint8_t* jpeg, int32_t jpeg_length,
                                const H264Picture* picture) {
  ClientRecord& c = *impl_->client;
  c.replay_current_s = (uint32_t(h.time_ms) - c.replay_base_time) / 1000u;
  bool waited = false;
  while (c.replay_state == 1 && stop == 0) {
    waited = true;
    if (c.seek_while_paused) {
      c.seek_while_paused = 0;
      for (int i = 0; i < 10 && c.seek_pending; ++i) Sleep(100);
      break;  // the pictures after the seek are shown
    }
    ServeCapture(jpeg, jpeg_length, picture);
    Sleep(100);
  }
  while (c.replay_state == 2 && stop == 0) {
    waited = true;
    ServeCapture(jpeg, jpeg_length, picture);
    Sleep(100);
    if (c.step_pending) {
      c.step_pending = 0;
      break;
    }
  }
  if (waited) RestartPacing(&c);
}

int32_t CAVDisplay::RequestCapture(const char* path) {
  if (!path || !*path || strlen(path) > sizeof(impl_->client->capture_path) - 1) return 0;
  // A path that names a folder can never take the picture: refused now rather than dropped later.
  const char last = path[strlen(path) - 1];
  struct stat entry {};
  if (last == '/' || last == '\\' || (stat(path, &entry) == 0 && S_ISDIR(entry.st_mode))) return 0;
  if (!EnsureFolderOfPath(path)) return 0;
  JMutexLock g(capture_lock_);
  memcpy(impl_->client->capture_path, path, strlen(path) + 1);
  capture_requested_ = 1;
  return 1;
}

void CAVDisplay::ServeCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) {
  if (capture_requested_ == 0) return;
  JMutexLock g(capture_lock_);
  capture_requested_ = 0;
  FILE* f = fopen(impl_->client->capture_path, "wb");
  if (!f) return;  // the request is gone
  bool written = false;
  if (jpeg) {
    written = fwrite(jpeg, 1, size_t(jpeg_length), f) == size_t(jpeg_length);
  } else if (picture) {
    std::vector<uint8_t> out;
    if (const size_t n = EncodeJpeg(*picture, &out)) written = fwrite(out.data(), 1, n, f) == n;
  }
  // A snapshot that did not reach the disk whole (disk full, device gone) is removed rather than
  // left as a cut JPEG file that reads as a picture.
  if (fclose(f) != 0 || !written) remove(impl_->client->capture_path);
}
