// The recorder interface. Every stream source implements it, so that whatever feeds a client can
// record what it delivers: a normal recording (AVI) and an alarm recording, each with its own lock.
#pragma once

#include <cstdint>

class IRecord {
 public:
  virtual int32_t IsRecording() = 0;
  virtual int32_t IsAlarmRecording() = 0;
  virtual void LockRecord() = 0;
  virtual void UnlockRecord() = 0;
  virtual int32_t WriteRecordData(const uint8_t* data, int32_t length) = 0;
  virtual int32_t AddRecordIndex(uint32_t time_ms) = 0;
  virtual int32_t AddAlarmIndex(uint32_t time_ms) = 0;
  virtual void LockAlarm() = 0;
  virtual void UnlockAlarm() = 0;
  virtual int32_t WriteAlarmData(const uint8_t* data, int32_t length) = 0;
  virtual int32_t StartRecord() = 0;
  virtual int32_t StopRecord() = 0;
  virtual int32_t StartAlarmRecord() = 0;
  virtual int32_t StopAlarmRecord() = 0;
  virtual int32_t IsRecordBegun() = 0;
  virtual void BeginRecord() = 0;
  virtual int32_t IsAlarmBegun() = 0;
  virtual void BeginAlarmRecord() = 0;

 protected:
  ~IRecord() = default;
};
