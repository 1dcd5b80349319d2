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
// A write error (disk full, device gone) ends the recording as the SDK's own stop does ((6,1) then
// (6,4); (6,3) then (6,5)), with one log line that names the file and the cause; each file keeps
// exactly what reached it whole. The AVI file's stream is buffered, so a failure shows a few chunks
// late; the AVI writer then keeps the chunks that lie wholly in the file and the close still writes
// their index and the header. The alarm file takes nothing after a failed block and gets no index,
// so that it reads as an interrupted recording whose index a player rebuilds from the records on disk.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/notify.h"
#include "sdk/record/byte_order.h"
#include "sdk/core/folder.h"
#include "sdk/core/log.h"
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
  pre_lock.Init();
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
  {
    RecorderLock g(alarm_lock);
    alarm_buffer.reset();
    alarm_buffered = 0;
  }
  ClearPreRecord();
}

// --- normal recording ----------------------------------------------------------------------------

int32_t CRecorder::StartRecord() {
  RecorderLock g(record_lock);
  return StartRecordLocked();
}

int32_t CRecorder::StartRecordLocked() {
  if (recording) return 1;
  mp4_ = record_format_ == kFormatMp4;
  return OpenRecord(true);
}

bool CRecorder::SetRecordFormat(int32_t format) {
  if (format != kFormatAvi && format != kFormatMp4) return false;
  record_format_ = format;
  return true;
}

int32_t CRecorder::OpenRecord(bool from_ring) {
  if (recording) return 1;
  format_refused = false;
  if (!record_buffer || !client_) return 0;
  if (mp4_) {
    if (client_->video_payload != KVNET_VIDEO_H264 && client_->video_payload != KVNET_VIDEO_H265) {
      LogClient(LogLevel::kError, client_, "recording", "MP4 recordings take H.264 or H.265 pictures, not payload %d",
                int(client_->video_payload));
      format_refused = true;
      return 0;
    }
    if (!LoadMuxerLibrary()) {
      LogClient(LogLevel::kError, client_, "recording", "no usable libavformat: %s is not recorded as MP4",
                client_->record_path);
      format_refused = true;
      return 0;
    }
  }
  FILE* f = OpenRecordingFile(client_->record_path);
  if (!f) return 0;
  record_file = f;
  record_index.clear();
  recording = 1;
  record_begun = 0;
  record_buffered = 0;
  record_error = 0;
  if (mp4_) {
    // Unbuffered: each piece of the muxer reaches the file in one write.
    mp4_sink_ = Mp4FileSink{};
    mp4_sink_.file = f;
    if (from_ring) mp4_sound_noted_ = false;  // once per recording, not per segment
    mp4_open_failed_ = false;
    mp4_pictures_ = 0;
    if (from_ring) ReplayPreRecordIntoAvi();
    return 1;
  }
  AVI_reset(&avi);
  avi.file = f;
  // Chunks go to the file in blocks rather than one write each; a failure to pass a block on is
  // found by the writer, which keeps the file to the chunks that reached it whole.
  AVI_buffer_stream(&avi);
  // A stream without a known rate still needs one: a rate of 0 makes the file unplayable.
  const int32_t client_rate = client_->frame_rate;
  const int32_t rate = client_rate > 0 ? client_rate : 30;
  AVI_set_video_format(&avi, client_->video_height, client_->video_width, double(rate),
                       client_->video_payload == KVNET_VIDEO_JPEG   ? kAviCompressorJpeg
                       : client_->video_payload == KVNET_VIDEO_H265 ? FourCC("HEVC")
                                                                    : kAviCompressorH264);
  avi.audio_format = 1;  // PCM
  avi.channels = 1;
  avi.sample_rate = 16000;
  avi.bits_per_sample = 16;
  AVI_begin_output_file(&avi);
  if (from_ring) ReplayPreRecordIntoAvi();
  return 1;
}

void CRecorder::FitVideoFormatToStream() {
  const int32_t width = client_->video_width, height = client_->video_height, rate = client_->frame_rate;
  if (width <= 0 || height <= 0) return;
  if (width == avi.width && height == avi.height && (rate <= 0 || double(rate) == avi.frame_rate)) return;
  AVI_set_video_format(&avi, height, width, rate > 0 ? double(rate) : avi.frame_rate, avi.compressor);
}

