// The file source: plays a recorded file into the client's conduits as the live receiver would, so
// that the same display thread and audio player show and sound it. Three kinds of file:
//
//   kind 1  tagged AVI (sdk/record/avi_reader.h): H.264 "00dc" chunks, 16-bit PCM "01wb" chunks
//   kind 2  H.264 alarm recording (sdk/record/alarm_file.h)
//   kind 3  JPEG alarm recording
//
// The source reads as fast as the conduits take it (at most 3 queued JPEG or 5 queued H.264 frames);
// pacing, pause and single step belong to the display thread, which also turns the frames' time_ms
// into replay_current_s. Seeking is the source's: the host sets seek_target_s and seek_pending, and
// after each record (and every 50 or 100 ms at the end of the file) the source moves to the next key
// frame at or after the target, resets both conduits and clears seek_pending. Reaching the end of the
// file sends event (7, 0) through the event callback, once each time; the source then waits for a
// seek or a stop.
//
// A damaged file never makes the source read past a buffer or outside the file: a payload larger than
// its buffer, a record or chunk running past the records, an index entry pointing outside them, or an
// AVI stream rate of 0 is the end of the file.
//
// Threads: Open, Stop and Close run on the host's thread, Run on the source thread. A file source never
// records (it has no record buffers).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "sdk/core/conduit.h"
#include "sdk/core/display_port.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_reader.h"
#include "sdk/stream/source.h"


class CAVSource_File final : public CAVSource {
 public:
  enum Kind : int32_t { kNotOpened = 0, kAvi = 1, kH264Alarm = 2, kJpegAlarm = 3, kOwnAvi = 4 };

  static constexpr int32_t kJpegBufferBytes = 4194304;
  static constexpr int32_t kBufferBytes = 1048576;
  static constexpr int32_t kAudioBufferBytes = 1024;  // an H.264 alarm file's audio record

  // path: the file, at most 255 characters (a longer one is not opened). make_display: the display
  // thread's factory (the video floor's MakeDisplay); null: Open starts no display thread, and whoever made the source reads the video conduit itself.
  explicit CAVSource_File(const char* path, DisplayFactory make_display, bool play_own_recordings = false);
  ~CAVSource_File() override;

  // Recognises the file, fills the client's stream and replay fields, loads (or rebuilds and appends)
  // an alarm file's index, allocates frame_buffer and starts the display thread. 1 / 0.
  int32_t Open() override;
  void Close() override;
  // The playback loop of the file's kind; -5 when the source was not opened.
  int32_t Run() override;
  // Stops the display thread, then this source's thread. Returns 0.
  int32_t Stop() override;
  IDisplay* display_object() override { return display.get(); }

  char path[256]{};
  struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, FileClose> file;  // opened "rb"
  Kind kind = kNotOpened;

  std::unique_ptr<IDisplay> display;

 private:
  bool OpenAlarmFile();
  // The display thread: created, bound, set up and started once.
  bool StartDisplay();
  void StopDisplay();

  int32_t RunAvi();
  bool OpenOwnAviFile();
  int32_t RunOwnAvi();
  void SeekOwnAvi();
  int32_t RunAlarm();
  // One record of an alarm file at position_; false at the end of the file.
  bool PlayAlarmRecord();
  void PlayAlarmAudio(const uint8_t* frame, uint32_t length, uint16_t codec, uint32_t time_ms);
  // The host's frame and sound callbacks (sdk/core/host_tap.h): a whole picture, a chunk of PCM, the
  // H.264 alarm frame gathered in tap_frame_ once it is closed.
  void TapVideo(const uint8_t* data, int32_t length, uint32_t time_ms);
  void TapSound(const uint8_t* pcm, int32_t bytes);
  void EmitTapFrame();
  // Seek steps; each clears seek_pending.
  void SeekAlarm();
  void SeekAvi();
  bool MoveTo(uint64_t offset);
  void ReachEnd();
  // Waits up to ms at the end of the file, less once a seek or a stop is asked for.
  void WaitAtEnd(uint32_t ms);
  // Writes one piece of video, waiting while the conduit holds more than max_frames closed frames (or
  // refuses it); false, with nothing written, when a seek or a stop ended the wait.
  bool WriteVideo(const uint8_t* data, int32_t length, FrameEnd end_of_frame, int32_t time_ms, int32_t max_frames,
                  uint32_t sleep_ms);
  // Writes PCM to the audio conduit in pieces it can always take, retrying every 10 ms.
  void WriteAudio(const uint8_t* pcm, int32_t bytes);
  // Clears seek_pending unless the host asked for another position meanwhile.
  void EndSeek(uint32_t target_s);

  const DisplayFactory make_display_;
  const bool play_own_recordings_;
  int32_t buffer_bytes_ = 0;
  bool at_end_ = false;

  // Alarm files: the records end at records_end_ (the index section or the end of the last whole
  // record); position_ is where the next record header is read.
  uint64_t records_end_ = 0;
  std::vector<AlarmIndexEntry> index_;  // an alarm file's key-frame index
  uint64_t position_ = 0;
  // H.264 alarm files: the frame assembled in the video conduit is closed at the next start code (or
  // the end of the file) with the time of the record that began it.
  bool frame_open_ = false;
  uint32_t open_frame_time_ = 0;
  std::unique_ptr<uint8_t[]> audio_buffer_;  // kAudioBufferBytes, H.264 alarm files
  bool oversized_audio_logged_ = false;      // an audio record larger than audio_buffer_ was passed over
  std::unique_ptr<uint8_t[]> voice_state_;   // HI_VOICE_STATE_SIZE
  std::unique_ptr<int16_t[]> pcm_;           // HI_VOICE_MAX_DECODED_SAMPLES
  bool voice_ready_ = false;
  std::vector<uint8_t> tap_frame_;  // the open H.264 alarm frame, while the frame callback is set
  std::vector<int16_t> tap_pcm_;

  // Tagged AVI files: the next index entry is at avi_position_.
  TaggedAvi avi_;
  uint64_t avi_position_ = 0;

  // Own AVI recordings: the entry read next is own_entry_; own_picture_ pictures lie before it.
  OwnAvi own_;
  uint32_t own_entry_ = 0;
  size_t own_picture_ = 0;
};
