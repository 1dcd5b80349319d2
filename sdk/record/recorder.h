// The recorder of a client (IRecord): the normal recording's AVI file and the alarm recording's file,
// their buffers, indexes and locks. The client record owns it; the live source feeds it from the
// receiver thread, the recording exports start, stop and extend from the host's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "platform/thread/jthread.h"
#include "sdk/core/big_buffer.h"
#include "sdk/core/irecord.h"
#include "sdk/core/polled.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_writer.h"
#include "sdk/record/fmp4_muxer.h"

struct ClientRecord;

class CRecorder final : public IRecord {
 public:
  explicit CRecorder(ClientRecord* client);
  // A recorder destroyed with a recording still open (a client whose start failed half-way) finishes
  // its files, so that nothing written is lost; the host hears nothing of it.
  ~CRecorder() override;
  CRecorder(const CRecorder&) = delete;
  CRecorder& operator=(const CRecorder&) = delete;

  static constexpr int32_t kRecordBufferBytes = 524288;

  int32_t IsRecording() override;
  int32_t IsAlarmRecording() override;
  void LockRecord() override ACQUIRE(record_lock);
  void UnlockRecord() override RELEASE(record_lock);
  int32_t WriteRecordData(const uint8_t* data, int32_t length) override EXCLUDES(record_lock);
  int32_t AddRecordIndex(uint32_t time_ms) override EXCLUDES(record_lock);
  int32_t AddAlarmIndex(uint32_t time_ms) override EXCLUDES(alarm_lock);
  void LockAlarm() override ACQUIRE(alarm_lock);
  void UnlockAlarm() override RELEASE(alarm_lock);
  int32_t WriteAlarmData(const uint8_t* data, int32_t length) override EXCLUDES(alarm_lock);
  int32_t StartRecord() override EXCLUDES(record_lock);
  int32_t StopRecord() override EXCLUDES(record_lock);
  int32_t StartAlarmRecord() override EXCLUDES(alarm_lock);
  int32_t StopAlarmRecord() override EXCLUDES(alarm_lock);
  int32_t IsRecordBegun() override;
  void BeginRecord() override EXCLUDES(record_lock);
  int32_t IsAlarmBegun() override;
  void BeginAlarmRecord() override EXCLUDES(alarm_lock);
  int32_t AllocateRecordBuffers() override EXCLUDES(record_lock, alarm_lock);
  void FreeRecordBuffers() override EXCLUDES(record_lock, alarm_lock);
  void BeginRecordingsAtKeyFrame() override EXCLUDES(record_lock, alarm_lock);
  void NoteFrameWallTime(int64_t wall_us) override { frame_wall_us_ = wall_us; }
  void RecordVideoFrame(const uint8_t* frame, int32_t length, uint32_t now) override EXCLUDES(record_lock);
  void RecordAlarmVideoFrame(uint8_t* unit, int32_t frame_length, uint32_t now) override EXCLUDES(alarm_lock);
  void RecordAudioBlock(const uint8_t* pcm, int32_t bytes) override EXCLUDES(record_lock);
  void RecordAlarmAudio(const uint8_t* voice_frame, int32_t length, uint8_t codec, const uint8_t rtp_time[4]) override
      EXCLUDES(alarm_lock);
  void StopRecordingsForFormatChange() override EXCLUDES(record_lock, alarm_lock);
  void StopRecordings() override EXCLUDES(record_lock, alarm_lock);

  // The same steps for a caller that holds the lock around them (the recording exports check and
  // start under one hold); the lock is taken once, never again by its owner.
  int32_t StartRecordLocked() REQUIRES(record_lock);
  int32_t StartAlarmRecordLocked() REQUIRES(alarm_lock);
  // keep_segments: a segment ends and the next follows; otherwise segmenting ends too.
  bool FinishRecordLocked(bool notify, bool keep_segments = false) REQUIRES(record_lock);
  bool FinishAlarmRecordLocked(bool notify) REQUIRES(alarm_lock);

  // The normal recording's fields are guarded by record_lock, the alarm recording's by alarm_lock;
  // the flags are also polled without a lock.
  Polled<int32_t> recording;
  Polled<int32_t> alarm_recording;
  FILE* record_file GUARDED_BY(record_lock) = nullptr;
  JMutex record_lock;
  FILE* alarm_file GUARDED_BY(alarm_lock) = nullptr;
  JMutex alarm_lock;
  std::vector<AlarmIndexEntry> record_index GUARDED_BY(record_lock);
  std::vector<AlarmIndexEntry> alarm_index GUARDED_BY(alarm_lock);

