// The recorder of a client_. Two independent recordings, each behind its own lock:
//
// - the normal recording, an AVI file written chunk by chunk through the AVI writer;
// - the alarm recording, an alarm recording file collected in a 512 KiB buffer and written in whole
//   512 KiB blocks, with a key-frame index written at the stop.
//
// A started recording is active at once, but its file is begun only at the next key frame the
// receiver meets; no frame reaches either file before that. The receiver thread begins, writes,
// indexes and stops at the limits; the host's thread starts, stops and extends. Notifications are
// raised under the recording's lock and delivered, in order, once the thread has let go of every
// recorder lock (recorder_lock.h).
//
// Write errors (disk full, device gone) are not reported to the host: the recording stays active,
// but each file keeps exactly what reached it whole. The AVI file's stream is buffered, so a failure
// shows a few chunks late; the AVI writer then keeps the chunks that lie wholly in the file, writes
// nothing more until the close, and the close still writes their index and the header. The alarm file takes
// nothing after a failed block and gets no index at the stop, so that it reads as an interrupted
// recording whose index a player rebuilds from the records on disk.
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/notify.h"
#include "sdk/record/byte_order.h"
#include "sdk/core/folder.h"
#include "sdk/record/recorder.h"
#include "sdk/record/recorder_lock.h"

