// The decoder and display thread of a client: takes encoded pictures from the video conduit, decodes
// them (JPEG through the MJPEG decoder library, H.264 through libavcodec), draws them through its
// renderer, paces them, serves snapshot requests, hands them to the host's picture callback and
// picture request (before drawing) and, for a file client, obeys pause, step and seek.
//
// The owning source: BindClient once; then for each run SetupDecoder, Start; to end a run
// RequestStop (or set stop), Wait, ReleaseDecoder.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/thread/jthread.h"
#include "sdk/core/display_port.h"
#include "sdk/core/polled.h"

struct ClientRecord;
struct H264Picture;
struct MediaFrameHeader;
class CRenderer;

class CAVDisplay final : public JThread, public IDisplay {
 public:
  CAVDisplay();
  ~CAVDisplay() override;

  void BindClient(ClientRecord* client);
  bool SetupDecoder() override;
  void ReleaseDecoder() override;
  int Start() override { return JThread::Start(); }
  void Wait() override { JThread::Wait(); }

  // The snapshot request of the host: the folder of path is made to exist, then the next picture
  // shown (or the paused one) is saved there by the display thread. 1 (with the completion event on:
  // the request's id), or 0 when refused. A request still waiting is replaced (its event says so).
  int32_t RequestCapture(const char* path) EXCLUDES(capture_lock_);
  // The completion event of later requests on (1) or off (0).
  void SetCaptureNotify(bool on) { capture_notify_ = on ? 1 : 0; }
  // The id of the request still waiting, or 0.
  int32_t CapturePending() EXCLUDES(capture_lock_);

  CRenderer& renderer();

  // Sets stop and ends the wait for the next picture's due time at once, however long the pacing
  // wants the current picture shown. A stop set directly ends that wait within 100 ms.
  void RequestStop() override;
  void WakePacing() override;

  Polled<int32_t> stop;

 protected:
  void* Thread() override;

 private:
  struct Impl;
  // The state of one H.264 run that its steps share.
  struct H264Run {
    bool resync = false;      // drop pictures until one begins with a sequence parameter set
    bool pace_reset = true;   // restart the pacing clock at the next picture shown
    int32_t frames_left = 0;  // pictures queued behind the one read
    int32_t low_mark = 2;     // restore_frame's jitter buffer: decode while at least this many queued
    int32_t current_stream = 0;
  };
  void RunMjpeg();
  void RunH264();
  bool BacklogReady(H264Run& run);
  bool OnChosenStream(H264Run& run, const MediaFrameHeader& h, const uint8_t* frame, int32_t n);
  bool ResyncAtParameterSet(H264Run& run, const uint8_t* frame, int32_t n);
  void PaceLive(H264Run& run);
  bool NewerQueued(const H264Run& run, const MediaFrameHeader& h);
  // Draws the picture and, while drawing (so that once KVNET_ClientStopView returned no picture is
  // taken any more), serves a waiting snapshot; false (nothing done) when the view is off.
  bool Present(const H264Picture& pic);
  void WaitForData(uint32_t ms, const MediaFrameHeader& refused);
  bool SleepWhileViewOff();
  // The client decodes: its view is on, the host wants its pictures, or a snapshot whose completion
  // event the host asked for waits.
  bool Decoding() const;
  bool NewestOnly() const;
  void CountDecoded();
  // Pause, single step and the current time of a file client; true when it held the picture.
  bool ReplayHandling(const MediaFrameHeader& h, const uint8_t* jpeg, int32_t jpeg_length,
                      const H264Picture* picture);
  // Saves the received JPEG (MJPEG) or encodes the picture (H.264) when a capture is requested.
  void ServeCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) EXCLUDES(capture_lock_);
  bool WriteCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) REQUIRES(capture_lock_);
  // A request that ends: its event when the host asked for it (outside the capture lock).
  struct EndedCapture {
    int32_t id = 0;
    bool notify = false;
  };
  EndedCapture TakePending() REQUIRES(capture_lock_);
  void NotifyCaptureEnd(const EndedCapture& ended, int32_t result);
  struct Served {
    EndedCapture ended;
    int32_t result = 0;
  };
  // Writes a waiting snapshot; its event is for the caller to send, outside the drawing (an event
  // callback may stop the view, which waits for the drawing to end).
  // notified_only: only a request whose completion event the host asked for is served.
  Served TakeCapture(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture, bool notified_only = false)
      EXCLUDES(capture_lock_);
  // A picture not drawn: a file client serves any waiting snapshot from it, a live client one whose
  // completion event the host asked for.
  void ServeUndrawn(const uint8_t* jpeg, int32_t jpeg_length, const H264Picture* picture) EXCLUDES(capture_lock_);

  std::unique_ptr<Impl> impl_;
  JMutex capture_lock_;  // guards the client's capture_path between the host's request and the save
  Polled<int32_t> capture_requested_;
  int32_t pending_id_ GUARDED_BY(capture_lock_) = 0;  // the waiting request's id, or 0
  bool pending_notify_ GUARDED_BY(capture_lock_) = false;  // its completion event was asked for
  Polled<int32_t> capture_notify_;  // the host's KVNET_SetCaptureNotify
  Polled<int32_t> notified_waits_;  // pending_notify_, read without the lock: the client decodes for it
};

// The sources' factory (DisplayFactory): a display bound to client, or null without memory.
std::unique_ptr<IDisplay> MakeDisplay(ClientRecord* client);
