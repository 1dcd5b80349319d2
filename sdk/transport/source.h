// Stream sources: the live receiver and the recorded-file reader derive from CAVSource. Each runs on
// its own worker thread and is at the same time the client's recorder (IRecord).
//
// Life: constructed -> Open (resources) -> Start (thread runs Run) -> Stop (stop flag, unblocking
// step, thread joined) -> Close (resources freed) -> destroyed. The destructor of a derived source
// calls its Close, so every pointer is null or valid from construction on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/thread/jthread.h"
#include "sdk/api/big_buffer.h"
#include "sdk/api/polled.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_writer.h"
#include "sdk/record/irecord.h"

class CBufferConduit;
class CAVDisplay;
struct ClientRecord;

class CAVSource : public JThread, public IRecord {
 public:
  CAVSource();
  ~CAVSource() override;

  virtual int32_t Open() = 0;  // 1 / 0
  virtual void Close() = 0;
  virtual int32_t Run() = 0;   // the thread body
  virtual int32_t Stop() = 0;  // returns once the thread has ended
  // The source's decoder and display thread object (not owned by the caller), or null.
  virtual CAVDisplay* display_object() { return nullptr; }

  CBufferConduit* video_conduit = nullptr;  // not owned
  CBufferConduit* audio_conduit = nullptr;  // not owned
  Polled<int32_t> stop_requested;
  ClientRecord* client = nullptr;  // not owned

  // The recorder (IRecord, sdk/record/recorder.cpp). The normal recording's fields are guarded by
  // record_lock, the alarm recording's by alarm_lock; the flags are also polled without a lock.
  Polled<int32_t> recording;
  Polled<int32_t> alarm_recording;
  FILE* record_file GUARDED_BY(record_lock) = nullptr;
  JMutex record_lock;
  FILE* alarm_file GUARDED_BY(alarm_lock) = nullptr;
  JMutex alarm_lock;
  std::vector<AlarmIndexEntry> record_index;  // a file source's playback index
  std::vector<AlarmIndexEntry> alarm_index GUARDED_BY(alarm_lock);

  BigBuffer frame_buffer;  // the live receiver's assembly buffer
  int32_t frame_length = 0;

  // kRecordBufferBytes each, or null for a source that never records.
  BigBuffer record_buffer GUARDED_BY(record_lock);
  int32_t record_buffered GUARDED_BY(record_lock) = 0;
  BigBuffer alarm_buffer GUARDED_BY(alarm_lock);
  int32_t alarm_buffered GUARDED_BY(alarm_lock) = 0;
  Polled<int32_t> record_begun;
  Polled<int32_t> alarm_begun;
  uint64_t alarm_position GUARDED_BY(alarm_lock) = 0;  // bytes of the alarm file handed to the stream
  int32_t alarm_failed GUARDED_BY(alarm_lock) = 0;     // 1 once a write to the alarm file failed
  AviWriter avi GUARDED_BY(record_lock);

  static constexpr int32_t kRecordBufferBytes = 524288;

  // IRecord (sdk/record/recorder.cpp). Every operation takes its recording's lock itself (the locks
  // are recursive, so a caller may hold it around several calls).
  int32_t IsRecording() final;
  int32_t IsAlarmRecording() final;
  void LockRecord() final ACQUIRE(record_lock);
  void UnlockRecord() final RELEASE(record_lock);
  int32_t WriteRecordData(const uint8_t* data, int32_t length) final;
  int32_t AddRecordIndex(uint32_t time_ms) final;
  int32_t AddAlarmIndex(uint32_t time_ms) final;
  void LockAlarm() final ACQUIRE(alarm_lock);
  void UnlockAlarm() final RELEASE(alarm_lock);
  int32_t WriteAlarmData(const uint8_t* data, int32_t length) final;
  int32_t StartRecord() final;
  int32_t StopRecord() final;
  int32_t StartAlarmRecord() final;
  int32_t StopAlarmRecord() final;
  int32_t IsRecordBegun() final;
  void BeginRecord() final;
  int32_t IsAlarmBegun() final;
  void BeginAlarmRecord() final;

  // The live source's Open allocates the two write buffers (1, or 0 without memory), its Close frees
  // them. A source without them refuses to start a recording.
  int32_t AllocateRecordBuffers();
  void FreeRecordBuffers();

  // The receiver's recording steps (sdk/record/recorder.cpp), called without any lock held:
  // at a key frame (an H.264 frame with an IDR slice, every JPEG image) begin the files not yet begun;
  void BeginRecordingsAtKeyFrame();
  // a complete video frame of stream 0 into the AVI file, then the time and size limits ((6,1), (6,4));
  void RecordVideoFrame(const uint8_t* frame, int32_t length, uint32_t now);
  // the same frame into the alarm file: unit holds 12 free bytes for the record header, then the
  // frame; then the time limit ((6,3), (6,5));
  void RecordAlarmVideoFrame(uint8_t* unit, int32_t frame_length, uint32_t now);
  // decoded 16 kHz PCM into the AVI file (once it holds a video frame);
  void RecordAudioBlock(const uint8_t* pcm, int32_t bytes);
  // one voice frame (its 4-byte header, then the payload) with the packet's RTP time stamp bytes as
  // received into the alarm file (once the file is begun);
  void RecordAlarmAudio(const uint8_t* voice_frame, int32_t length, uint8_t codec, const uint8_t rtp_time[4]);
  // the stream's format changed at a reconnection: stop both recordings ((6,1), (6,4); (6,3)).
  void StopRecordingsForFormatChange();

 protected:
  void* Thread() override;
  // The end of every source's Stop: stop flag, running recordings stopped, thread joined. Returns 0.
  int32_t StopCommon();

 private:
  // Recorder internals (sdk/record/recorder.cpp).
  bool FinishRecord(bool notify);
  bool FinishAlarmRecord(bool notify);
  void FlushAlarmBuffer() REQUIRES(alarm_lock);
  void WriteAlarmFile(const uint8_t* data, size_t length) REQUIRES(alarm_lock);
};
