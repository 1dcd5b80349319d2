#include "sdk/video/display.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "sdk/core/log.h"
#include "sdk/core/notify.h"
#include "sdk/video/h264_decoder_lib.h"
#include "sdk/video/picture_out.h"
#include "sdk/video/renderer.h"
#include "sdk/core/pacing.h"
#include "sdk/video/snapshot_encoder.h"
#include "vendor/mjpeg/hi_mjpeg_dec.h"

namespace {
constexpr int32_t kMjpegBuffer = 4194304;
constexpr int32_t kH264Buffer = 1048576;
constexpr uint32_t kDecodedRateWindowMs = 4000;  // the decoded rate is counted over this window

// Snapshot request ids: unique in the process, so that a host with several clients (or one that
// starts a new client) never takes one request's event for another's; 1 .. 2^28 - 1, then again.
int32_t NextCaptureId() {
  static std::atomic<uint32_t> last{0};
  uint32_t id = 0;
  do {
    id = (last.fetch_add(1, std::memory_order_relaxed) + 1) & 0x0FFFFFFFu;
  } while (id == 0);
  return int32_t(id);
}

bool BeginsWithSps(const uint8_t* frame, int32_t length) { return length > 4 && (frame[4] & 0x1F) == 7; }

// Busy first, then the view: KVNET_ClientStopView clears the view, then waits while busy, so a picture
// is either drawn before it returns or not at all. false (and not busy) when the view is off.
bool BeginDrawing(ClientRecord& c) {
  c.display_busy.store_ordered(1);
  if (c.host.view_enabled.load_ordered() == 1) return true;
  c.display_busy = 0;
  return false;
}

// A client decodes while its view is on or while the host wants its pictures (a picture callback, a
// waiting picture request); else it decodes nothing.
bool Decodes(const ClientRecord& c) { return c.host.view_enabled == 1 || c.picture_tap.Wanted(); }

H264Picture PictureOf(const HI_MJPEG_PICTURE& pic) {
  H264Picture p;
  p.y = pic.y;
  p.u = pic.u;
  p.v = pic.v;
  p.luma_stride = int32_t(pic.luma_stride);
  p.chroma_stride = int32_t(pic.chroma_stride);
  p.width = int32_t(pic.width);
  p.height = int32_t(pic.height);
  return p;
}
}  // namespace

// The display's pacing clock. A picture may be due seconds ahead (a recording of 1 picture a second
// at a sixteenth of its speed shows each for 16 s), so the wait for it is cut short: at once when the
// display is asked to stop, within one poll when its stop flag is set directly, and for a file client
// when the host changes the replay speed (so that the next picture begins a run at the new speed) or
// pauses or steps (so that the pause holds the picture shown). The replay exports wake the wait at
// once (WakePacing); the poll catches a field set directly.
// An uncut wait lasts exactly as long as a plain sleep: the pacing does not change.
class DisplayPacingClock : public PacingClock {
 public:
  static constexpr uint32_t kPollMs = 100;

  DisplayPacingClock(const Polled<int32_t>& stop, Event& stopped, Event& replay_changed)
      : stop_(stop), stopped_(stopped), replay_changed_(replay_changed) {}
  void Bind(const ClientRecord* client) { client_ = client; }
  void set_speed(int32_t speed) { speed_ = speed; }

  uint32_t NowMs() override { return timeGetTime(); }
  void SleepMs(uint32_t ms) override {
    const uint32_t start = timeGetTime();
    Event* const events[] = {&stopped_, &replay_changed_};
    for (;;) {
      if (stop_ != 0 || ReplayChanged()) return;
      const uint32_t waited = timeGetTime() - start;
      if (waited >= ms) return;
      if (WaitForAny(events, 2, std::min(ms - waited, kPollMs)) == 0) return;
    }
  }

 private:
  bool ReplayChanged() const {
    return client_ && client_->is_file_source && (client_->replay_speed != speed_ || client_->replay_state != 0);
  }

