/*
 * Drives one SDK client, a live camera or a recorded file, through handle_, which is null while
 * nothing runs. StartLive or OpenFile creates it, Do and Release turn key actions into SDK calls,
 * and HandleEvents passes queued SDK events to OnEvent, which keeps the link, recording and
 * end-of-file state that the title and status texts draw on. Recordings and snapshots wait in path
 * members or a pending list until they are sorted into files_, missing_ or cut_short_. Snapshots
 * are noticed only when CheckSnapshots is called, so it has to run repeatedly. Stop ends
 * everything in a fixed order.
 */
#include "tools/tovexplay/player.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include "tools/tovexplay/output.h"
#include "tools/tovexplay/retention.h"

namespace tovexplay {

namespace {

// A replay speed step as a factor: -2 is ¼×, 0 is 1×, 2 is 4×.
std::string SpeedText(int step) {
  // Steps beyond the named ones are powers of two: 3 gives "8×" and -3 gives "1/8×". The limit of
  // 16 keeps the shift within an int whatever the step.
  switch (step) {
    case -2: return "¼×";
    case -1: return "½×";
    case 0: return "1×";
    default:
      if (step > 0) return std::to_string(1 << std::min(step, 16)) + "×";
      return "1/" + std::to_string(1 << std::min(-step, 16)) + "×";
  }
}

// How long Stop waits for the SDK to write snapshots asked for: one picture of a slow stream.
constexpr int kSnapshotWaitMs = 3000;

// -1 means that the file cannot be examined, which differs from 0 for an empty one: WithSize calls
// only the former missing, while Finish wants more than 0 bytes before it lists a recording.
long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The SDK writes a snapshot with one fopen/fwrite/fclose on its display thread: it is whole once
// it ends with the JPEG end-of-image marker.
bool SnapshotComplete(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char tail[2] = {};
  // The seek fails on a file shorter than two bytes, so an empty file just created counts as
  // unfinished and is looked at again on the next check.
  const bool whole = std::fseek(f, -2, SEEK_END) == 0 && std::fread(tail, 1, 2, f) == 2 && tail[0] == 0xFF &&
                     tail[1] == 0xD9;
  std::fclose(f);
  return whole;
}

std::string WithSize(const std::string& path) {
  const long long size = FileSize(path);
  return size < 0 ? path + " (missing)" : path + " (" + std::to_string(size) + " bytes)";
}

const char* CodecName(int payload) {
  switch (payload) {
    case KVNET_VIDEO_H264: return "H.264";
    case KVNET_VIDEO_H265: return "H.265";
    case KVNET_VIDEO_JPEG: return "JPEG";
    default: return "unknown video";
  }
}

const char* SoundName(int codec) {
  switch (codec) {
    case KVNET_AUDIO_PCMA: return "G.711 A-law";
    case KVNET_AUDIO_PCMU: return "G.711 mu-law";
    case KVNET_AUDIO_G726_16: return "G.726 16 kbit/s";
    case KVNET_AUDIO_G726_24: return "G.726 24 kbit/s";
    case KVNET_AUDIO_G726_32: return "G.726 32 kbit/s";
    case KVNET_AUDIO_G726_40: return "G.726 40 kbit/s";
    case KVNET_AUDIO_AAC: return "AAC";
    default: return "no sound";
  }
}

}  // namespace

Player::Player(const Options& options)
    : options_(options), namer_(options.output_dir, ""), profile_(options.profile) {}

Player::~Player() { Stop(); }

bool Player::StartLive(const std::string& address, int http_port, const std::string& label, KVNET_HWND window,
                       std::string* error) {
  KVNET_HOST_PARAM p;
  std::memset(&p, 0, sizeof p);
  p.source_kind = 1;
  // With no window to draw in, the view starts off and ViewForSnapshots switches it on when a
  // snapshot needs it, so a headless run does not view pictures all the time.
  view_on_demand_ = window == 0;
  view_on_ = !view_on_demand_;
  p.view_enabled = view_on_ ? 1 : 0;
  p.profile_number = profile_;
  p.video_window = window;
  std::snprintf(p.server_address, sizeof p.server_address, "%s", address.c_str());
  std::snprintf(p.user_name, sizeof p.user_name, "%s", options_.user.c_str());
  std::snprintf(p.password, sizeof p.password, "%s", options_.password.c_str());
  p.http_port_param = http_port;
  // snprintf cuts a long text silently, so the lengths are compared here, before any client
  // exists. The test is >= because one byte of each field holds the terminating zero.
  if (options_.user.size() >= sizeof p.user_name || options_.password.size() >= sizeof p.password) {
    *error = "user name (31) or password (63 characters) too long";
    return false;
  }
  // Attempts to a camera never reached are limited, so that a wrong address ends the player; once
  // connected the SDK reconnects a lost stream without limit.
  KVNET_SetWaitTime(options_.connect_timeout_s, options_.retries, options_.retry_wait_s);
  // What identifies the camera is stored before the client starts, so that Restart has an address
  // to try again even after a failed start.
  label_ = label;
  address_ = address;
  http_port_ = http_port;
  window_ = window;
  namer_ = FileNamer(options_.output_dir, PublicAddress(address));
  source_ = Source::kLive;
  handle_ = KVNET_ClientStart(&p);
  if (handle_ == nullptr) {
    *error = "the SDK refused to start a client for " + label;
    return false;
  }
  // Without a window the view stays off: a snapshot whose completion event is asked for is served
  // from the next key frame all the same (the file's appearance still tells that it is written).
  snapshots_without_view_ = view_on_demand_ && KVNET_SetCaptureNotify(handle_, 1) == 1;
  if (!BeginDump(error)) return false;
  if (options_.mp4 && KVNET_SetRecordFormat(handle_, KVNET_RECORD_FORMAT_MP4) != 1) {
    *error = "the SDK refused MP4 recordings";
    return false;
  }
  KVNET_SetLiveLatency(handle_, options_.smooth ? 0 : 1);
  KVNET_ClientSetVolume(handle_, options_.volume);
  if (!options_.mute) {
    KVNET_ClientPlayAudio(handle_);
    sound_on_ = true;
  }
  return true;
}

void Player::ShowSecondStream(bool second) {
  if (handle_ != nullptr && source_ == Source::kLive) KVNET_ClientSetStreamPlayMode(handle_, second ? 1 : 0);
}

// Stops the client and starts a new one with the same address, port, label and window. Only a live
// source can be restarted; on false without a message in error, there was no camera to restart.
bool Player::Restart(std::string* error) {
  if (source_ != Source::kLive || address_.empty()) return false;
  // StartLive sets the sound from the options, so the user's own choice is kept aside and put back
  // afterwards: sound switched off by key before the restart is off again after it.
  const bool sound = sound_on_;
  // Copies, because StartLive takes references and assigns these same members while it runs.
  const std::string address = address_, label = label_;
  Stop();
  gave_up_ = false;
  sound_on_ = false;
  if (!StartLive(address, http_port_, label, window_, error)) return false;
  SetSound(sound);
  return true;
}

bool Player::SetSound(bool on) {
  // Asking for the state already held, or asking while no client runs, counts as success and makes
  // no SDK call.
  if (handle_ == nullptr || on == sound_on_) return true;
  if (!on) {
    KVNET_ClientStopAudio(handle_);
    sound_on_ = false;
    return true;
  }
  sound_on_ = KVNET_ClientPlayAudio(handle_) == 1;
  return sound_on_;
}

// Text for the picture area while a live camera has nothing to show; empty once pictures flow, for
// files and without a client.
std::string Player::PictureNotice() const {
  if (handle_ == nullptr || source_ != Source::kLive) return {};
  switch (KVNET_GetClientState(handle_)) {
    case KVNET_LINK_CONNECTED:
      // The SDK's count runs on across reconnections, so it is compared with the count at the
      // latest one: with 120 pictures decoded before it, the notice stays until the count reaches
      // 121.
      if (KVNET_GetDecodedPictures(handle_) > pictures_at_connect_) return {};
      return "connected to " + label_ + ", waiting for the first picture";
    case KVNET_LINK_GIVEN_UP: return "cannot reach " + label_;
    default:
      // Connecting or retrying: once the stream was lost, every attempt is a reconnection.
      if (lost_) return "stream lost: reconnecting to " + label_;
      if (KVNET_GetClientState(handle_) == KVNET_LINK_RETRYING) return "connecting to " + label_ + " (trying again)";
      return "connecting to " + label_;
  }
}

bool Player::OpenFile(const std::string& path, KVNET_HWND window, std::string* error) {
  // Opened once just to get errno for the message, since a null handle from KVNET_OpenFile would
  // not tell an unreadable file from one in a format that cannot be played.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  label_ = path;
  namer_ = FileNamer(options_.output_dir, std::filesystem::path(path).stem().string());
  source_ = Source::kFile;
  view_on_demand_ = false;  // a file plays at its own pace only while its pictures are read
  view_on_ = true;
  handle_ = KVNET_OpenFile(path.c_str(), window, 0);
  if (handle_ == nullptr) {
    *error = path + " is not a recording tovexplay can play (an alarm recording, a tagged AVI or an AVI recording of "
                    "its own; one left without its index by a killed player plays after --repair)";
    return false;
  }
  // The file is read from its opening on: the dump takes it from its start again, after the first seek.
  if (!BeginDump(error, 1)) return false;
  // Seeking comes after the callback is set, so that the frames from the start of the file pass
  // through the dump.
  if (dump_) KVNET_ReplaySeek(handle_, 0);
  KVNET_ClientSetVolume(handle_, options_.volume);
  if (!options_.mute) {
    KVNET_ClientPlayAudio(handle_);
    sound_on_ = true;
  }
  Say("playing " + path + ", " + std::to_string(KVNET_ReplayTotalTime(handle_)) + " s");
  return true;
}

// A second call returns at once because handle_ is null by then, so the destructor may follow an
// explicit Stop. Recordings, talk, snapshots and the dump are ended first, since each of them
// still needs the running client.
void Player::Stop() {
  if (handle_ == nullptr) return;
  ReleaseAll();  // a camera's head keeps no move of a player that ends
  StopRecording();
  StopAlarmRecording();
  if (talk_on_) KVNET_ClientStopTalk(handle_);
  talk_on_ = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotWaitMs);
  // Polls every 20 ms and leaves as soon as the list is empty, so the full 3 seconds pass only
  // when a snapshot never becomes whole. Whatever is left then is reported as missing.
  while (!pending_snapshots_.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CheckSnapshots();
  }
  for (const std::string& path : pending_snapshots_) {
    Say("snapshot not written: " + path);
    missing_.push_back({"snapshot", path});
  }
  pending_snapshots_.clear();
  EndDump();
  if (source_ == Source::kFile)
    KVNET_CloseFile(handle_);
  else
    KVNET_ClientStop(handle_);
  // Events raised by the closing itself are taken here. handle_ is cleared only afterwards,
  // because with a shared queue it is the key that picks out this player's events.
  HandleEvents();
  handle_ = nullptr;
}

