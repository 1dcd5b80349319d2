#include "sdk/record/file_source.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/sync/event.h"
#include "sdk/core/client_record.h"
#include "sdk/core/notify.h"
#include "sdk/core/conduit.h"
#include "sdk/core/log.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/byte_order.h"
#include "sdk/core/pacing.h"
#include "vendor/voice/include/hi_voice.h"

namespace {

// Queued closed frames up to which the source writes more: it keeps the source close to the display,
// so that a seek takes effect at once.
constexpr int32_t kJpegQueuedFrames = 3;
constexpr int32_t kH264QueuedFrames = 5;
constexpr int32_t kAnyQueuedFrames = 0x7FFFFFFF;  // AVI: as much as the conduit takes
// Decoded audio records yielding more samples than these are dropped.
constexpr int32_t kJpegAlarmMaxSamples = 959;
constexpr int32_t kH264AlarmMaxSamples = 1023;
// The file client's audio conduit holds 2 048 bytes: PCM goes in pieces it can always take whole.
constexpr int32_t kAudioPieceBytes = 1024;

bool BeginsWithStartCode(const uint8_t* p, uint32_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

}  // namespace

CAVSource_File::CAVSource_File(const char* file_path, DisplayFactory make_display, bool play_own_recordings)
    : make_display_(make_display), play_own_recordings_(play_own_recordings) {
  if (file_path && strnlen(file_path, sizeof path) < sizeof path) strcpy(path, file_path);
}

CAVSource_File::~CAVSource_File() {
  Stop();
  Close();
}

int32_t CAVSource_File::Open() {
  if (!client || !video_conduit || !audio_conduit || path[0] == '\0' || file) return 0;
  file.reset(fopen(path, "rb"));
  if (!file) return 0;
  if (OpenTaggedAvi(file.get(), &avi_)) {
    kind = kAvi;
    client->frame_rate = int32_t(avi_.rate);
    client->replay_total_s = TaggedAviTotalSeconds(avi_);
    client->video_payload = KVNET_VIDEO_H264;
  } else if (play_own_recordings_ && OpenOwnAviFile()) {
    kind = kOwnAvi;
  } else if (!OpenAlarmFile()) {
    return 0;
  }
  const bool jpeg = kind == kJpegAlarm || (kind == kOwnAvi && own_.compressor == kAviCompressorJpeg);
  buffer_bytes_ = jpeg ? kJpegBufferBytes : kBufferBytes;
  frame_buffer = BigBuffer(size_t(buffer_bytes_));
  audio_buffer_.reset(new (std::nothrow) uint8_t[kAudioBufferBytes]);
  voice_state_.reset(new (std::nothrow) uint8_t[HI_VOICE_STATE_SIZE]);
  pcm_.reset(new (std::nothrow) int16_t[HI_VOICE_MAX_DECODED_SAMPLES]);
  if (!frame_buffer || !audio_buffer_ || !voice_state_ || !pcm_) return 0;
  if (make_display_ && !StartDisplay()) {
    frame_buffer.reset();
    return 0;
  }
  return 1;
}

bool CAVSource_File::OpenAlarmFile() {
  AlarmFileInfo info;
  // Finds the index through the trailer, or rebuilds it and appends it through a second handle.
  if (!LoadAlarmFile(file.get(), path, &info)) return false;
  client->video_payload = info.params.video_payload;
  client->audio_codec = info.params.audio_codec;
  client->video_width = info.params.width;
  client->video_height = info.params.height;
  client->vendor_server = info.params.vendor_server;
  client->frame_rate = info.params.frame_rate;
  kind = info.params.video_payload == KVNET_VIDEO_JPEG ? kJpegAlarm : kH264Alarm;
  index_ = std::move(info.index.entries);
  records_end_ = info.index.records_end;
  uint32_t base = 0, total = 0;
  AlarmPlayingTime(index_, &base, &total);
  client->replay_base_time = base;
  client->replay_total_s = total;
  client->replay_current_s = 0;
  return true;
}

void CAVSource_File::Close() {
  file.reset();
  frame_buffer.reset();
  display.reset();
  audio_buffer_.reset();
  voice_state_.reset();
  pcm_.reset();
}

bool CAVSource_File::StartDisplay() {
  display = make_display_(client);
  if (!display) return false;
  if (!display->SetupDecoder()) return false;
  if (display->Start() != 0) {
    display->ReleaseDecoder();
    return false;
  }
  return true;
}

void CAVSource_File::StopDisplay() {
  if (!display) return;
  display->RequestStop();  // also cuts a pacing wait short: a slow picture may be due seconds ahead
  display->Wait();
  display->ReleaseDecoder();
}

int32_t CAVSource_File::Stop() {
  StopDisplay();
  return StopCommon();
}

int32_t CAVSource_File::Run() {
  if (!file || !frame_buffer || !video_conduit || !audio_conduit) return -5;
  InitPacing(client, client->frame_rate);
  switch (kind) {
    case kAvi:
      return RunAvi();
    case kOwnAvi:
      return RunOwnAvi();
    case kH264Alarm:
    case kJpegAlarm:
      return RunAlarm();
    default:
      return -5;
  }
}

// --- the end of the file, seeks, writes ----------------------------------------------------------

void CAVSource_File::ReachEnd() {
  if (frame_open_) {
    // The last frame of an H.264 file is complete: close it so that it is shown. An empty closing
    // write rather than EndFrame, because only a write raises the data signal for a reader that found
    // the frame still open.
    video_conduit->Write(nullptr, 0, kFrameEnds, int32_t(open_frame_time_), kFirstStream);
    frame_open_ = false;
    EmitTapFrame();
  }
  if (at_end_) return;
  at_end_ = true;
  Notify(client, KVNET_EVENT_FILE_END, 0);
}

void CAVSource_File::WaitAtEnd(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms && !stop_requested && !client->seek_pending; waited += 10) Sleep(10);
}