namespace {

// |now - start| as the absolute value of the signed 32-bit difference.
uint32_t Elapsed(uint32_t now, uint32_t start) {
  const int64_t d = int32_t(now - start);
  return uint32_t(d < 0 ? -d : d);
}

// Opens a recording file: "wb" truncates, 'e' keeps it from leaking into programs the host starts.
// Unbuffered: the alarm recording collects its own 512 KiB blocks and counts what each write took.
// The normal recording gives its stream the AVI writer's buffer (StartRecord).
FILE* OpenRecordingFile(const char* path) {
  if (!EnsureFolderOfPath(path)) return nullptr;
  FILE* f = fopen(path, "wbe");
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

CRecorder::CRecorder(ClientRecord* client) : client_(client) {
  record_lock.Init();
  alarm_lock.Init();
}

CRecorder::~CRecorder() {
  FinishRecord(false);
  FinishAlarmRecord(false);
}

int32_t CRecorder::IsRecording() { return recording; }
int32_t CRecorder::IsAlarmRecording() { return alarm_recording; }
void CRecorder::LockRecord() { EnterRecorderLock(record_lock); }
void CRecorder::UnlockRecord() { LeaveRecorderLock(record_lock); }
void CRecorder::LockAlarm() { EnterRecorderLock(alarm_lock); }
void CRecorder::UnlockAlarm() { LeaveRecorderLock(alarm_lock); }
int32_t CRecorder::IsRecordBegun() { return record_begun; }
int32_t CRecorder::IsAlarmBegun() { return alarm_begun; }

int32_t CRecorder::AllocateRecordBuffers() {
  bool ok = true;
  {
    RecorderLock g(record_lock);
    if (!record_buffer) record_buffer = BigBuffer(kRecordBufferBytes);
    ok = ok && record_buffer;
  }
  RecorderLock g(alarm_lock);
  if (!alarm_buffer) alarm_buffer = BigBuffer(kRecordBufferBytes);
  return ok && alarm_buffer ? 1 : 0;
}

void CRecorder::FreeRecordBuffers() {
  // A recording still open here would lose its buffered data: finish it first.
  FinishRecord(false);
  FinishAlarmRecord(false);
  {
    RecorderLock g(record_lock);
    record_buffer.reset();
    record_buffered = 0;
  }
  RecorderLock g(alarm_lock);
  alarm_buffer.reset();
  alarm_buffered = 0;
}

// --- normal recording ----------------------------------------------------------------------------

int32_t CRecorder::StartRecord() {
  RecorderLock g(record_lock);
  if (recording) return 1;
  if (!record_buffer || !client_) return 0;
  FILE* f = OpenRecordingFile(client_->record_path);
  if (!f) return 0;
  record_file = f;
  record_index.clear();
  recording = 1;
  record_begun = 0;
  record_buffered = 0;
  AVI_reset(&avi);
  avi.file = f;
  // Chunks go to the file in blocks rather than one write each; a failure to pass a block on is
  // found by the writer, which keeps the file to the chunks that reached it whole.
  AVI_buffer_stream(&avi);
  // A stream without a known rate still needs one: a rate of 0 makes the file unplayable.
  const int32_t client_rate = client_->frame_rate;
  const int32_t rate = client_rate > 0 ? client_rate : 30;
  AVI_set_video_format(&avi, client_->video_height, client_->video_width, double(rate),
                       client_->video_payload == kPayloadJpeg   ? kAviCompressorJpeg
                       : client_->video_payload == kPayloadH265 ? FourCC("HEVC")
                                                                : kAviCompressorH264);
  avi.audio_format = 1;  // PCM
  avi.channels = 1;
  avi.sample_rate = 16000;
  avi.bits_per_sample = 16;
  AVI_begin_output_file(&avi);
  return 1;
}

int32_t CRecorder::StopRecord() {
  FinishRecord(true);
  return 1;
}

bool CRecorder::FinishRecord(bool notify) {
  RecorderLock g(record_lock);
  if (!recording && !record_file) return false;
  if (record_file) {
    AVI_close_output_file(&avi);
    const int32_t frames = avi.video_frames;
    record_buffered = 0;
    fclose(record_file);
    if (frames == 0 && client_) remove(client_->record_path);
  }
  record_file = nullptr;
  avi.file = nullptr;
  record_begun = 0;
  recording = 0;
  if (notify) NotifyRecorder(client_, kEventRecord, kRecordStopped);
  return true;
}

void CRecorder::BeginRecord() {
  RecorderLock g(record_lock);
  if (!recording || !record_file || record_begun) return;
  record_begun = 1;
  record_buffered = 0;
  NotifyRecorder(client_, kEventRecord, kRecordBegun);
}

int32_t CRecorder::WriteRecordData(const uint8_t* data, int32_t length) {
  // Raw bytes into the normal recording's stream, buffered like the alarm data. They bypass the AVI
  // writer, so nothing in the SDK calls this; it exists to complete the interface.
  RecorderLock g(record_lock);
  if (!record_file || !record_buffer) return 0;
  if (!data || length <= 0) return 1;
  while (length > 0) {
    const int32_t space = kRecordBufferBytes - record_buffered;
    const int32_t n = length < space ? length : space;
    memcpy(record_buffer.get() + record_buffered, data, size_t(n));
    record_buffered += n;
    data += n;
    length -= n;
    if (length > 0) {
      avi.position += fwrite(record_buffer.get(), 1, size_t(record_buffered), record_file);
      record_buffered = 0;
    }
  }
  return 1;
}

int32_t CRecorder::AddRecordIndex(uint32_t time_ms) {
  RecorderLock g(record_lock);
  if (!record_file) return 1;
  const off_t at = ftello(record_file);
  try {
    record_index.push_back({uint32_t(at) + uint32_t(record_buffered), time_ms, 0});
  } catch (...) {
  }
  return 1;
}

void CRecorder::RecordVideoFrame(const uint8_t* frame, int32_t length, uint32_t now) {
  RecorderLock g(record_lock);
  if (!recording || !record_begun || !record_file) return;
  AVI_add_video_chunk(&avi, frame, length);
  const uint32_t limit = client_->record_limit_ms;
  // The size limit ends the recording exactly like the time limit, so that a host that loops
  // recordings on (6, 4) starts the next file.
  if ((limit > 0 && Elapsed(now, client_->record_start_tick) >= limit) || avi.full) {
    FinishRecord(true);
    NotifyRecorder(client_, kEventRecord, kRecordStoppedBySdk);
  }
}

void CRecorder::RecordAudioBlock(const uint8_t* pcm, int32_t bytes) {
  RecorderLock g(record_lock);
  if (!recording || !record_begun || !record_file || avi.video_frames == 0) return;
  AVI_add_audio_chunk(&avi, pcm, bytes);
  if (avi.full) {
    FinishRecord(true);
    NotifyRecorder(client_, kEventRecord, kRecordStoppedBySdk);
  }
}

// --- alarm recording -----------------------------------------------------------------------------

int32_t CRecorder::StartAlarmRecord() {
  RecorderLock g(alarm_lock);
  if (alarm_recording) return 1;
  if (!alarm_buffer || !client_) return 0;
  FILE* f = OpenRecordingFile(client_->alarm_record_path);
  if (!f) return 0;
  alarm_file = f;
  alarm_index.clear();
  alarm_recording = 1;
  alarm_begun = 0;
  alarm_buffered = 0;
  alarm_position = 0;
  alarm_failed = 0;
  return 1;
}

int32_t CRecorder::StopAlarmRecord() {
  FinishAlarmRecord(true);
  return 1;
}

bool CRecorder::FinishAlarmRecord(bool notify) {
  RecorderLock g(alarm_lock);
  if (!alarm_recording && !alarm_file) return false;
  alarm_recording = 0;
  if (alarm_file) {
    const size_t n = alarm_index.size();
    if (!alarm_failed) {
      // The index section goes through the buffer behind the last records; the trailer's marker
      // offset is where " KEY" lands.
      const uint32_t marker = uint32_t(alarm_position + uint64_t(alarm_buffered));
      static const uint8_t kMarker[4] = {' ', 'K', 'E', 'Y'};
      WriteAlarmData(kMarker, 4);
      for (const AlarmIndexEntry& e : alarm_index) {
        uint8_t raw[12];
        PutLe32(raw, e.offset);
        PutLe32(raw + 4, e.time_ms);
        PutLe32(raw + 8, e.reserved);
        WriteAlarmData(raw, 12);
      }
      FlushAlarmBuffer();
      uint8_t trailer[kAlarmTrailerBytes] = {'!', 'E', 'N', 'D'};
      PutBe32(trailer + 4, marker);
      PutBe32(trailer + 8, uint32_t(n));
      memcpy(trailer + 12, "\"END", 4);
      WriteAlarmData(trailer, sizeof trailer);
      FlushAlarmBuffer();
    }
    alarm_buffered = 0;
    fclose(alarm_file);
    alarm_file = nullptr;
    if (n == 0 && client_) remove(client_->alarm_record_path);
  }
  if (notify) NotifyRecorder(client_, kEventRecord, kAlarmStopped);
  return true;
}

void CRecorder::BeginAlarmRecord() {
  RecorderLock g(alarm_lock);
  if (!alarm_recording || !alarm_file || alarm_begun) return;
  alarm_begun = 1;
  alarm_buffered = 0;
  if (alarm_position != 0) {
    // Something reached the file ahead of its header: the header belongs at offset 0.
    fseeko(alarm_file, 0, SEEK_SET);
    if (ftruncate(fileno(alarm_file), 0) == 0) alarm_position = 0;
  }
  AlarmFileParams p;
  p.frame_rate = AlarmFrameRate(client_->frame_rate);
  p.video_payload = client_->video_payload;
  p.audio_codec = client_->audio_codec;
  p.vendor_server = uint8_t(client_->vendor_server);
  p.width = uint16_t(client_->video_width);
  p.height = uint16_t(client_->video_height);
  uint8_t header[kAlarmFileHeaderBytes];
  BuildAlarmFileHeader(p, header);
  WriteAlarmData(header, sizeof header);
  NotifyRecorder(client_, kEventRecord, kAlarmBegun);
}

void CRecorder::WriteAlarmFile(const uint8_t* data, size_t length) {
  if (alarm_failed || length == 0) return;
  const size_t written = fwrite(data, 1, length, alarm_file);
  alarm_position += written;
  if (written != length) {
    // The file ends inside this block; anything appended now would sit behind a broken record.
    alarm_failed = 1;
    clearerr(alarm_file);
  }
}

void CRecorder::FlushAlarmBuffer() {
  WriteAlarmFile(alarm_buffer.get(), size_t(alarm_buffered));
  alarm_buffered = 0;
}

int32_t CRecorder::WriteAlarmData(const uint8_t* data, int32_t length) {
  RecorderLock g(alarm_lock);
  if (!alarm_file || !alarm_buffer || !data || length <= 0) return 1;
  size_t left = size_t(length);
  while (left > 0) {
    const size_t space = size_t(kRecordBufferBytes - alarm_buffered);
    if (left <= space) {
      memcpy(alarm_buffer.get() + alarm_buffered, data, left);
      alarm_buffered += int32_t(left);
      break;
    }
    if (alarm_buffered == 0) {
      // A whole block straight from the caller: the same bytes as through the buffer, one copy less.
      WriteAlarmFile(data, size_t(kRecordBufferBytes));
      data += kRecordBufferBytes;
      left -= size_t(kRecordBufferBytes);
      continue;
    }
    memcpy(alarm_buffer.get() + alarm_buffered, data, space);
    alarm_buffered = kRecordBufferBytes;
    FlushAlarmBuffer();
    data += space;
    left -= space;
  }
  return 1;
}

int32_t CRecorder::AddAlarmIndex(uint32_t time_ms) {
  RecorderLock g(alarm_lock);
  if (!alarm_file) return 1;
  try {
    alarm_index.push_back({uint32_t(alarm_position + uint64_t(alarm_buffered)), time_ms, 0});
  } catch (...) {
  }
  return 1;
}

void CRecorder::RecordAlarmVideoFrame(uint8_t* unit, int32_t frame_length, uint32_t now) {
  RecorderLock g(alarm_lock);
  if (!alarm_recording || !alarm_begun || !alarm_file || !unit || frame_length < 0) return;
  const bool jpeg = client_->video_payload == kPayloadJpeg;
  const uint16_t nal_type = AlarmFrameNalType(jpeg, unit + kAlarmRecordHeaderBytes, size_t(frame_length));
  BuildAlarmRecordHeader({kAlarmVideoRecord, nal_type, uint32_t(frame_length), now}, unit);
  if (IsAlarmKeyRecord(jpeg, nal_type)) AddAlarmIndex(now);
  WriteAlarmData(unit, kAlarmRecordHeaderBytes + frame_length);
  const uint32_t limit = client_->alarm_record_limit_ms;
  if (limit > 0 && Elapsed(now, client_->alarm_record_start_tick) > limit) {
    FinishAlarmRecord(true);
    NotifyRecorder(client_, kEventRecord, kAlarmStoppedBySdk);
  }
}

void CRecorder::RecordAlarmAudio(const uint8_t* voice_frame, int32_t length, uint8_t codec, const uint8_t rtp_time[4]) {
  RecorderLock g(alarm_lock);
  // Audio before the header would be a record ahead of the file header: it is not kept.
  if (!alarm_recording || !alarm_begun || !alarm_file || !voice_frame || length <= 0) return;
  // The time field keeps the time stamp's bytes in the order they arrived.
  const uint32_t time = Le32(rtp_time);
  uint8_t header[kAlarmRecordHeaderBytes];
  BuildAlarmRecordHeader({kAlarmAudioRecord, codec, uint32_t(length), time}, header);
  WriteAlarmData(header, sizeof header);
  WriteAlarmData(voice_frame, length);
}

// --- both ----------------------------------------------------------------------------------------

void CRecorder::BeginRecordingsAtKeyFrame() {
  if (IsRecording() && !IsRecordBegun()) BeginRecord();
  if (IsAlarmRecording() && !IsAlarmBegun()) BeginAlarmRecord();
}

void CRecorder::StopRecordingsForFormatChange() {
  {
    RecorderLock g(record_lock);
    if (recording) {
      FinishRecord(true);
      NotifyRecorder(client_, kEventRecord, kRecordStoppedBySdk);
    }
  }
  RecorderLock g(alarm_lock);
  if (alarm_recording) FinishAlarmRecord(true);
}

void CRecorder::StopRecordings() {
  if (IsRecording()) StopRecord();
  if (IsAlarmRecording()) StopAlarmRecord();
}