// Starts the frame dump when a directory was given; without one it succeeds and does nothing. It
// needs handle_ to be set already, and on failure it stops the client, so the caller only has to
// return false.
bool Player::BeginDump(std::string* error, uint32_t first_seek) {
  if (options_.dump_dir.empty()) return true;
  dump_ = std::make_unique<FrameDump>();
  dump_->SetFirstSeek(first_seek);
  if (!dump_->Open(options_.dump_dir, error)) {
    // Dropped before Stop, so that EndDump finds no dump and does not report one that never
    // opened.
    dump_.reset();
    Stop();
    return false;
  }
  // The SDK keeps a raw pointer to the dump, so the object has to live until EndDump has taken the
  // callback away.
  KVNET_SetFrameCallback(handle_, FrameDump::Callback, dump_.get());
  return true;
}

void Player::EndDump() {
  if (!dump_) return;
  KVNET_SetFrameCallback(handle_, nullptr, nullptr);  // returns once no call runs
  // Finish gives an empty text on success or the reason for a failure, which decides whether the
  // index is listed as a file or as cut short.
  const std::string why = dump_->Finish();
  Say("frames dumped: " + std::to_string(dump_->written()) + " in " + options_.dump_dir);
  if (why.empty())
    files_.push_back({"frame index", dump_->index_path()});
  else
    cut_short_.push_back({"frame index", dump_->index_path(), why});
  dump_.reset();
}