  const Polled<int32_t>& stop_;
  Event& stopped_;
  Event& replay_changed_;  // auto reset
  const ClientRecord* client_ = nullptr;  // not owned
  int32_t speed_ = 0;                     // the speed of the Pace that waits
};

struct CAVDisplay::Impl {
  explicit Impl(const Polled<int32_t>& stop) : pacing_clock(stop, stopped, replay_changed) {}

  // Pace on this display's clock.
  void PaceAt(int32_t speed) {
    pacing_clock.set_speed(speed);
    Pace(client, speed, pacing_clock);
  }

  CBufferConduit* conduit = nullptr;  // not owned
  ClientRecord* client = nullptr;     // not owned
  Event stopped{true, false};         // set by RequestStop, cleared by SetupDecoder
  DisplayPacingClock pacing_clock;
  struct MjpegDestroy {
    void operator()(HI_MJPEG_DEC_HANDLE decoder) const {
      JMutexLock g(Sdk().mjpeg_decoder_lock);
      HiMJPEGDecDestroy(decoder);
    }
  };
  std::unique_ptr<HiMJPEGDecoder, MjpegDestroy> mjpeg;
  BigBuffer frame;
  int32_t frame_size = 0;
  int32_t kind = 0;
  int32_t decoded = 0;             // display thread: pictures decoded in the current rate window
  uint32_t rate_window_start = 0;  // display thread
  Event replay_changed{false, false};  // WakePacing: a host changed the replay state or speed
  H264Decoder h264;
  // A live client set up with its view off opens the decoder when the view first comes on: a host
  // that only records never loads libavcodec and its hundred libraries (their loading alone costs
  // about 20 ms of CPU). Display thread once set up.
  bool h264_deferred = false;
  bool h264_failed = false;  // the deferred opening failed: this connection shows no picture
  CRenderer renderer;

  bool CreateMjpeg() {
    HI_MJPEG_DEC_ATTR attr{};
    attr.max_width = uint32_t(client->video_width.load());
    attr.max_height = uint32_t(client->video_height.load());
    JMutexLock g(Sdk().mjpeg_decoder_lock);
    mjpeg.reset(HiMJPEGDecCreate(&attr));
    return mjpeg != nullptr;
  }
  void DestroyMjpeg() { mjpeg.reset(); }
};

CAVDisplay::CAVDisplay() : impl_(std::make_unique<Impl>(stop)) { capture_lock_.Init(); }

CAVDisplay::~CAVDisplay() {
  Wait();
  ReleaseDecoder();
  EndedCapture cancelled;
  {
    JMutexLock g(capture_lock_);
    cancelled = TakePending();
  }
  NotifyCaptureEnd(cancelled, KVNET_CAPTURE_CANCELLED);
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

void CAVDisplay::WakePacing() { impl_->replay_changed.Set(); }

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
  if (d.kind == KVNET_VIDEO_JPEG) {
    d.frame = BigBuffer(kMjpegBuffer);
    d.frame_size = d.frame ? kMjpegBuffer : 0;
    if (!d.frame) {
      LogClient(LogLevel::kError, d.client, "JPEG decoder", "out of memory for the picture buffer");
      return false;
    }
    if (!d.CreateMjpeg()) {
      LogClient(LogLevel::kError, d.client, "JPEG decoder", "the decoder refuses pictures of %dx%d",
                int(d.client->video_width.load()), int(d.client->video_height.load()));
      return false;
    }
    return true;
  }
  if (d.kind == KVNET_VIDEO_H264 || d.kind == KVNET_VIDEO_H265) {
    d.frame = BigBuffer(kH264Buffer);
    d.frame_size = d.frame ? kH264Buffer : 0;
    if (!d.frame) {
      LogClient(LogLevel::kError, d.client, "H.264 decoder", "out of memory for the picture buffer");
      return false;
    }
    d.h264_failed = false;
    d.h264_deferred = !d.client->is_file_source && d.client->host.view_enabled != 1;
    return d.h264_deferred || d.h264.Open(d.client, d.kind == KVNET_VIDEO_H265);
  }
  LogClient(LogLevel::kError, d.client, "decoder", "the stream's video codec code %d is neither JPEG nor H.264",
            int(d.kind));
  return false;
}

