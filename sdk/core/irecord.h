// The recorder interface: what a stream source and the recording exports ask of a client's recorder
// (CRecorder, sdk/record/recorder.h), which the client record owns. Two recordings, each with its own
// lock: a normal recording (AVI) and an alarm recording. The locks are recursive, so a caller may
// hold one around several calls.
#pragma once

#include <cstdint>

class IRecord {
 public:
  virtual ~IRecord() = default;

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

  // The live source's Open allocates the two write buffers (1, or 0 without memory), its Close frees
  // them (finishing a recording still open). A recorder without them refuses to start a recording.
  virtual int32_t AllocateRecordBuffers() = 0;
  virtual void FreeRecordBuffers() = 0;

  // The receiver's recording steps, called without any recorder lock held:
  // at a key frame (an H.264 frame with an IDR slice, every JPEG image) begin the files not yet begun;
  // first, the camera's wall-clock capture time of the frame that follows (microseconds since 1970,
  // from the stream's RTCP sender reports), or 0 while the camera has given none;
  virtual void NoteFrameWallTime(int64_t wall_us) { (void)wall_us; }
  virtual void BeginRecordingsAtKeyFrame() = 0;
  // a complete video frame of stream 0 into the AVI file, then the time and size limits ((6,1), (6,4));
  virtual void RecordVideoFrame(const uint8_t* frame, int32_t length, uint32_t now) = 0;
  // the same frame into the alarm file: unit holds 12 free bytes for the record header, then the
  // frame; then the time limit ((6,3), (6,5));
  virtual void RecordAlarmVideoFrame(uint8_t* unit, int32_t frame_length, uint32_t now) = 0;
  // decoded 16 kHz PCM into the AVI file (once it holds a video frame);
  virtual void RecordAudioBlock(const uint8_t* pcm, int32_t bytes) = 0;
  // one voice frame (its 4-byte header, then the payload) with the packet's RTP time stamp bytes as
  // received into the alarm file (once the file is begun);
  virtual void RecordAlarmAudio(const uint8_t* voice_frame, int32_t length, uint8_t codec,
                                const uint8_t rtp_time[4]) = 0;
  // the stream's format changed at a reconnection: stop both recordings ((6,1), (6,4); (6,3)).
  virtual void StopRecordingsForFormatChange() = 0;
  // a source's stop: the running recordings stop as the host's stop would stop them.
  virtual void StopRecordings() = 0;
};