void CAVSource_File::EndSeek(uint32_t target_s) {
  // A newer request (another target) stays pending for the next step. This also repairs a target
  // read before the host's store of it became visible here (the fields are relaxed atomics): the
  // step runs again with the new one.
  if (client->seek_target_s != target_s) return;
  client->seek_pending = 0;
  ++client->taps.file_seeks;
}

void CAVSource_File::TapVideo(const uint8_t* data, int32_t length, uint32_t time_ms) {
  // What is read while a seek waits is dropped by the seek: the host does not get it either.
  if (!client->taps.frames.armed() || client->seek_pending) return;
  const int32_t codec = client->video_payload;
  client->taps.Frame(client, data, length, codec, false, AnnexBIsKeyFrame(data, length, codec), kFirstStream, 0,
                     time_ms, false);
}

void CAVSource_File::TapSound(const uint8_t* pcm, int32_t bytes) {
  if (!client->taps.sound.armed() || client->seek_pending || bytes < 2) return;
  // The chunk's 16-bit samples, little-endian as this machine's, moved to an aligned buffer.
  tap_pcm_.resize(size_t(bytes / 2));
  memcpy(tap_pcm_.data(), pcm, tap_pcm_.size() * 2);
  client->taps.Sound(client, tap_pcm_.data(), int32_t(tap_pcm_.size()), 0, 0, false);
}

void CAVSource_File::EmitTapFrame() {
  if (!tap_frame_.empty()) TapVideo(tap_frame_.data(), int32_t(tap_frame_.size()), open_frame_time_);
  tap_frame_.clear();
}

bool CAVSource_File::WriteVideo(const uint8_t* data, int32_t length, FrameEnd end_of_frame, int32_t time_ms,
                                int32_t max_frames, uint32_t sleep_ms) {
  for (;;) {
    if (video_conduit->GetFrameCount() <= max_frames &&
        video_conduit->Write(data, length, end_of_frame, time_ms, kFirstStream))
      return true;
    if (client->seek_pending || stop_requested) return false;
    Sleep(sleep_ms);
  }
}

void CAVSource_File::WriteAudio(const uint8_t* pcm, int32_t bytes) {
  for (int32_t at = 0; at < bytes;) {
    const int32_t piece = std::min(kAudioPieceBytes, bytes - at);
    if (audio_conduit->Write(pcm + at, piece, kFrameGoesOn, 0, kFirstStream)) {
      at += piece;
      continue;
    }
    // A seek resets the audio conduit anyway: what is not in it yet is dropped.
    if (stop_requested || client->seek_pending) return;
    Sleep(10);
  }
}

// --- alarm files ------------------------------------------------------------------------------------

bool CAVSource_File::MoveTo(uint64_t offset) {
  if (offset < uint64_t(kAlarmFileHeaderBytes) || offset + kAlarmRecordHeaderBytes > records_end_) return false;
  if (fseeko(file.get(), off_t(offset), SEEK_SET) != 0) return false;
  position_ = offset;
  return true;
}