void CAVDisplay::ReleaseDecoder() {
  Impl& d = *impl_;
  d.frame.reset();
  d.frame_size = 0;
  d.DestroyMjpeg();
  d.h264.Close();
  d.h264_deferred = false;
}

void* CAVDisplay::Thread() {
  ThreadStarted();
  if (impl_->kind == KVNET_VIDEO_JPEG)
    RunMjpeg();
  else if ((impl_->kind == KVNET_VIDEO_H264 || impl_->kind == KVNET_VIDEO_H265) &&
           (impl_->h264.IsOpen() || impl_->h264_deferred))
    RunH264();
  return nullptr;
}

// The wait after an empty read: until the conduit's next write or the stop, at most ms. An aborted
// conduit keeps its data signal raised, and a front frame too large for the buffer keeps it raised
// too; either way only the stop (or the time) ends this wait, so the loop never spins.
void CAVDisplay::WaitForData(uint32_t ms, const MediaFrameHeader& refused) {
  Impl& d = *impl_;
  if (d.conduit->IsAborted() || refused.length > d.frame_size)
    d.stopped.Wait(ms);
  else
    d.conduit->WaitForData(ms, &d.stopped);
}

bool CAVDisplay::Decoding() const { return Decodes(*impl_->client) || notified_waits_ == 1; }

// A live client's view is off and the host wants no picture: nothing is decoded, the conduit drops
// what arrives (so that it neither fills nor wakes this thread), and the thread sleeps until the view
// is on again, the host wants pictures or the display stops. KVNET_ClientStartView (a picture
// callback, a picture request) ends the discarding and wakes it through the conduit; the poll bound
// keeps a view or a stop set directly in the record noticed as within a pacing wait. A snapshot asked
// for meanwhile stays pending until a picture is shown, unless the host asked for its completion event:
// then it wakes the thread, which decodes from the next key frame until the snapshot is served. False
// when the client decodes (nothing was done).
bool CAVDisplay::SleepWhileViewOff() {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  if (c.is_file_source || Decoding()) return false;
  c.display_busy = 0;
  d.conduit->SetDiscard(true);  // empties the ring and lowers the data signal
  while (stop == 0 && !Decoding()) {
    if (d.conduit->IsAborted())
      d.stopped.Wait(DisplayPacingClock::kPollMs);
    else
      d.conduit->WaitForData(DisplayPacingClock::kPollMs, &d.stopped);
  }
  d.conduit->SetDiscard(false);
  return true;
}

bool CAVDisplay::NewestOnly() const {
  const ClientRecord& c = *impl_->client;
  return !c.is_file_source && c.live_latency == 1;
}

void CAVDisplay::CountDecoded() {
  Impl& d = *impl_;
  ++d.decoded;
  d.client->pictures_decoded.fetch_add(1);
  const uint32_t now = GetTickCount();
  if (now - d.rate_window_start >= kDecodedRateWindowMs) {
    d.client->decoded_rate.exchange(d.decoded * 100 / int32_t(kDecodedRateWindowMs / 1000));
    d.decoded = 0;
    d.rate_window_start = now;
  }
}