int32_t CRecorder::StopRecord() {
  FinishRecord(true);
  return 1;
}

bool CRecorder::FinishRecord(bool notify, bool keep_segments) {
  RecorderLock g(record_lock);
  return FinishRecordLocked(notify, keep_segments);
}

bool CRecorder::FinishRecordLocked(bool notify, bool keep_segments) {
  if (!keep_segments) segmenting_ = false;
  if (!recording && !record_file) return false;
  if (record_file && mp4_) {
    const bool failed_before = RecordWriteFailed();
    const bool closed = mp4_muxer_.Close();
    if (!closed && !failed_before) {
      record_error = mp4_sink_.error != 0 ? mp4_sink_.error : EIO;
      LogClient(LogLevel::kError, client_, "recording", "writing %s failed at its end (%s): the file keeps %d picture(s)",
                client_->record_path, strerror(record_error), int(mp4_pictures_));
    }
    fclose(record_file);
    mp4_sink_.file = nullptr;
    if (mp4_pictures_ == 0 && client_) remove(client_->record_path);
  } else if (record_file) {
    const bool failed_before = avi.failed != 0;
    AVI_close_output_file(&avi);
    const int32_t frames = avi.video_frames;
    if (avi.failed && !failed_before) {
      // The chunks still in the stream's buffer, or the index, did not fit.
      record_error = avi.error != 0 ? avi.error : EIO;
      LogClient(LogLevel::kError, client_, "recording", "writing %s failed at its end (%s): the file keeps %d picture(s)",
                client_->record_path, strerror(record_error), int(frames));
    }
    record_buffered = 0;
    fclose(record_file);
    if (frames == 0 && client_) remove(client_->record_path);
  }
  record_file = nullptr;
  avi.file = nullptr;
  record_begun = 0;
  recording = 0;
  if (notify) NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED);
  return true;
}

void CRecorder::BeginRecord() {
  RecorderLock g(record_lock);
  if (segmenting_ && segment_named_by_host_ && recording && record_file && !record_begun) RenameSegmentByCamera();
  BeginRecordLocked();
}

void CRecorder::RenameSegmentByCamera() {
  if (frame_wall_us_ == 0) return;
  char host_named[sizeof client_->record_path];
  memcpy(host_named, client_->record_path, sizeof host_named);
  // Named in the same second by both clocks: the name stands.
  const time_t t = time_t(frame_wall_us_ / 1000000);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S.", &local);
  if (strstr(host_named, stamp) != nullptr) return;
  if (!NameNextSegment(frame_wall_us_)) {
    memcpy(client_->record_path, host_named, sizeof host_named);
    return;
  }
  // The file stays open under its new name; a rename that fails keeps the host's name.
  if (rename(host_named, client_->record_path) != 0) {
    LogClient(LogLevel::kWarning, client_, "segments", "cannot rename %s to %s: %s: the host's clock names it",
              host_named, client_->record_path, strerror(errno));
    memcpy(client_->record_path, host_named, sizeof host_named);
  }
}

void CRecorder::BeginRecordLocked() {
  if (!recording || !record_file || record_begun) return;
  segment_named_by_host_ = false;
  record_begun = 1;
  record_buffered = 0;
  NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_BEGUN);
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
  // Into the ring under the recording's lock: a recording that starts meanwhile takes the frame
  // either from the ring or from here, never from both.
  const bool key = next_frame_key_.exchange(0) != 0;
  ++frame_seq_;
  if (frame && length > 0 && PreRecordSeconds() > 0) {
    PreItem item{PreItem::kVideo};
    item.key = key;
    item.time = now;
    item.seq = frame_seq_;
    try {
      item.bytes.assign(frame, frame + length);
      KeepForPreRecord(std::move(item));
    } catch (...) {
      ClearPreRecord();  // no memory: the ring starts again at the next key frame
    }
  }
  if (!recording || !record_begun || !record_file) return;
  if (segmenting_) {
    if (key && RecordedPictures() > 0 && Elapsed(now, segment_start_) >= segment_ms_ && !StartNextSegment()) return;
    if (RecordedPictures() == 0) segment_start_ = now;
  }
  AddRecordPicture(frame, length, now, key);
  const uint32_t limit = client_->record_limit_ms;
  // The size limit ends the recording exactly like the time limit, so that a host that loops
  // recordings on (6, 4) starts the next file.
  if ((limit > 0 && Elapsed(now, client_->record_start_tick) >= limit) || (!mp4_ && avi.full)) {
    FinishRecordLocked(true);
    NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
    return;
  }
  if (RecordWriteFailed()) EndRecordAfterFailedWrite();
}