// Drains the queue on the caller's thread. On a wall several players share one queue, and each
// takes just the events of its own handle; a player alone takes them all.
void Player::HandleEvents() {
  for (const SdkEvent& e : shared_queue_ ? EventQueue::Get().Take(handle_) : EventQueue::Get().Take()) OnEvent(e);
}

void Player::OnEvent(const SdkEvent& e) {
  if (e.event == KVNET_EVENT_CAPTURE) return;  // a snapshot is reported when its file is whole
  std::string line = DescribeEvent(e.event, e.detail);
  if (e.event == KVNET_EVENT_LINK) {
    if (e.detail == KVNET_LINK_CONNECTED) {
      // The SDK reports 1/0 once media data arrives on the connection.
      if (!ever_connected_) connected_at_ = std::chrono::steady_clock::now();
      // Pictures decoded before this connection are of an earlier one (the SDK's count goes on).
      if (handle_ != nullptr) pictures_at_connect_ = KVNET_GetDecodedPictures(handle_);
      ever_connected_ = true;
      if (source_ == Source::kLive) received_ = true;
      line += " to " + label_;
    }
    if (e.detail == KVNET_LINK_CONNECTING) line += " to " + label_;
    if (e.detail == KVNET_LINK_GIVEN_UP) gave_up_ = true;
    if (e.detail == KVNET_LINK_LOST) lost_ = true;
  } else if (e.event == KVNET_EVENT_RECORD) {
    switch (e.detail) {
      case KVNET_RECORD_BEGUN:
        // Runs before the line is completed, so that the line names the new segment and not the
        // one before it.
        if (segmenting_) OnSegmentBegun();
        line += ": " + last_record_path_;
        break;
      // The stop may be reported after record_path_ was emptied, so the text uses the last path,
      // which is kept.
      case KVNET_RECORD_STOPPED: line += ": " + last_record_path_; break;
      case KVNET_ALARM_RECORD_BEGUN:
      case KVNET_ALARM_RECORD_STOPPED: line += ": " + last_alarm_path_; break;
      // Emptying the path also marks the recording as over, so the next press of the record key
      // starts a new one instead of stopping nothing.
      case KVNET_RECORD_STOPPED_BY_SDK: Finish(&record_path_, "recording"); break;
      case KVNET_ALARM_RECORD_STOPPED_BY_SDK: Finish(&alarm_path_, "alarm recording"); break;
      default: break;
    }
  } else if (e.event == KVNET_EVENT_FILE_END && e.detail == 0) {
    at_end_ = true;
  }
  // On a wall every camera's lines mix: each names its camera.
  if (shared_queue_ && line.find(label_) == std::string::npos) line = label_ + ": " + line;
  Say(line);
}