void CAVDisplay::RunMjpeg() {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  InitPacing(&c, c.frame_rate - 1);
  d.decoded = 0;
  d.rate_window_start = GetTickCount();
  while (stop == 0) {
    if (SleepWhileViewOff()) {
      d.DestroyMjpeg();
      continue;
    }
    MediaFrameHeader h{};
    int32_t left = 0;
    const int32_t n = d.conduit->ReadFrame(d.frame.get(), d.frame_size, &left, &h, 60);
    if (n == 0) {
      WaitForData(10, h);
      continue;
    }
    const int32_t speed = c.is_file_source ? c.replay_speed.load() : (left > 1 ? 1 : 0);
    if (!Decoding()) {
      d.DestroyMjpeg();
      c.display_busy = 0;
      continue;
    }
    // A JPEG picture stands alone: with a newer one queued, the older is not even decoded.
    if (NewestOnly() && left > 0) continue;
    if (!d.mjpeg && !d.CreateMjpeg()) continue;
    HI_MJPEG_PICTURE pic{};
    if (HiMJPEGDecFrame(d.mjpeg.get(), d.frame.get(), uint32_t(n), 0, 0, &pic, 0) != 0) continue;
    CountDecoded();
    ServeHostPicture(&c, PictureOf(pic), h);
    const bool drawn = BeginDrawing(c);
    Served served;
    if (drawn) {
      c.decoded_width = int32_t(pic.width);
      c.decoded_height = int32_t(pic.height);
      d.renderer.Draw(c.host.video_window, pic.y, pic.u, pic.v, int32_t(pic.luma_stride),
                      int32_t(pic.chroma_stride), int32_t(pic.width), int32_t(pic.height));
      served = TakeCapture(d.frame.get(), n, nullptr);
    }
    c.display_busy = 0;
    NotifyCaptureEnd(served.ended, served.result);
    if (!drawn) ServeUndrawn(d.frame.get(), n, nullptr);
    if (!NewestOnly()) d.PaceAt(speed);
    if (c.is_file_source) ReplayHandling(h, d.frame.get(), n, nullptr);
  }
}

// The jitter buffer of restore_frame: once the queue ran below two pictures, decoding waits until
// restore_frame pictures are queued again. False while it waits (after a short wait).
bool CAVDisplay::BacklogReady(H264Run& run) {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  if (c.restore_frame == 0) {
    run.pace_reset = run.frames_left > 1;
    return true;
  }
  c.decoder_backlog = d.conduit->GetFrameCount();
  run.pace_reset = true;
  if (c.decoder_backlog > c.restore_frame || c.decoder_backlog >= run.low_mark) {
    run.low_mark = 2;
    return true;
  }
  run.low_mark = c.restore_frame;
  d.stopped.Wait(10);  // pictures are queued, so the data signal is up: only time or the stop ends this
  return false;
}

// With profile 2 both streams arrive and the host chooses one (stream_play_mode); a switch takes
// effect at the chosen stream's next parameter set. True when the picture belongs to the stream shown.
bool CAVDisplay::OnChosenStream(H264Run& run, const MediaFrameHeader& h, const uint8_t* frame, int32_t n) {
  ClientRecord& c = *impl_->client;
  if (c.host.profile_number != 2) return true;
  const int32_t chosen = c.host.stream_play_mode;
  if (chosen == run.current_stream) return h.stream_index == run.current_stream;
  if (h.stream_index == chosen) {
    if (!BeginsWithSps(frame, n)) return false;
    run.current_stream = chosen;  // the host switched: the new stream starts at a parameter set
    return true;
  }
  return h.stream_index == run.current_stream;
}

// A decoder that starts over (a new connection, the view back on) is fed nothing before a picture
// that begins with a sequence parameter set: what comes before refers to parameter sets it has not
// seen. True when the picture may be decoded.
bool CAVDisplay::ResyncAtParameterSet(H264Run& run, const uint8_t* frame, int32_t n) {
  if (!run.resync) return true;
  if (!BeginsWithSps(frame, n)) return false;
  impl_->h264.Flush();
  return true;
}

// With profile 2 both streams share the conduit: only a picture of the stream shown counts as newer.
bool CAVDisplay::NewerQueued(const H264Run& run, const MediaFrameHeader& h) {
  if (run.frames_left == 0) return false;
  if (impl_->client->host.profile_number != 2) return true;
  return impl_->conduit->GetFrameCount(h.stream_index) > 0;
}

// A live picture waits for its due time (frame rate − 1, the clock restarted whenever more than one
// picture was queued), or in the newest-only mode not at all.
void CAVDisplay::PaceLive(H264Run& run) {
  if (NewestOnly()) return;
  if (run.pace_reset) {
    run.pace_reset = false;
    RestartPacing(impl_->client);
  } else {
    impl_->PaceAt(0);
  }
}