void CRecorder::AddRecordPicture(const uint8_t* frame, int32_t length, uint32_t time, bool key) {
  if (!mp4_) {
    // A camera that names its picture size only in the stream (a JPEG image's header, parameter sets
    // that its description did not carry) is known by the first picture, maybe after the file was
    // begun: the file's header takes the size and rate the stream gave.
    if (avi.video_frames == 0) FitVideoFormatToStream();
    AVI_add_video_chunk(&avi, frame, length);
    return;
  }
  if (RecordWriteFailed() || !frame || length <= 0) return;
  if (!mp4_muxer_.IsOpen()) {
    if (!key) return;  // a fragmented file begins with a picture a player can begin with
    Fmp4VideoFormat format;
    format.hevc = client_->video_payload == KVNET_VIDEO_H265;
    format.width = client_->video_width;
    format.height = client_->video_height;
    format.frame_rate = client_->frame_rate;
    // The stream's sound reaches the recorder as 16 kHz mono PCM (as in the AVI files).
    Fmp4AudioFormat sound;
    if (client_->audio_codec != 0) sound.sample_rate = 16000;
    if (!mp4_muxer_.Open(client_, format, frame, size_t(length), &mp4_sink_, sound)) {
      mp4_open_failed_ = true;
      return;
    }
  }
  if (mp4_muxer_.WritePicture(frame, size_t(length), time, key)) ++mp4_pictures_;
}

int32_t CRecorder::RecordedPictures() { return mp4_ ? mp4_pictures_ : avi.video_frames; }

bool CRecorder::RecordWriteFailed() {
  return mp4_ ? mp4_open_failed_ || mp4_muxer_.failed() || mp4_sink_.error != 0 : avi.failed != 0;
}

bool CRecorder::Mp4FileSink::Append(const uint8_t* data, size_t size) {
  if (error != 0 || !file) return false;
  errno = 0;
  const size_t written = fwrite(data, 1, size, file);
  if (written == size) {
    whole += size;
    return true;
  }
  // A piece cut short would be the file's last box, broken: the file ends with the last whole one.
  error = errno != 0 ? errno : EIO;
  clearerr(file);
  if (ftruncate(fileno(file), off_t(whole)) == 0) fseeko(file, off_t(whole), SEEK_SET);
  return false;
}

void CRecorder::RecordAudioBlock(const uint8_t* pcm, int32_t bytes) {
  RecorderLock g(record_lock);
  if (pcm && bytes > 0 && PreRecordSeconds() > 0) {
    PreItem item{PreItem::kPcm};
    try {
      item.bytes.assign(pcm, pcm + bytes);
      KeepForPreRecord(std::move(item));
    } catch (...) {
      ClearPreRecord();
    }
  }
  if (!recording || !record_begun || !record_file || RecordedPictures() == 0) return;
  if (mp4_) {
    if (mp4_muxer_.HasSound()) {
      if (!mp4_muxer_.WriteSound(pcm, size_t(bytes))) EndRecordAfterFailedWrite();
      else if (RecordWriteFailed()) EndRecordAfterFailedWrite();
    } else if (!mp4_sound_noted_) {
      mp4_sound_noted_ = true;
      LogClient(LogLevel::kWarning, client_, "recording", "%s holds the pictures only: no AAC encoder for its sound",
                client_->record_path);
    }
    return;
  }
  AVI_add_audio_chunk(&avi, pcm, bytes);
  if (avi.full) {
    FinishRecordLocked(true);
    NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
    return;
  }
  if (avi.failed) EndRecordAfterFailedWrite();
}