  // kRecordBufferBytes each, or null for a recorder that never records.
  BigBuffer record_buffer GUARDED_BY(record_lock);
  int32_t record_buffered GUARDED_BY(record_lock) = 0;
  BigBuffer alarm_buffer GUARDED_BY(alarm_lock);
  int32_t alarm_buffered GUARDED_BY(alarm_lock) = 0;
  Polled<int32_t> record_begun;
  Polled<int32_t> alarm_begun;
  uint64_t alarm_position GUARDED_BY(alarm_lock) = 0;  // bytes of the alarm file handed to the stream
  int32_t alarm_failed GUARDED_BY(alarm_lock) = 0;     // 1 once a write to the alarm file failed
  // The errno of the failed write that ended the last recording of each kind (0: it ended otherwise).
  int32_t alarm_error GUARDED_BY(alarm_lock) = 0;
  int32_t record_error GUARDED_BY(record_lock) = 0;
  AviWriter avi GUARDED_BY(record_lock);

  // Gapless segments (KVNET_ClientStartSegmentedRecord): a normal recording into
  // folder/PREFIX-YYYYMMDD-HHMMSS.avi (.mp4 in the MP4 format) (local time of the segment's start: the camera's capture time of its first frame where the stream's sender reports give it, else the host's clock; "-2", "-3", ... when the
  // name is taken) that goes on in the next file at the first key frame after `seconds`: that frame
  // begins the next file, so no frame is lost or written twice. Each file ends with (6,1), (6,4)
  // and the next begins with (6,0); the host's stop ends the last one ((6,1)). 1, or 0 for a bad
  // folder, prefix (empty, longer than 63 bytes, or holding '/') or seconds (1 to 86 400), a
  // recording already running, or a file that cannot be made.
  int32_t StartSegmentedRecord(const char* folder, const char* prefix, int32_t seconds) EXCLUDES(record_lock);
  int32_t StartSegmentedRecordLocked(const char* folder, const char* prefix, int32_t seconds) REQUIRES(record_lock);

  // The container of the normal recordings (and segments) started from now on (KVNET_SetRecordFormat):
  // kFormatAvi (the default) or kFormatMp4 (fragmented MP4, sound as AAC). False for another value.
  static constexpr int32_t kFormatAvi = 0;
  static constexpr int32_t kFormatMp4 = 1;
  bool SetRecordFormat(int32_t format);
  int32_t RecordFormat() { return record_format_; }
  // The last start was refused for its format (no libavformat, a JPEG stream), with its log line.
  bool format_refused GUARDED_BY(record_lock) = false;

  // Pre-recording (KVNET_SetPreRecord): the last seconds of the stream, from a key frame, kept in
  // memory so that a recording started now begins with them.
  static constexpr int32_t kPreRecordMaxSeconds = 30;
  // The ring's hard bound whatever the stream's rate: 30 s at about 12 Mbit/s.
  static constexpr size_t kPreRecordMaxBytes = 48u << 20;
  // 0 turns it off and frees the ring; 1 to kPreRecordMaxSeconds keeps that many seconds.
  bool SetPreRecordSeconds(int32_t seconds) EXCLUDES(pre_lock);
  int32_t PreRecordSeconds() EXCLUDES(pre_lock);
  // Bytes held in the ring (frames and sound).
  size_t PreRecordBytes() EXCLUDES(pre_lock);

 private:
  struct PreItem {
    enum Kind : uint8_t { kVideo, kPcm, kVoice } kind;
    bool key = false;       // video: a frame the files can begin with
    uint8_t codec = 0;      // voice: the frame's codec
    uint8_t rtp_time[4]{};  // voice: the packet's time stamp bytes
    uint32_t time = 0;      // video: the receiver's tick
    uint64_t seq = 0;       // video: counts the frames
    std::vector<uint8_t> bytes;
  };
  // Appends an item and lets go of what lies before the key frame that starts the window (and of
  // whole key-frame groups beyond the byte bound).
  void KeepForPreRecord(PreItem item) EXCLUDES(pre_lock);
  // Writes the ring into the file just started (the normal or the alarm recording); begins it.
  void ReplayPreRecordIntoAvi() REQUIRES(record_lock) EXCLUDES(pre_lock);
  void ReplayPreRecordIntoAlarm() REQUIRES(alarm_lock) EXCLUDES(pre_lock);
  void ClearPreRecord() EXCLUDES(pre_lock);
  void WriteAlarmVideo(uint8_t* unit, int32_t frame_length, uint32_t time) REQUIRES(alarm_lock);