bool CAVDisplay::Present(const H264Picture& pic) {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  if (!BeginDrawing(c)) return false;
  if (c.host.video_window != 0)
    d.renderer.Draw(c.host.video_window, pic.y, pic.u, pic.v, pic.luma_stride, pic.chroma_stride, pic.width,
                    pic.height);
  const Served served = TakeCapture(nullptr, 0, &pic);
  c.display_busy = 0;
  NotifyCaptureEnd(served.ended, served.result);
  return true;
}

void CAVDisplay::RunH264() {
  Impl& d = *impl_;
  ClientRecord& c = *d.client;
  if (c.frame_rate < 1 || c.frame_rate > 30) c.frame_rate = 30;
  InitPacing(&c, c.frame_rate - 1);
  H264Run run;
  run.resync = !c.is_file_source;  // a live stream may begin, or begin again, between parameter sets
  run.current_stream = c.host.stream_play_mode;
  d.decoded = 0;
  d.rate_window_start = GetTickCount();
  while (stop == 0) {
    if (SleepWhileViewOff()) run.resync = true;
    if (!BacklogReady(run)) continue;
    MediaFrameHeader h{};
    const int32_t n = d.conduit->ReadFrame(d.frame.get(), d.frame_size, &run.frames_left, &h, 60);
    if (n == 0) {
      WaitForData(20, h);
      continue;
    }
    const uint8_t* frame = d.frame.get();
    if (!OnChosenStream(run, h, frame, n) || !ResyncAtParameterSet(run, frame, n)) continue;
    if (!Decoding()) {
      run.resync = true;
      c.display_busy = 0;
      continue;
    }
    if (run.resync) {
      run.pace_reset = true;
      run.resync = false;
    }
    if (!d.h264.IsOpen()) {
      // Deferred at set-up (the view was off); a failure has logged why, once.
      if (d.h264_failed) continue;
      d.h264_failed = !d.h264.Open(d.client, d.kind == KVNET_VIDEO_H265);
      if (d.h264_failed) continue;
    }
    H264Picture pic;
    if (!d.h264.Decode(frame, n, &pic)) continue;
    CountDecoded();
    ServeHostPicture(&c, pic, h);
    c.decoded_width = pic.width;
    c.decoded_height = pic.height;
    // Newest only: a picture with a newer one of its stream queued behind it is decoded (the next
    // refers to it) but not shown.
    if (NewestOnly() && NewerQueued(run, h)) continue;
    if (!c.is_file_source) PaceLive(run);
    if (!Present(pic)) ServeUndrawn(nullptr, 0, &pic);
    if (c.is_file_source) {
      const bool held = ReplayHandling(h, nullptr, 0, &pic);
      d.PaceAt(c.replay_speed);
      // A pause that came during the pacing wait holds this picture rather than the next.
      if (!held && c.replay_state == 1) ReplayHandling(h, nullptr, 0, &pic);
    }
  }
}

bool CAVDisplay::ReplayHandling(const MediaFrameHeader& h, const uint8_t* jpeg, int32_t jpeg_length,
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
  return waited;
}

int32_t CAVDisplay::RequestCapture(const char* path) {
  static constexpr char kStep[] = "snapshot";
  const ClientRecord* client = impl_->client;
  if (!path || !*path) {
    LogClient(LogLevel::kWarning, client, kStep, "no path given");
    return 0;
  }
  if (strlen(path) > sizeof(impl_->client->capture_path) - 1) {
    LogClient(LogLevel::kWarning, client, kStep, "the path is longer than %d bytes",
              int(sizeof(impl_->client->capture_path) - 1));
    return 0;
  }
  // A path that names a folder can never take the picture: refused now rather than dropped later.
  const char last = path[strlen(path) - 1];
  struct stat entry {};
  if (last == '/' || last == '\\' || (stat(path, &entry) == 0 && S_ISDIR(entry.st_mode))) {
    LogClient(LogLevel::kWarning, client, kStep, "\"%s\" names a folder, not a file", path);
    return 0;
  }
  if (!EnsureFolderOfPath(path)) {
    char why[400];
    PathFailureText(path, strchr(path, '/') ? errno : 0, why, sizeof why);
    LogClient(LogLevel::kWarning, client, kStep, "%s", why);
    return 0;
  }
  const bool notify = capture_notify_ == 1;
  const int32_t id = NextCaptureId();
  EndedCapture replaced;
  {
    JMutexLock g(capture_lock_);
    replaced = TakePending();
    memcpy(impl_->client->capture_path, path, strlen(path) + 1);
    pending_id_ = id;
    pending_notify_ = notify;
    notified_waits_ = notify ? 1 : 0;
    capture_requested_ = 1;
  }
  NotifyCaptureEnd(replaced, KVNET_CAPTURE_REPLACED);
  // A live display asleep with its view off decodes for this request from now on.
  if (notify && impl_->conduit) {
    impl_->conduit->SetDiscard(false);
    impl_->conduit->WakeReader();
  }
  return notify ? id : 1;
}