int32_t CAVSource_File::RunAlarm() {
  at_end_ = false;
  frame_open_ = false;
  const uint64_t start =
      kind == kH264Alarm && !index_.empty() ? index_.front().offset : uint64_t(kAlarmFileHeaderBytes);
  if (!MoveTo(start)) ReachEnd();
  const uint32_t end_poll_ms = kind == kJpegAlarm ? 50 : 100;
  while (!stop_requested) {
    if (!at_end_ && !PlayAlarmRecord()) ReachEnd();
    SeekAlarm();
    if (at_end_) WaitAtEnd(end_poll_ms);
  }
  return 0;
}

bool CAVSource_File::PlayAlarmRecord() {
  uint8_t raw[kAlarmRecordHeaderBytes];
  if (position_ + sizeof raw > records_end_ || fread(raw, 1, sizeof raw, file.get()) != sizeof raw) return false;
  const AlarmRecordHeader h = ParseAlarmRecordHeader(raw);
  const uint64_t payload_at = position_ + sizeof raw;
  if (h.type != kAlarmVideoRecord && h.type != kAlarmAudioRecord) {
    position_ = payload_at;  // nothing more is read for it
    return true;
  }
  const bool video = h.type == kAlarmVideoRecord;
  // Audio of a JPEG file is read into frame_buffer, of an H.264 file into the 1 024-byte audio buffer.
  uint8_t* const into = video || kind == kJpegAlarm ? frame_buffer.get() : audio_buffer_.get();
  const uint32_t capacity = video || kind == kJpegAlarm ? uint32_t(buffer_bytes_) : uint32_t(kAudioBufferBytes);
  if (payload_at + h.length > records_end_) return false;
  if (h.length > capacity) {
    // Larger than the buffer of its kind: an audio record (a camera's long sound packets; its samples
    // would exceed what the player takes from one record anyway) is passed over, so that the pictures
    // behind it still play; a video record that large ends the file as a damaged one.
    if (video || fseeko(file.get(), off_t(payload_at + h.length), SEEK_SET) != 0) return false;
    position_ = payload_at + h.length;
    if (!oversized_audio_logged_)
      LogClient(LogLevel::kWarning, client, "alarm playback",
                "sound records larger than %d bytes are passed over (their sound is not played)", kAudioBufferBytes);
    oversized_audio_logged_ = true;
    return true;
  }
  if (fread(into, 1, h.length, file.get()) != h.length) return false;
  position_ = payload_at + h.length;

  if (!video) {
    PlayAlarmAudio(into, h.length, h.subtype, h.time);
    return true;
  }
  const int32_t length = int32_t(h.length);
  bool written = false;
  if (kind == kJpegAlarm) {
    written = WriteVideo(into, length, kFrameEnds, int32_t(h.time), kJpegQueuedFrames, 10);
    if (written) TapVideo(into, length, h.time);
  } else {
    // H.264: a record that begins with a start code begins a new frame and closes the one before.
    if (BeginsWithStartCode(into, h.length)) {
      if (frame_open_) video_conduit->EndFrame(int32_t(open_frame_time_), kFirstStream);
      if (frame_open_) EmitTapFrame();
      frame_open_ = false;
    }
    if (!frame_open_) open_frame_time_ = h.time;
    written = WriteVideo(into, length, kFrameGoesOn, 0, kH264QueuedFrames, 20);
    if (written) frame_open_ = true;
    // The host's frame callback gets the frame whole, once it is closed.
    if (written && client->taps.frames.armed()) tap_frame_.insert(tap_frame_.end(), into, into + length);
  }
  // A seek ended the wait: the record is read again unless the seek moves the position (a seek past
  // the last key frame does not, and must not cost a frame).
  if (!written && !MoveTo(payload_at - sizeof raw)) return false;
  return true;
}