// A recording the SDK or the user ended: listed when its file exists; one that a failed write ended
// is listed as cut short, with a warning.
void Player::Finish(std::string* path, const char* what) {
  // An empty path means that the recording was listed already. Both an SDK event and a stop by the
  // user can lead here for the same file, and this keeps it from being listed twice.
  if (path->empty()) return;
  int32_t error = 0;
  // The pointer itself tells which of the two recordings is meant, so callers have to pass the
  // member's address and not that of a copy.
  const bool alarm = path == &alarm_path_;
  if (handle_ != nullptr) KVNET_GetRecordError(handle_, alarm ? 1 : 0, &error);
  if (error != 0) {
    Complain(std::string("warning: the ") + what + " " + *path + " ended early: writing it failed (" +
             std::strerror(error) + "); the file keeps what reached the disk");
    cut_short_.push_back({what, *path, std::strerror(error)});
  } else if (FileSize(*path) > 0) {
    files_.push_back({what, *path});
  } else {
    missing_.push_back({what, *path});
  }
  path->clear();
}

bool Player::StartRecording() {
  // record_path_ doubles as the flag of a running recording: one that is not empty refuses a
  // second start.
  if (handle_ == nullptr || source_ != Source::kLive || !record_path_.empty()) return false;
  if (options_.segment_s > 0) return StartSegments();
  const std::string path = namer_.Next(options_.mp4 ? ".mp4" : ".avi");
  // Set before the call, because the SDK may queue its "begun" event during it and OnEvent puts
  // this path into the line.
  last_record_path_ = path;
  if (KVNET_ClientStartRecord(handle_, path.c_str(), 0) != 1) {
    Say("cannot start a recording to " + path);
    missing_.push_back({"recording", path});
    return false;
  }
  record_path_ = path;
  HandleEvents();  // the SDK may have reported the start inside the call
  return true;
}

bool Player::StartSegments() {
  if (KVNET_ClientStartSegmentedRecord(handle_, namer_.folder().c_str(), namer_.tag().c_str(), options_.segment_s) != 1) {
    Say("cannot start a segmented recording in " + namer_.folder());
    missing_.push_back({"recording", namer_.folder() + "/" + namer_.tag() + (options_.mp4 ? "-*.mp4" : "-*.avi")});
    return false;
  }
  // Has to be set before HandleEvents below: a "begun" event already waiting then goes through
  // OnSegmentBegun, and the retention rule is applied from the first segment on.
  segmenting_ = true;
  record_path_ = CurrentRecordPath();
  last_record_path_ = record_path_;
  HandleEvents();
  return true;
}

std::string Player::CurrentRecordPath() const {
  char path[256] = {};
  return KVNET_ClientGetRecordPath(handle_, path, sizeof path) == 1 ? std::string(path) : std::string();
}

