// The player: one SDK client (a camera or a recorded file) and what the user does with it. Every
// call is made on the main thread; SDK notifications reach it through EventQueue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sdk/exports.h"
#include "tools/tovexplay/event_queue.h"
#include "tools/tovexplay/file_names.h"
#include "tools/tovexplay/frame_dump.h"
#include "tools/tovexplay/keys.h"
#include "tools/tovexplay/options.h"

namespace tovexplay {

struct WrittenFile {
  std::string what;  // "recording", "alarm recording", "snapshot"
  std::string path;
  std::string why;  // for a recording cut short: the cause of the failed write
};

class Player {
 public:
  // The SDK is started (KVNET_Startup with EventQueue::Callback) by the caller, before and after
  // every Player.
  explicit Player(const Options& options);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // A live client of the camera at address ("host" or "host:port") with its HTTP port, drawing into
  // window. Without a window (0) nothing is decoded except while a snapshot is pending: the view is
  // on only then. label names the camera in lines and the title.
  bool StartLive(const std::string& address, int http_port, const std::string& label, KVNET_HWND window,
                 std::string* error);
  // A wall tile: the stream profile asked for at the next StartLive (the default: --profile), and
  // whether the smaller second stream of profile 2 is shown (KVNET_ClientSetStreamPlayMode).
  void set_profile(int profile) { profile_ = profile; }
  void ShowSecondStream(bool second);
  // A wall of several players: each takes only its own client's notifications.
  void set_shared_queue(bool shared) { shared_queue_ = shared; }
  // Stops the live client and starts it again with the same camera and window: a new round of
  // attempts at a camera that could not be reached.
  bool Restart(std::string* error);
  // Sound on or off (the wall plays the selected tile's sound); false when the SDK refused.
  bool SetSound(bool on);
  bool sound_on() const { return sound_on_; }
  // What the picture says while it shows no live pictures: connecting, lost, waiting for the first
  // picture; "" while pictures of the current connection are shown (and for a file).
  std::string PictureNotice() const;
  // The link state in words ("connected", "stream lost", ...).
  std::string LinkText() const;
  const std::string& label() const { return label_; }

  // A file client of a recorded file.
  bool OpenFile(const std::string& path, KVNET_HWND window, std::string* error);
  // Ends the recordings and talk, waits briefly for snapshots asked for, stops the client and
  // prints its last events. Idempotent.
  void Stop();

  // Takes the queued SDK notifications and prints each as a line.
  void HandleEvents();
  // One notification of this player's client, taken from the queue by the caller (the wall).
  void HandleEvent(const SdkEvent& e) { OnEvent(e); }
  // The player's part of a key (full screen, help and quit belong to the window).
  void Do(Action action);
  // A key let go: on an ONVIF camera the PTZ move its press began stops (a ContinuousMove lasts
  // until stopped); a native camera's PTZ command is its press alone. Other keys: nothing.
  void Release(Action action);
  // Stops a PTZ move whose key is still held (the window lost the keyboard, the player ends).
  void ReleaseAll();
  // Once a second: samples the rates and prints the status line.
  void Tick();
  // Reports snapshots that the SDK has finished writing.
  void CheckSnapshots();

  bool StartRecording();
  void StopRecording();
  bool StartAlarmRecording(int seconds);
  void StopAlarmRecording();
  // quiet: a refusal (no picture yet) is neither printed nor counted as missing, for callers that
  // try again.
  bool RequestSnapshot(bool quiet = false);

  Source source() const { return source_; }
  KVNET_HANDLE handle() const { return handle_; }
  std::string Title() const;
  std::string StatusLine() const;
  // The stream's picture size once the SDK knows it.
  bool VideoSize(int* width, int* height) const;
  // One line: codec, size, rate and sound of the stream ("" before it is known).
  std::string StreamDescription() const;