void CRecorder::EndRecordAfterFailedWrite() {
  if (mp4_)
    record_error = mp4_sink_.error != 0 ? mp4_sink_.error : EIO;
  else
    record_error = avi.error != 0 ? avi.error : EIO;
  const int32_t frames = RecordedPictures();
  if (mp4_ && mp4_sink_.error == 0) {
    // Not the disk: the muxer's own line said what it could not do.
    LogClient(LogLevel::kError, client_, "recording", "the MP4 muxer of %s failed: the recording ends with %d picture(s)",
              client_->record_path, int(frames));
    FinishRecordLocked(true);
    NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
    return;
  }
  LogClient(LogLevel::kError, client_, "recording", "writing %s failed (%s): the recording ends with %d picture(s)",
            client_->record_path, strerror(record_error), int(frames));
  FinishRecordLocked(true);
  NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
}

// --- alarm recording -----------------------------------------------------------------------------

int32_t CRecorder::StartAlarmRecord() {
  RecorderLock g(alarm_lock);
  return StartAlarmRecordLocked();
}

int32_t CRecorder::StartAlarmRecordLocked() {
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
  alarm_error = 0;
  ReplayPreRecordIntoAlarm();
  return 1;
}

int32_t CRecorder::StopAlarmRecord() {
  FinishAlarmRecord(true);
  return 1;
}

bool CRecorder::FinishAlarmRecord(bool notify) {
  RecorderLock g(alarm_lock);
  return FinishAlarmRecordLocked(notify);
}

bool CRecorder::FinishAlarmRecordLocked(bool notify) {
  if (!alarm_recording && !alarm_file) return false;
  alarm_recording = 0;
  if (alarm_file) {
    const size_t n = alarm_index.size();
    const bool failed_before = alarm_failed != 0;
    if (!alarm_failed) {
      // The index section goes through the buffer behind the last records; the trailer's marker
      // offset is where " KEY" lands.
      const uint32_t marker = uint32_t(alarm_position + uint64_t(alarm_buffered));
      static const uint8_t kMarker[4] = {' ', 'K', 'E', 'Y'};
      WriteAlarmDataLocked(kMarker, 4);
      for (const AlarmIndexEntry& e : alarm_index) {
        uint8_t raw[12];
        PutLe32(raw, e.offset);
        PutLe32(raw + 4, e.time_ms);
        PutLe32(raw + 8, e.reserved);
        WriteAlarmDataLocked(raw, 12);
      }
      FlushAlarmBuffer();
      uint8_t trailer[kAlarmTrailerBytes] = {'!', 'E', 'N', 'D'};
      PutBe32(trailer + 4, marker);
      PutBe32(trailer + 8, uint32_t(n));
      memcpy(trailer + 12, "\"END", 4);
      WriteAlarmDataLocked(trailer, sizeof trailer);
      FlushAlarmBuffer();
    }
    if (alarm_failed && !failed_before)
      LogClient(LogLevel::kError, client_, "alarm recording",
                "writing %s failed at its end (%s): its index is rebuilt when played", client_->alarm_record_path,
                strerror(alarm_error));
    alarm_buffered = 0;
    fclose(alarm_file);
    alarm_file = nullptr;
    if (n == 0 && client_) remove(client_->alarm_record_path);
  }
  if (notify) NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED);
  return true;
}

void CRecorder::BeginAlarmRecord() {
  RecorderLock g(alarm_lock);
  BeginAlarmRecordLocked();
}

void CRecorder::BeginAlarmRecordLocked() {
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
  WriteAlarmDataLocked(header, sizeof header);
  NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_BEGUN);
}

void CRecorder::WriteAlarmFile(const uint8_t* data, size_t length) {
  if (alarm_failed || length == 0) return;
  errno = 0;
  const size_t written = fwrite(data, 1, length, alarm_file);
  alarm_position += written;
  if (written != length) {
    // The file ends inside this block; anything appended now would sit behind a broken record.
    alarm_failed = 1;
    alarm_error = errno != 0 ? errno : EIO;
    clearerr(alarm_file);
  }
}

void CRecorder::FlushAlarmBuffer() {
  WriteAlarmFile(alarm_buffer.get(), size_t(alarm_buffered));
  alarm_buffered = 0;
}

int32_t CRecorder::WriteAlarmData(const uint8_t* data, int32_t length) {
  RecorderLock g(alarm_lock);
  return WriteAlarmDataLocked(data, length);
}

int32_t CRecorder::WriteAlarmDataLocked(const uint8_t* data, int32_t length) {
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
  return AddAlarmIndexLocked(time_ms);
}