// A segment begun: the player follows the file the SDK writes now and keeps the folder within the
// retention rule.
// A segment named further than this from the host's clock was named by the camera's.
constexpr std::time_t kNamingClockSlackS = 60;

// Called for each segment the SDK begins. Both paths move on to the new file, so a later stop
// lists the segment being written at that time.
void Player::OnSegmentBegun() {
  record_path_ = CurrentRecordPath();
  last_record_path_ = record_path_;
  if (options_.keep_days == 0 && options_.keep_free_percent == 0) return;
  const RetentionRule rule{options_.keep_days, options_.keep_free_percent};
  // Ages on the clock that names the segments: the SDK names them by the camera's clock where the
  // camera gives one, and a camera whose clock is days off must not make new segments look old.
  std::time_t now = std::time(nullptr), named = 0;
  // A camera three days behind names the new segment three days before the host's time, far
  // outside the 60 seconds, so ages are counted from that name and the segment has age 0. With a
  // difference of 20 seconds the host's clock is kept.
  if (IsSegmentName(std::filesystem::path(record_path_).filename().string(), namer_.tag(), &named) &&
      (named > now + kNamingClockSlackS || named < now - kNamingClockSlackS))
    now = named;
  for (const std::string& gone : ApplyRetention(namer_.folder(), namer_.tag(), record_path_, rule, now))
    Say("deleted old segment " + gone);
}

void Player::StopRecording() {
  if (record_path_.empty()) return;
  KVNET_ClientStopRecord(handle_);
  // Events are taken before Finish: if the SDK had ended the recording by itself, its event has
  // emptied the path and the call below does nothing.
  HandleEvents();
  Finish(&record_path_, "recording");
}

bool Player::StartAlarmRecording(int seconds) {
  // Runs independently of the normal recording, with a path of its own as the running flag, so
  // both can be active at once.
  if (handle_ == nullptr || source_ != Source::kLive || !alarm_path_.empty()) return false;
  const std::string path = namer_.Next(".alarm");
  last_alarm_path_ = path;
  if (KVNET_ClientStartAlarmRecord(handle_, path.c_str(), seconds) != 1) {
    Say("cannot start an alarm recording to " + path);
    missing_.push_back({"alarm recording", path});
    return false;
  }
  alarm_path_ = path;
  HandleEvents();
  return true;
}

void Player::StopAlarmRecording() {
  if (alarm_path_.empty()) return;
  KVNET_ClientStopAlarmRecord(handle_);
  HandleEvents();
  Finish(&alarm_path_, "alarm recording");
}

// Asks for a snapshot and returns without waiting; CheckSnapshots reports it later. With quiet, a
// refusal is neither printed nor listed as missing, so the caller can simply ask again.
bool Player::RequestSnapshot(bool quiet) {
  if (handle_ == nullptr) return false;
  // A name kept from a quiet refusal is used first, so repeated attempts do not use up a new name
  // each time.
  const std::string path = !snapshot_retry_path_.empty() ? snapshot_retry_path_ : namer_.Next(".jpg");
  snapshot_retry_path_.clear();
  if (KVNET_ClientCapturePicture(handle_, path.c_str()) <= 0) {  // with the event on: the request's id
    if (quiet) {
      snapshot_retry_path_ = path;  // the same name when asked again
      return false;
    }
    Say("cannot take a snapshot to " + path + (ever_connected_ || source_ == Source::kFile ? "" : " (not connected)"));
    missing_.push_back({"snapshot", path});
    return false;
  }
  Say("snapshot asked for: " + path);
  pending_snapshots_.push_back(path);
  ViewForSnapshots();
  return true;
}

// Brings the view in line with the pending list: on when the first snapshot is asked for, off when
// the last one is done. It does nothing where a window is shown or the SDK serves snapshots
// without a view.
void Player::ViewForSnapshots() {
  if (!view_on_demand_ || snapshots_without_view_ || handle_ == nullptr) return;
  const bool wanted = !pending_snapshots_.empty();
  if (wanted == view_on_) return;
  view_on_ = wanted;
  if (wanted)
    KVNET_ClientStartView(handle_);
  else
    KVNET_ClientStopView(handle_);
}

void Player::CheckSnapshots() {
  // remove_if applies the test exactly once to each path, so saying and listing the file inside it
  // happens once per snapshot. Unfinished ones keep their order and wait for the next call.
  auto done = std::remove_if(pending_snapshots_.begin(), pending_snapshots_.end(), [this](const std::string& path) {
    if (!SnapshotComplete(path)) return false;
    Say("snapshot saved: " + WithSize(path));
    files_.push_back({"snapshot", path});
    return true;
  });
  pending_snapshots_.erase(done, pending_snapshots_.end());
  ViewForSnapshots();
}