void CAVSource_File::PlayAlarmAudio(const uint8_t* frame, uint32_t length, uint16_t codec, uint32_t time_ms) {
  // The sound is decoded to be played (a sound device, playing, at normal speed) or for the host.
  const bool play = !client->audio_end_flag && client->audio_play != 0 && client->replay_speed == 0;
  const bool tap_frames = client->taps.frames.armed(), tap_sound = client->taps.sound.armed();
  if (client->audio_end_flag && !tap_frames && !tap_sound) return;  // no sound device
  if (!voice_ready_) {
    if (HI_VOICE_DecReset(voice_state_.get(), codec) != HI_VOICE_OK) return;  // the next record tries again
    voice_ready_ = true;
  }
  if (!play && !tap_frames && !tap_sound) return;
  // The decoder reads the whole payload that the voice frame announces: it must lie in the record.
  if (length < uint32_t(HI_VOICE_HEADER_SIZE)) return;
  const int32_t words = int16_t(Le16(frame + 2));
  if (words <= 0 || uint32_t(HI_VOICE_HEADER_SIZE + 2 * words) > length) return;
  const bool tap = !client->seek_pending;
  if (tap)
    client->taps.Frame(client, frame + HI_VOICE_HEADER_SIZE, 2 * words, codec, true, true, kFirstStream, 0, time_ms,
                       false);
  if (!play && !tap_sound) return;
  int32_t samples = 0;
  if (HI_VOICE_DecodeFrame(voice_state_.get(), frame, pcm_.get(), &samples) != HI_VOICE_OK) return;
  const int32_t most = kind == kJpegAlarm ? kJpegAlarmMaxSamples : kH264AlarmMaxSamples;
  if (samples <= 0 || samples > most) return;
  if (tap) client->taps.Sound(client, pcm_.get(), samples, 0, time_ms, false);
  if (play) WriteAudio(reinterpret_cast<const uint8_t*>(pcm_.get()), samples * 2);
}

void CAVSource_File::SeekAlarm() {
  if (!client->seek_pending) return;
  const uint32_t target_s = client->seek_target_s;
  client->replay_current_s = target_s;
  // Times are ticks that may wrap: compare them as distances from the first key frame.
  const uint64_t want_ms = uint64_t(target_s) * 1000;
  const uint32_t base = client->replay_base_time;
  const auto found = std::find_if(index_.begin(), index_.end(),
                                  [&](const AlarmIndexEntry& e) { return uint32_t(e.time_ms - base) >= want_ms; });
  if (found != index_.end()) {
    const uint64_t offset = found->offset;
    if (offset >= uint64_t(kAlarmFileHeaderBytes) && offset + kAlarmRecordHeaderBytes <= records_end_) {
      video_conduit->Reset();
      audio_conduit->Reset();
      frame_open_ = false;
      tap_frame_.clear();
      if (MoveTo(offset)) at_end_ = false;
      else ReachEnd();
    } else {
      ReachEnd();  // the entry points outside the records
    }
  }
  EndSeek(target_s);
}

// --- tagged AVI files -------------------------------------------------------------------------------

int32_t CAVSource_File::RunAvi() {
  at_end_ = false;
  avi_position_ = avi_.index_start;
  // Without a stream rate the file has no playing time: it is at its end from the start.
  if (avi_.rate == 0) ReachEnd();
  while (!stop_requested) {
    if (!at_end_) {
      AviIndexEntry e;
      if (!ReadTaggedAviEntry(file.get(), avi_, avi_position_, &e)) {
        ReachEnd();
      } else {
        avi_position_ += kAviEntryBytes;
        uint8_t* const buffer = frame_buffer.get();
        if (e.chunk_id == kAviVideoChunk) {
          if (!ReadTaggedAviChunk(file.get(), avi_, e, buffer, size_t(buffer_bytes_)))
            ReachEnd();
          else if (!WriteVideo(buffer, int32_t(e.length), kFrameEnds, int32_t(TaggedAviTimeMs(avi_, avi_position_)),
                               kAnyQueuedFrames, 10))
            avi_position_ -= kAviEntryBytes;  // read again unless the seek moves the position
          else
            TapVideo(buffer, int32_t(e.length), TaggedAviTimeMs(avi_, avi_position_));
        } else if (e.chunk_id == kAviAudioChunk && (!client->audio_end_flag || client->taps.sound.armed())) {
          if (!ReadTaggedAviChunk(file.get(), avi_, e, buffer, size_t(buffer_bytes_))) {
            ReachEnd();
          } else {
            TapSound(buffer, int32_t(e.length));
            if (!client->audio_end_flag && client->audio_play != 0 && client->replay_speed == 0)
              WriteAudio(buffer, int32_t(e.length));
          }
        }
      }
    }
    SeekAvi();
    if (at_end_) WaitAtEnd(100);
  }
  return 0;
}