int32_t CRecorder::AddAlarmIndexLocked(uint32_t time_ms) {
  if (!alarm_file) return 1;
  try {
    alarm_index.push_back({uint32_t(alarm_position + uint64_t(alarm_buffered)), time_ms, 0});
  } catch (...) {
  }
  return 1;
}

void CRecorder::WriteAlarmVideo(uint8_t* unit, int32_t frame_length, uint32_t time) {
  const uint8_t payload = client_->video_payload;
  const uint16_t nal_type = AlarmVideoNalType(payload, unit + kAlarmRecordHeaderBytes, size_t(frame_length));
  BuildAlarmRecordHeader({kAlarmVideoRecord, nal_type, uint32_t(frame_length), time}, unit);
  if (IsAlarmKeyFrame(payload, nal_type)) AddAlarmIndexLocked(time);
  WriteAlarmDataLocked(unit, kAlarmRecordHeaderBytes + frame_length);
}

void CRecorder::RecordAlarmVideoFrame(uint8_t* unit, int32_t frame_length, uint32_t now) {
  RecorderLock g(alarm_lock);
  if (!alarm_recording || !alarm_begun || !alarm_file || !unit || frame_length < 0) return;
  // The alarm recording began from the ring with this very frame.
  if (alarm_replayed_seq_ != 0 && alarm_replayed_seq_ >= frame_seq_) return;
  WriteAlarmVideo(unit, frame_length, now);
  if (alarm_failed) {
    EndAlarmRecordAfterFailedWrite();
    return;
  }
  const uint32_t limit = client_->alarm_record_limit_ms;
  if (limit > 0 && Elapsed(now, client_->alarm_record_start_tick) > limit) {
    FinishAlarmRecordLocked(true);
    NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED_BY_SDK);
  }
}

void CRecorder::EndAlarmRecordAfterFailedWrite() {
  LogClient(LogLevel::kError, client_, "alarm recording",
            "writing %s failed (%s): the recording ends with the records on disk; its index is rebuilt when played",
            client_->alarm_record_path, strerror(alarm_error));
  FinishAlarmRecordLocked(true);
  NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_ALARM_RECORD_STOPPED_BY_SDK);
}

void CRecorder::RecordAlarmAudio(const uint8_t* voice_frame, int32_t length, uint8_t codec, const uint8_t rtp_time[4]) {
  RecorderLock g(alarm_lock);
  if (voice_frame && length > 0 && PreRecordSeconds() > 0) {
    PreItem item{PreItem::kVoice};
    item.codec = codec;
    memcpy(item.rtp_time, rtp_time, 4);
    try {
      item.bytes.assign(voice_frame, voice_frame + length);
      KeepForPreRecord(std::move(item));
    } catch (...) {
      ClearPreRecord();
    }
  }
  // Audio before the header would be a record ahead of the file header: it is not kept.
  if (!alarm_recording || !alarm_begun || !alarm_file || !voice_frame || length <= 0) return;
  // The time field keeps the time stamp's bytes in the order they arrived.
  const uint32_t time = Le32(rtp_time);
  uint8_t header[kAlarmRecordHeaderBytes];
  BuildAlarmRecordHeader({kAlarmAudioRecord, codec, uint32_t(length), time}, header);
  WriteAlarmDataLocked(header, sizeof header);
  WriteAlarmDataLocked(voice_frame, length);
  if (alarm_failed) EndAlarmRecordAfterFailedWrite();
}

// --- both ----------------------------------------------------------------------------------------

void CRecorder::BeginRecordingsAtKeyFrame() {
  next_frame_key_ = 1;
  if (IsRecording() && !IsRecordBegun()) BeginRecord();
  if (IsAlarmRecording() && !IsAlarmBegun()) BeginAlarmRecord();
}

void CRecorder::StopRecordingsForFormatChange() {
  ClearPreRecord();  // frames of the old format
  {
    RecorderLock g(record_lock);
    if (recording) {
      FinishRecordLocked(true);
      NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
    }
  }
  RecorderLock g(alarm_lock);
  if (alarm_recording) FinishAlarmRecordLocked(true);
}

void CRecorder::StopRecordings() {
  if (IsRecording()) StopRecord();
  if (IsAlarmRecording()) StopAlarmRecord();
}