// The single entry for key presses. Toggles decide by the current state, such as an empty path for
// "not recording"; live and replay actions are ignored by their own methods when the source is of
// the other kind.
void Player::Do(Action action) {
  if (handle_ == nullptr) return;
  switch (action) {
    case Action::kRecord:
      if (record_path_.empty()) {
        StartRecording();
      } else {
        StopRecording();
      }
      return;
    case Action::kAlarmRecord:
      if (alarm_path_.empty()) {
        StartAlarmRecording(options_.alarm_seconds);
      } else {
        StopAlarmRecording();
      }
      return;
    case Action::kSnapshot: RequestSnapshot(); return;
    case Action::kSound: ToggleSound(); return;
    case Action::kTalk: ToggleTalk(); return;
    case Action::kPtzUp: Ptz(0, "up"); return;
    case Action::kPtzDown: Ptz(1, "down"); return;
    case Action::kPtzLeft: Ptz(2, "left"); return;
    case Action::kPtzRight: Ptz(3, "right"); return;
    case Action::kZoomIn: Ptz(4, "zoom in"); return;
    case Action::kZoomOut: Ptz(5, "zoom out"); return;
    case Action::kFlip:
      flip_on_ = !flip_on_;
      KVNET_ClientVerticalFlip(handle_, flip_on_ ? 1 : 0);
      Say(flip_on_ ? "vertical flip on" : "vertical flip off");
      return;
    case Action::kPause:
    case Action::kStep:
    case Action::kSeekBack:
    case Action::kSeekForward:
    case Action::kSlower:
    case Action::kFaster:
    case Action::kNormalSpeed: ReplayAction(action); return;
    case Action::kFullScreen:
    case Action::kHelp:
    case Action::kOpen:
    case Action::kQuit: return;  // the window's
  }
}

namespace {

bool IsOnvifAddress(const std::string& address) {
  constexpr std::string_view kScheme = "onvif://";
  return address.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), address.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// The index into --ptz-codes of a PTZ key's action, or -1.
int PtzIndex(Action action) {
  // The numbers follow the order of PtzSettings::codes and have to agree with those that Do passes
  // to Ptz; otherwise letting a key go would not match the move it began.
  switch (action) {
    case Action::kPtzUp: return 0;
    case Action::kPtzDown: return 1;
    case Action::kPtzLeft: return 2;
    case Action::kPtzRight: return 3;
    case Action::kZoomIn: return 4;
    case Action::kZoomOut: return 5;
    default: return -1;
  }
}

}  // namespace

void Player::Release(Action action) {
  const int index = PtzIndex(action);
  // Only the key of the latest move stops it. With up (0) held and then left (2) pressed,
  // held_ptz_ is 2: letting up go is ignored and letting left go stops the head.
  if (index < 0 || index != held_ptz_) return;
  ReleaseAll();
}

void Player::ReleaseAll() {
  if (held_ptz_ < 0) return;
  // Cleared before anything else, so the stop is sent once per move even if Release and Stop both
  // come here.
  held_ptz_ = -1;
  if (handle_ == nullptr || source_ != Source::kLive) return;
  const int ok = KVNET_ClientPTZCtrl(handle_, KVNET_ONVIF_PTZ_STOP, options_.ptz.address, 0, 0);
  Say(std::string("PTZ stop (action ") + std::to_string(KVNET_ONVIF_PTZ_STOP) + "): " +
      (ok == 1 ? "done" : "the camera refused or did not answer"));
}

void Player::Ptz(int code_index, const char* name) {
  if (source_ != Source::kLive) return;
  const bool onvif = IsOnvifAddress(address_);
  if (onvif && held_ptz_ == code_index) return;  // the key repeats while held: the move runs on
  // Noted only for ONVIF cameras, whose moves run until a stop is sent. For others held_ptz_ stays
  // -1, so letting the key go sends nothing.
  if (onvif) held_ptz_ = code_index;
  const int code = options_.ptz.codes[size_t(code_index)];
  const int ok = KVNET_ClientPTZCtrl(handle_, code, options_.ptz.address, 0, options_.ptz.speed);
  Say(std::string("PTZ ") + name + " (action " + std::to_string(code) + "): " +
      (ok == 1 ? "done" : "the camera refused or did not answer"));
}