void CAVSource_File::SeekAvi() {
  if (!client->seek_pending) return;
  const uint32_t target_s = client->seek_target_s;
  uint64_t at = 0;
  AviIndexEntry e;
  if (avi_.rate != 0 && FindTaggedAviSeekEntry(file.get(), avi_, target_s, size_t(buffer_bytes_), &at, &e) &&
      ReadTaggedAviChunk(file.get(), avi_, e, frame_buffer.get(), size_t(buffer_bytes_))) {
    video_conduit->Reset();
    audio_conduit->Reset();
    // The found chunk is one whole picture: it goes in as a closed frame, and reading goes on with the
    // entry three after it (the next picture; the two between are its sound).
    video_conduit->Write(frame_buffer.get(), int32_t(e.length), kFrameEnds,
                         int32_t(TaggedAviTimeMs(avi_, at + kAviEntryBytes)), kFirstStream);
    TapVideo(frame_buffer.get(), int32_t(e.length), TaggedAviTimeMs(avi_, at + kAviEntryBytes));
    avi_position_ = at + 3 * kAviEntryBytes;
    at_end_ = false;
  }
  EndSeek(target_s);
}

// --- the SDK's own AVI recordings ---------------------------------------------------------------

bool CAVSource_File::OpenOwnAviFile() {
  if (!OpenOwnAvi(file.get(), &own_)) return false;
  const bool jpeg = own_.compressor == kAviCompressorJpeg;
  client->video_payload = jpeg ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264;
  client->video_width = int32_t(own_.width);
  client->video_height = int32_t(own_.height);
  client->frame_rate = own_.period_us == 0 ? 0 : int32_t((1000000 + own_.period_us / 2) / own_.period_us);
  client->replay_base_time = 0;
  client->replay_total_s = OwnAviTotalSeconds(own_);
  client->replay_current_s = 0;
  return true;
}

int32_t CAVSource_File::RunOwnAvi() {
  at_end_ = false;
  own_entry_ = 0;
  own_picture_ = 0;
  if (own_.period_us == 0) ReachEnd();
  const bool jpeg = own_.compressor == kAviCompressorJpeg;
  const int32_t queued = jpeg ? kJpegQueuedFrames : kH264QueuedFrames;
  while (!stop_requested) {
    if (!at_end_) {
      AviIndexEntry e;
      const uint64_t at = own_.table.index_start + uint64_t(own_entry_) * kAviEntryBytes;
      uint8_t* const buffer = frame_buffer.get();
      if (!ReadTaggedAviEntry(file.get(), own_.table, at, &e)) {
        ReachEnd();
      } else if (e.chunk_id == kAviVideoChunk) {
        if (!ReadTaggedAviChunk(file.get(), own_.table, e, buffer, size_t(buffer_bytes_))) {
          ReachEnd();
        } else if (WriteVideo(buffer, int32_t(e.length), kFrameEnds, int32_t(OwnAviPictureTimeMs(own_, own_picture_)), queued,
                              10)) {
          TapVideo(buffer, int32_t(e.length), OwnAviPictureTimeMs(own_, own_picture_));
          ++own_entry_;
          ++own_picture_;
        }  // else a seek or a stop ended the wait: read again unless the seek moves on
      } else {
        ++own_entry_;
        const bool play = !client->audio_end_flag && client->audio_play != 0 && client->replay_speed == 0;
        if (e.chunk_id == kAviAudioChunk && (play || client->taps.sound.armed()) &&
            ReadTaggedAviChunk(file.get(), own_.table, e, buffer, size_t(buffer_bytes_))) {
          TapSound(buffer, int32_t(e.length));
          if (play) WriteAudio(buffer, int32_t(e.length));
        }
      }
    }
    SeekOwnAvi();
    if (at_end_) WaitAtEnd(100);
  }
  return 0;
}

void CAVSource_File::SeekOwnAvi() {
  if (!client->seek_pending) return;
  const uint32_t target_s = client->seek_target_s;
  size_t picture = 0;
  if (FindOwnAviKeyPicture(file.get(), own_, target_s, size_t(buffer_bytes_), &picture)) {
    video_conduit->Reset();
    audio_conduit->Reset();
    own_picture_ = picture;
    own_entry_ = own_.video_entries[picture];
    client->replay_current_s = OwnAviPictureTimeMs(own_, picture) / 1000;
    at_end_ = false;
  }
  EndSeek(target_s);
}