// --- pre-recording ---------------------------------------------------------------------------------
//
// The ring holds, in arrival order, the video frames (from RecordVideoFrame), the decoded PCM blocks
// of the AVI file (RecordAudioBlock) and the voice frames of the alarm file (RecordAlarmAudio). Its
// front is always a key frame: whatever came before the first key frame is not kept. An item is
// appended under the lock of the recording that writes that kind, so that a recording started from
// the ring and the receiver's own step never both write it.

bool CRecorder::SetPreRecordSeconds(int32_t seconds) {
  if (seconds < 0 || seconds > kPreRecordMaxSeconds) return false;
  {
    JMutexLock g(pre_lock);
    pre_ms_ = uint32_t(seconds) * 1000;
  }
  if (seconds == 0) ClearPreRecord();
  return true;
}

int32_t CRecorder::PreRecordSeconds() {
  JMutexLock g(pre_lock);
  return int32_t(pre_ms_ / 1000);
}

size_t CRecorder::PreRecordBytes() {
  JMutexLock g(pre_lock);
  return pre_bytes_;
}

void CRecorder::ClearPreRecord() {
  JMutexLock g(pre_lock);
  pre_ring_.clear();
  pre_bytes_ = 0;
}

void CRecorder::KeepForPreRecord(PreItem item) {
  JMutexLock g(pre_lock);
  if (pre_ms_ == 0) return;
  if (item.kind == PreItem::kVideo) pre_seq_ = item.seq;
  // Nothing is kept ahead of the first key frame.
  if (pre_ring_.empty() && !(item.kind == PreItem::kVideo && item.key)) return;
  pre_bytes_ += item.bytes.size();
  const uint32_t now = item.kind == PreItem::kVideo ? item.time : 0;
  const bool timed = item.kind == PreItem::kVideo;
  pre_ring_.push_back(std::move(item));
  // Drop the oldest key-frame group while the next key frame still begins a window of pre_ms_
  // (measured at each new frame), or while the ring is over its byte bound.
  for (;;) {
    auto next_key = std::find_if(pre_ring_.begin() + 1, pre_ring_.end(),
                                 [](const PreItem& i) { return i.kind == PreItem::kVideo && i.key; });
    if (next_key == pre_ring_.end()) break;
    const bool old = timed && uint32_t(now - next_key->time) >= pre_ms_;
    if (!old && pre_bytes_ <= kPreRecordMaxBytes) break;
    for (auto i = pre_ring_.begin(); i != next_key; ++i) pre_bytes_ -= i->bytes.size();
    pre_ring_.erase(pre_ring_.begin(), next_key);
  }
}

void CRecorder::ReplayPreRecordIntoAvi() {
  JMutexLock g(pre_lock);
  if (pre_ring_.empty() || !record_file) return;
  BeginRecordLocked();
  for (const PreItem& i : pre_ring_) {
    if (i.kind == PreItem::kVideo) {
      AddRecordPicture(i.bytes.data(), int32_t(i.bytes.size()), i.time, i.key);
    } else if (i.kind == PreItem::kPcm && mp4_ && mp4_muxer_.HasSound()) {
      mp4_muxer_.WriteSound(i.bytes.data(), i.bytes.size());
    } else if (i.kind == PreItem::kPcm && !mp4_ && avi.video_frames > 0) {
      AVI_add_audio_chunk(&avi, i.bytes.data(), int32_t(i.bytes.size()));
    }
  }
}

void CRecorder::ReplayPreRecordIntoAlarm() {
  alarm_replayed_seq_ = 0;
  JMutexLock g(pre_lock);
  if (pre_ring_.empty() || !alarm_file) return;
  BeginAlarmRecordLocked();
  std::vector<uint8_t> unit;
  for (const PreItem& i : pre_ring_) {
    if (i.kind == PreItem::kVideo) {
      try {
        unit.resize(kAlarmRecordHeaderBytes + i.bytes.size());
      } catch (...) {
        break;
      }
      memcpy(unit.data() + kAlarmRecordHeaderBytes, i.bytes.data(), i.bytes.size());
      WriteAlarmVideo(unit.data(), int32_t(i.bytes.size()), i.time);
    } else if (i.kind == PreItem::kVoice) {
      uint8_t header[kAlarmRecordHeaderBytes];
      BuildAlarmRecordHeader({kAlarmAudioRecord, i.codec, uint32_t(i.bytes.size()), Le32(i.rtp_time)}, header);
      WriteAlarmDataLocked(header, sizeof header);
      WriteAlarmDataLocked(i.bytes.data(), int32_t(i.bytes.size()));
    }
  }
  alarm_replayed_seq_ = pre_seq_;
}