int32_t CAVDisplay::CapturePending() {
  JMutexLock g(capture_lock_);
  return pending_id_;
}

CAVDisplay::EndedCapture CAVDisplay::TakePending() {
  const EndedCapture ended{pending_id_, pending_notify_};
  pending_id_ = 0;
  pending_notify_ = false;
  notified_waits_ = 0;
  capture_requested_ = 0;
  return ended;
}

void CAVDisplay::NotifyCaptureEnd(const EndedCapture& ended, int32_t result) {
  if (ended.id == 0 || !ended.notify) return;
  if (result == KVNET_CAPTURE_REPLACED)
    LogClient(LogLevel::kInfo, impl_->client, "snapshot", "request %d not served: a later request replaced it",
              int(ended.id));
  else if (result == KVNET_CAPTURE_CANCELLED)
    LogClient(LogLevel::kInfo, impl_->client, "snapshot", "request %d not served: the client stopped first",
              int(ended.id));
  Notify(impl_->client, KVNET_EVENT_CAPTURE, int32_t((uint32_t(ended.id) << 3) | uint32_t(result)));
}

CAVDisplay::Served CAVDisplay::TakeCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture,
                                           bool notified_only) {
  Served served;
  if (capture_requested_ == 0) return served;
  JMutexLock g(capture_lock_);
  if (capture_requested_ == 0 || (notified_only && !pending_notify_)) return served;
  served.ended = TakePending();
  served.result = WriteCapture(jpeg, jpeg_length, picture) ? KVNET_CAPTURE_WRITTEN : KVNET_CAPTURE_FAILED;
  return served;
}

void CAVDisplay::ServeCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) {
  const Served served = TakeCapture(jpeg, jpeg_length, picture);
  NotifyCaptureEnd(served.ended, served.result);
}

void CAVDisplay::ServeUndrawn(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) {
  const Served served = TakeCapture(jpeg, jpeg_length, picture, !impl_->client->is_file_source);
  NotifyCaptureEnd(served.ended, served.result);
}

bool CAVDisplay::WriteCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) {
  FILE* f = fopen(impl_->client->capture_path, "wb");
  if (!f) {  // the request is gone
    char why[400];
    PathFailureText(impl_->client->capture_path, errno, why, sizeof why);
    LogClient(LogLevel::kWarning, impl_->client, "snapshot", "not written: %s", why);
    return false;
  }
  bool written = false;
  errno = 0;
  if (jpeg) {
    written = fwrite(jpeg, 1, size_t(jpeg_length), f) == size_t(jpeg_length);
  } else if (picture) {
    std::vector<uint8_t> out;
    if (const size_t n = EncodeJpeg(*picture, &out)) written = fwrite(out.data(), 1, n, f) == n;
  }
  // A snapshot that did not reach the disk whole (disk full, device gone) is removed rather than
  // left as a cut JPEG file that reads as a picture.
  const int write_error = written ? 0 : errno;
  if (fclose(f) != 0 || !written) {
    char why[400];
    PathFailureText(impl_->client->capture_path, written ? errno : write_error, why, sizeof why);
    LogClient(LogLevel::kWarning, impl_->client, "snapshot", "not written (removed): %s", why);
    remove(impl_->client->capture_path);
    return false;
  }
  return true;
}