void Player::ToggleSound() {
  if (sound_on_) {
    KVNET_ClientStopAudio(handle_);
    sound_on_ = false;
    Say("sound off");
  } else {
    // The flag follows the SDK's answer, so after a refusal the next press tries to start the
    // sound again.
    sound_on_ = KVNET_ClientPlayAudio(handle_) == 1;
    Say(sound_on_ ? "sound on" : "sound: the SDK refused");
  }
}

void Player::ToggleTalk() {
  if (source_ != Source::kLive) return;
  if (talk_on_) {
    KVNET_ClientStopTalk(handle_);
    talk_on_ = false;
    Say("talk off");
  } else {
    talk_on_ = KVNET_ClientStartTalk(handle_) == 1;
    Say(talk_on_ ? "talk on" : "talk: cannot start");
  }
}

void Player::ReplayAction(Action action) {
  if (source_ != Source::kFile) return;
  switch (action) {
    case Action::kPause:
      if (paused_) {
        KVNET_ReplayContinue(handle_);
      } else {
        KVNET_ReplayPause(handle_);
      }
      // The flag is the player's own record of the pause; the title, the status line and the next
      // press go by it.
      paused_ = !paused_;
      Say(paused_ ? "paused" : "playing");
      return;
    case Action::kStep:
      KVNET_ReplayStepByStep(handle_);
      // Stepping leaves the replay paused, so the next press of the pause key continues it.
      paused_ = true;
      Say("one picture forward");
      return;
    case Action::kSeekBack:
    case Action::kSeekForward: {
      const uint32_t now = KVNET_ReplayCurTime(handle_);
      const uint32_t total = KVNET_ReplayTotalTime(handle_);
      const uint32_t target =
          action == Action::kSeekBack ? (now > 10 ? now - 10 : 0) : std::min<uint32_t>(now + 10, total);
      const bool ok = KVNET_ReplaySeek(handle_, target) == 1;
      // A seek that worked moves away from the end, so the status no longer says "at the end".
      if (ok) at_end_ = false;
      Say(ok ? "seek to " + std::to_string(target) + " s of " + std::to_string(total)
             : std::string("seek: the file has no length to seek in"));
      return;
    }
    case Action::kSlower:
      if (KVNET_SpeedSlow(handle_) == 1) {
        // The step is counted only when the SDK accepted the change, which keeps the displayed
        // speed equal to the real one at either limit.
        --speed_;
        Say("speed " + SpeedText(speed_));
      } else {
        Say("speed " + SpeedText(speed_) + ": already the slowest");
      }
      return;
    case Action::kFaster:
      if (KVNET_SpeedFast(handle_) == 1) {
        ++speed_;
        Say("speed " + SpeedText(speed_));
      } else {
        Say("speed " + SpeedText(speed_) + ": already the fastest");
      }
      return;
    case Action::kNormalSpeed:
      KVNET_SpeedNormal(handle_);
      speed_ = 0;
      Say("speed 1× (normal)");
      return;
    default:
      return;
  }
}

std::string Player::LinkText() const {
  if (handle_ == nullptr) return "stopped";
  if (source_ == Source::kFile) {
    if (at_end_) return "at the end";
    return paused_ ? "paused" : "playing";
  }
  switch (KVNET_GetClientState(handle_)) {
    case KVNET_LINK_CONNECTED: return "connected";
    case KVNET_LINK_CONNECTING: return "connecting";
    case KVNET_LINK_LOST: return "stream lost";
    case KVNET_LINK_RETRYING: return "retrying";
    case KVNET_LINK_GIVEN_UP: return "given up";
    default: return "unknown";
  }
}