// --- segments ------------------------------------------------------------------------------------

int32_t CRecorder::StartSegmentedRecord(const char* folder, const char* prefix, int32_t seconds) {
  RecorderLock g(record_lock);
  return StartSegmentedRecordLocked(folder, prefix, seconds);
}

int32_t CRecorder::StartSegmentedRecordLocked(const char* folder, const char* prefix, int32_t seconds) {
  if (recording || !client_) return 0;
  mp4_ = record_format_ == kFormatMp4;
  if (!folder || !*folder || strnlen(folder, sizeof segment_folder_) >= sizeof segment_folder_) {
    LogClient(LogLevel::kError, client_, "segments", "no folder, or one longer than %d bytes",
              int(sizeof segment_folder_ - 1));
    return 0;
  }
  if (!prefix || !*prefix || strnlen(prefix, sizeof segment_prefix_) >= sizeof segment_prefix_ || strchr(prefix, '/') ||
      strcmp(prefix, ".") == 0 || strcmp(prefix, "..") == 0) {
    LogClient(LogLevel::kError, client_, "segments", "the name prefix must be 1 to %d bytes without '/'",
              int(sizeof segment_prefix_ - 1));
    return 0;
  }
  if (seconds < 1 || seconds > 86400) {
    LogClient(LogLevel::kError, client_, "segments", "%d seconds is outside 1 to 86400", int(seconds));
    return 0;
  }
  strcpy(segment_folder_, folder);
  strcpy(segment_prefix_, prefix);
  segment_ms_ = uint32_t(seconds) * 1000;
  if (!NameNextSegment()) return 0;
  client_->record_limit_ms = 0;
  segmenting_ = true;
  segment_named_by_host_ = true;  // until its first frame gives the camera's clock
  if (OpenRecord(true) != 1) {
    segmenting_ = false;
    if (!format_refused)
      LogClient(LogLevel::kError, client_, "segments", "cannot make %s: %s", client_->record_path, strerror(errno));
    return 0;
  }
  return 1;
}

bool CRecorder::NameNextSegment(int64_t wall_us) {
  // The camera's capture time of the segment's first frame where its sender reports gave one.
  const time_t t = wall_us > 0 ? time_t(wall_us / 1000000) : time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const size_t folder_end = strlen(segment_folder_);
  const char* slash = folder_end > 0 && segment_folder_[folder_end - 1] == '/' ? "" : "/";
  char path[sizeof client_->record_path];
  for (int n = 1; n < 100; ++n) {
    char count[8] = "";
    if (n > 1) snprintf(count, sizeof count, "-%d", n);
    const int len = snprintf(path, sizeof path, "%s%s%s-%s%s%s", segment_folder_, slash, segment_prefix_, stamp, count,
                             mp4_ ? ".mp4" : ".avi");
    if (len < 0 || size_t(len) >= sizeof path) {
      LogClient(LogLevel::kError, client_, "segments", "the segment's path is longer than %d bytes",
                int(sizeof path - 1));
      return false;
    }
    // The file just finished may carry the same second: the next one gets the next free name.
    if (strcmp(path, client_->record_path) != 0 && access(path, F_OK) != 0) {
      memcpy(client_->record_path, path, size_t(len) + 1);
      return true;
    }
  }
  LogClient(LogLevel::kError, client_, "segments", "no free name for %s-%s in %s", segment_prefix_, stamp,
            segment_folder_);
  return false;
}

bool CRecorder::StartNextSegment() {
  FinishRecordLocked(true, /*keep_segments=*/true);
  NotifyRecorder(client_, KVNET_EVENT_RECORD, KVNET_RECORD_STOPPED_BY_SDK);
  if (!NameNextSegment(frame_wall_us_) || OpenRecord(false) != 1) {
    if (client_->record_path[0]) {
      LogClient(LogLevel::kError, client_, "segments", "cannot make the next segment %s: %s: the recording ends",
                client_->record_path, strerror(errno));
    }
    segmenting_ = false;
    return false;
  }
  // This key frame begins the new file.
  BeginRecordLocked();
  return true;
}
