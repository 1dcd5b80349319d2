// The recorder of a client (IRecord): the normal recording's AVI file and the alarm recording's file,
// their buffers, indexes and locks. The client record owns it; the live source feeds it from the
// receiver thread, the recording exports start, stop and extend from the host's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/thread/jthread.h"
#include "sdk/core/big_buffer.h"
#include "sdk/core/irecord.h"
#include "sdk/core/polled.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/avi_writer.h"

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
  bool FinishRecordLocked(bool notify) REQUIRES(record_lock);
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
  AviWriter avi GUARDED_BY(record_lock);

 private:
  bool FinishRecord(bool notify) EXCLUDES(record_lock);
  bool FinishAlarmRecord(bool notify) EXCLUDES(alarm_lock);
  int32_t WriteAlarmDataLocked(const uint8_t* data, int32_t length) REQUIRES(alarm_lock);
  int32_t AddAlarmIndexLocked(uint32_t time_ms) REQUIRES(alarm_lock);
  void FlushAlarmBuffer() REQUIRES(alarm_lock);
  void WriteAlarmFile(const uint8_t* data, size_t length) REQUIRES(alarm_lock);

  ClientRecord* const client_;  // not owned
};