// Takes the current rates and turns received_ and media_ on once there is proof; nothing here
// turns them off again, so they tell whether anything arrived during the whole run.
void Player::SampleMedia() {
  if (handle_ == nullptr) return;
  int32_t kbps = 0, decoded = 0;
  KVNET_GetBitStreamInfo(handle_, &kbps, &decoded);
  last_received_kbps_ = kbps;
  last_decoded_rate_ = decoded;
  // The SDK measures its decoded rate over four seconds; until it has one, the rate is counted here
  // from the pictures decoded since the first were seen, so that it shows as soon as pictures do.
  const uint32_t count = KVNET_GetDecodedPictures(handle_);
  const auto now = std::chrono::steady_clock::now();
  // A count that is zero or has fallen belongs to a new start, so the measurement begins again
  // from there.
  if (count == 0 || count < early_count_) early_count_ = 0;
  if (decoded == 0 && count > 0) {
    if (early_count_ == 0) {
      early_count_ = count;
      early_at_ = now;
    } else if (const double s = std::chrono::duration<double>(now - early_at_).count(); s >= 0.5) {
      // Rates are in hundredths of a picture per second: 5 pictures at first and 25 after 0.8 s
      // give 20 * 100 / 0.8 = 2500, shown as 25.00. Below half a second the result would be too
      // rough and is left out.
      last_decoded_rate_ = int(double(count - early_count_) * 100.0 / s);
    }
  }
  if (source_ == Source::kLive && kbps > 0) received_ = true;
  if (source_ == Source::kFile && (decoded > 0 || KVNET_ReplayCurTime(handle_) > 0 || at_end_)) received_ = true;
  // A decoded picture is proof at once; the rates come only a second (receive) or four (decode) in.
  const bool pictures = KVNET_GetDecodedPictures(handle_) > 0;
  if (source_ == Source::kLive && (kbps > 0 || decoded > 0 || pictures)) media_ = true;
  if (source_ == Source::kFile &&
      (pictures || decoded > 0 || KVNET_ReplayCurTime(handle_) > 0 || KVNET_ReplayTotalTime(handle_) > 0))
    media_ = true;
}

bool Player::media() const {
  // Proof already found, a file, or a camera never reached settles the answer; only a live camera
  // that did connect goes on to the time test.
  if (media_ || source_ == Source::kFile || !ever_connected_) return media_;
  // The SDK's receive rate is first sampled about a second after the connection; a shorter run
  // cannot tell, and is given the benefit of the doubt.
  const auto connected_for = std::chrono::steady_clock::now() - connected_at_;
  return !lost_ && connected_for < std::chrono::milliseconds(2500);
}

void Player::Tick() {
  if (handle_ == nullptr) return;
  // Sampling comes first, because StatusLine is const and prints the rates stored here.
  SampleMedia();
  Say(StatusLine());
}

std::string Player::StatusLine() const {
  char rate[32];
  // Splits the hundredths into whole and fraction, with a leading zero in the fraction: 1205
  // becomes "12.05".
  std::snprintf(rate, sizeof rate, "%d.%02d", last_decoded_rate_ / 100, last_decoded_rate_ % 100);
  if (source_ == Source::kFile) {
    const uint32_t now = handle_ ? KVNET_ReplayCurTime(handle_) : 0, total = handle_ ? KVNET_ReplayTotalTime(handle_) : 0;
    return "file " + LinkText() + ", " + std::to_string(now) + "/" + std::to_string(total) + " s, speed " +
           SpeedText(speed_) + ", decoded " + rate + " pictures/s";
  }
  return "link " + LinkText() + ", received " + std::to_string(last_received_kbps_) + " kbit/s, decoded " + rate +
         " pictures/s";
}

std::string Player::Title() const {
  std::string title = "tovexplay - " + label_ + " - " + LinkText();
  if (source_ == Source::kFile) title += " - " + SpeedText(speed_);
  if (!record_path_.empty()) title += " - recording";
  if (!alarm_path_.empty()) title += " - alarm recording";
  return title;
}

bool Player::StreamKnown(KVNET_CLIENT_PARAM* cp) const {
  // Before the stream's description arrives the record holds placeholders, not the camera's values.
  if (handle_ == nullptr || (source_ == Source::kLive && !ever_connected_)) return false;
  if (KVNET_GetClientParam(handle_, cp) != 1) return false;
  return (cp->video_payload == KVNET_VIDEO_H264 || cp->video_payload == KVNET_VIDEO_JPEG) && cp->video_width > 0 &&
         cp->video_height > 0;
}

// On false, width and height are left as they were, so the caller's earlier size stays valid.
bool Player::VideoSize(int* width, int* height) const {
  KVNET_CLIENT_PARAM cp{};
  if (!StreamKnown(&cp)) return false;
  *width = cp.video_width;
  *height = cp.video_height;
  return true;
}

// Empty until the stream's description is known, so callers can tell that there is nothing to show
// yet.
std::string Player::StreamDescription() const {
  KVNET_CLIENT_PARAM cp{};
  if (!StreamKnown(&cp)) return {};
  return std::string(CodecName(cp.video_payload)) + " " + std::to_string(cp.video_width) + "x" +
         std::to_string(cp.video_height) + " at " + std::to_string(cp.frame_rate) + " pictures/s, " +
         SoundName(cp.audio_codec);
}

}  // namespace tovexplay