  JMutex pre_lock;  // innermost: taken under either recording's lock, never the other way round
  std::deque<PreItem> pre_ring_ GUARDED_BY(pre_lock);
  size_t pre_bytes_ GUARDED_BY(pre_lock) = 0;
  uint32_t pre_ms_ GUARDED_BY(pre_lock) = 0;
  uint64_t pre_seq_ GUARDED_BY(pre_lock) = 0;       // the last video frame's number
  Polled<int32_t> next_frame_key_;                  // set by the key-frame step, for the frame that follows
  // The newest frame number an alarm file got from the ring: the receiver's alarm step of that same
  // frame, which follows the normal one, must not write it again.
  uint64_t alarm_replayed_seq_ GUARDED_BY(alarm_lock) = 0;
  uint64_t frame_seq_ = 0;                          // the frame in hand; receiver thread only

  bool FinishRecord(bool notify, bool keep_segments = false) EXCLUDES(record_lock);
  void BeginRecordLocked() REQUIRES(record_lock);
  // StartRecord's work; from_ring: begin with the pre-recorded frames (not at a segment's change).
  int32_t OpenRecord(bool from_ring) REQUIRES(record_lock);
  // The next segment's file name into the client's record_path; false when it does not fit.
  // wall_us: the camera's wall clock of the segment's first frame (0: unknown, the host's clock now).
  bool NameNextSegment(int64_t wall_us = 0) REQUIRES(record_lock);
  // At a key frame past the segment's length: this file ends, the next begins. False when the next
  // file could not be made (the recording has ended then, with a log line).
  bool StartNextSegment() REQUIRES(record_lock);
  bool segmenting_ GUARDED_BY(record_lock) = false;

  // The normal recording as fragmented MP4: the muxer is set up at the first picture (a key frame,
  // whose parameter sets configure the track); each piece it hands out is appended to the file in
  // one write, so the file reads up to its last whole fragment whenever it is read.
  class Mp4FileSink final : public IFragmentSink {
   public:
    bool OnInitSegment(const uint8_t* data, size_t size) override { return Append(data, size); }
    bool OnFragment(const uint8_t* data, size_t size, bool) override { return Append(data, size); }
    bool Append(const uint8_t* data, size_t size);
    FILE* file = nullptr;  // not owned: the recorder's record_file
    uint64_t whole = 0;    // bytes of whole pieces in the file
    int32_t error = 0;     // the errno of the write that failed
  };
  // The picture into the file of the running recording, whichever its container.
  void AddRecordPicture(const uint8_t* frame, int32_t length, uint32_t time, bool key) REQUIRES(record_lock);
  // Before a file's first picture: its header takes the picture size and rate the stream has given.
  void FitVideoFormatToStream() REQUIRES(record_lock);
  int32_t RecordedPictures() REQUIRES(record_lock);
  bool RecordWriteFailed() REQUIRES(record_lock);
  Polled<int32_t> record_format_{kFormatAvi};
  bool mp4_ GUARDED_BY(record_lock) = false;  // the running recording's container
  bool mp4_sound_noted_ GUARDED_BY(record_lock) = false;
  bool mp4_open_failed_ GUARDED_BY(record_lock) = false;  // the muxer could not be set up
  int32_t mp4_pictures_ GUARDED_BY(record_lock) = 0;
  Fmp4Muxer mp4_muxer_ GUARDED_BY(record_lock);
  Mp4FileSink mp4_sink_ GUARDED_BY(record_lock);
  char segment_folder_[256] GUARDED_BY(record_lock) = {};
  char segment_prefix_[64] GUARDED_BY(record_lock) = {};
  uint32_t segment_ms_ GUARDED_BY(record_lock) = 0;
  uint32_t segment_start_ GUARDED_BY(record_lock) = 0;  // tick of the segment's first frame
  // The receiving thread's: the camera's wall clock of the frame that comes next, or 0.
  int64_t frame_wall_us_ = 0;
  bool segment_named_by_host_ GUARDED_BY(record_lock) = false;  // the file's name is the host's clock
  // The segment begun before its first frame came is renamed by that frame's camera time, if known.
  void RenameSegmentByCamera() REQUIRES(record_lock);
  bool FinishAlarmRecord(bool notify) EXCLUDES(alarm_lock);
  void BeginAlarmRecordLocked() REQUIRES(alarm_lock);
  int32_t WriteAlarmDataLocked(const uint8_t* data, int32_t length) REQUIRES(alarm_lock);
  int32_t AddAlarmIndexLocked(uint32_t time_ms) REQUIRES(alarm_lock);
  // A write failed: log why, finish the file with what reached it whole, notify the SDK's stop.
  void EndRecordAfterFailedWrite() REQUIRES(record_lock);
  void EndAlarmRecordAfterFailedWrite() REQUIRES(alarm_lock);
  void FlushAlarmBuffer() REQUIRES(alarm_lock);
  void WriteAlarmFile(const uint8_t* data, size_t length) REQUIRES(alarm_lock);

  ClientRecord* const client_;  // not owned
};