  bool ever_connected() const { return ever_connected_; }
  bool gave_up() const { return gave_up_; }
  // Data arrived: the camera connected (the SDK reports that once media arrives) or the receive rate
  // was above zero at some tick (live), or pictures were played (file).
  bool received() const { return received_; }
  // Pictures arrived (live: the SDK counted video data or decoded pictures at some sample) or were
  // played (file: decoded, or the playing position or the file's length above zero). A camera that
  // completes the set-up and sends nothing, a recording of only its header and a file without a
  // rate have none.
  // A live stream counts as without media only once that is known: a connection was lost, or the
  // first connection is older than the SDK's first rate sample (about a second of data).
  bool media() const;
  // Samples the SDK's rates for media() without printing.
  void SampleMedia();
  bool at_end() const { return at_end_; }
  bool snapshots_pending() const { return !pending_snapshots_.empty(); }
  const std::vector<WrittenFile>& files() const { return files_; }
  // The files asked for that never appeared, e.g. a snapshot of a stream that showed no picture.
  const std::vector<WrittenFile>& missing() const { return missing_; }
  // The recordings that a failed write (a full disk) ended early; why is the cause.
  const std::vector<WrittenFile>& cut_short() const { return cut_short_; }

 private:
  void OnEvent(const SdkEvent& e);
  // On demand: the view is on exactly while a snapshot is pending.
  void ViewForSnapshots();
  void Finish(std::string* path, const char* what);
  bool StartSegments();
  void OnSegmentBegun();
  std::string CurrentRecordPath() const;
  void Ptz(int code_index, const char* name);
  void ToggleSound();
  void ToggleTalk();
  void ReplayAction(Action action);
  bool StreamKnown(KVNET_CLIENT_PARAM* cp) const;
  // --dump-frames: the dump begun on the new client; false with *error when its index cannot be made.
  // first_seek: a file client's dump takes the frames read after its first seek (FrameDump::SetFirstSeek).
  bool BeginDump(std::string* error, uint32_t first_seek = 0);
  void EndDump();

  const Options& options_;
  Source source_ = Source::kLive;
  KVNET_HANDLE handle_ = nullptr;
  std::string label_;
  FileNamer namer_;
  std::unique_ptr<FrameDump> dump_;  // --dump-frames, while a client runs

  std::string record_path_;        // while a recording runs
  std::string alarm_path_;         // while an alarm recording runs
  std::string last_record_path_;   // for the events that follow a stop
  bool segmenting_ = false;        // the recording goes on in segments (--segment)
  std::string last_alarm_path_;
  std::vector<std::string> pending_snapshots_;
  std::string snapshot_retry_path_;
  std::vector<WrittenFile> files_;
  std::vector<WrittenFile> missing_;
  std::vector<WrittenFile> cut_short_;

  int profile_ = 1;
  bool shared_queue_ = false;
  std::string address_;  // the live camera's, for Restart
  int held_ptz_ = -1;    // ONVIF: the code index of the PTZ key whose move runs, or -1
  int http_port_ = 0;
  KVNET_HWND window_ = 0;
  uint32_t pictures_at_connect_ = 0;  // the decoded pictures when the current connection began

  bool view_on_demand_ = false;  // live without a window: the view is on while snapshots are pending
  bool view_on_ = false;
  bool snapshots_without_view_ = false;  // live without a window: snapshots are served with the view off
  bool sound_on_ = false;
  bool talk_on_ = false;
  bool flip_on_ = false;
  bool paused_ = false;
  int speed_ = 0;  // replay speed step, -4..4

  bool ever_connected_ = false;
  bool gave_up_ = false;
  bool received_ = false;
  bool media_ = false;
  bool lost_ = false;  // a connection was lost (1/3)
  std::chrono::steady_clock::time_point connected_at_{};
  bool at_end_ = false;
  int last_received_kbps_ = 0;
  int last_decoded_rate_ = 0;  // hundredths of a picture per second
  uint32_t early_count_ = 0;   // pictures decoded when counting began, until the SDK has a rate
  std::chrono::steady_clock::time_point early_at_;
};

}  // namespace tovexplay
