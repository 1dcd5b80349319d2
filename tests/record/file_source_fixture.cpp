/*
 * Makes recordings for the file player's tests and plays them. Alarm files come from the real
 * recorder in RecordAlarm or record by record from AlarmBuilder, AVI files from WriteAvi; the
 * patch and truncate helpers then alter them on disk. FilePlayer runs a CAVSource_File into two
 * conduits, which the test's thread empties through Read or ReadToEnd. End events arrive through
 * the one SDK callback and are counted in the EndEvents singleton by handle, here the client's
 * address. The callback must be installed before a source starts, which FilePlayer's constructor
 * does.
 */
#include "record/file_source_fixture.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/sync/event.h"
#include "record/record_test_util.h"
#include "sdk/core/sdk_state.h"
#include "sdk/record/avi_writer.h"
#include "sdk/record/byte_order.h"
#include "sdk/stream/source.h"
#include "tests/support/fake_source.h"
#include "vendor/voice/include/hi_voice.h"

namespace playtest {

namespace {

// Throws because a fatal GoogleTest assertion can only be used in functions that return void, and
// most helpers here return a value or are constructors. GoogleTest reports the exception as a
// failure of the running test.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

// Picture i gets the time t0 + i * step_ms, so t0 = 1000 and a step of 40 give 1000, 1040, 1080.
// The key flag is the encoder's own idr mark.
std::vector<Frame> H264Frames(int n, int gop, uint32_t step_ms, uint32_t t0) {
  std::vector<Frame> out;
  const auto encoded = rectest::EncodeH264(160, 120, n, gop);
  for (size_t i = 0; i < encoded.size(); ++i) out.push_back({encoded[i].data, t0 + uint32_t(i) * step_ms, encoded[i].idr});
  return out;
}

// Each JPEG picture stands alone, so all of them are marked as key frames and a recording can
// begin at any of them.
std::vector<Frame> JpegFrames(int n, uint32_t step_ms, uint32_t t0) {
  std::vector<Frame> out;
  for (int i = 0; i < n; ++i) out.push_back({rectest::EncodeJpeg(160, 120, i), t0 + uint32_t(i) * step_ms, true});
  return out;
}

// Encodes 20 ms of a 1 000 Hz tone at 16 kHz. A block of 320 samples holds 20 whole periods, so
// the tone runs on from one index to the next without a jump. The encoder is reset for each call,
// so a frame does not depend on those made before it.
std::vector<uint8_t> VoiceFrame(uint8_t codec, int index) {
  alignas(16) uint8_t state[HI_VOICE_STATE_SIZE];
  Require(HI_VOICE_EncReset(state, codec) == HI_VOICE_OK, "EncReset");
  int16_t samples[320];
  for (int i = 0; i < 320; ++i)
    samples[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * (index * 320 + i) / 16000.0));
  std::vector<uint8_t> frame(HI_VOICE_MAX_FRAME_SIZE);
  Require(HI_VOICE_EncodeFrame(state, samples, frame.data(), 320) == HI_VOICE_OK, "EncodeFrame");
  // The frame's own header gives its size: the 16-bit value at byte 2 counts two-byte words after
  // the header, so 40 stands for the header and 80 more bytes. The buffer starts at the maximum
  // size and is cut to this.
  frame.resize(size_t(HI_VOICE_HEADER_SIZE + 2 * int16_t(Le16(frame.data() + 2))));
  return frame;
}

// One decoder state runs through all the frames, so they must be passed in playing order. The
// result is the 16-bit samples as bytes, ready to compare with FilePlayer's pcm.
std::vector<uint8_t> DecodeVoice(uint8_t codec, const std::vector<std::vector<uint8_t>>& frames) {
  alignas(16) uint8_t state[HI_VOICE_STATE_SIZE];
  Require(HI_VOICE_DecReset(state, codec) == HI_VOICE_OK, "DecReset");
  std::vector<int16_t> pcm(HI_VOICE_MAX_DECODED_SAMPLES);
  std::vector<uint8_t> out;
  for (const auto& f : frames) {
    int32_t n = 0;
    Require(HI_VOICE_DecodeFrame(state, f.data(), pcm.data(), &n) == HI_VOICE_OK, "DecodeFrame");
    const auto* b = reinterpret_cast<const uint8_t*>(pcm.data());
    out.insert(out.end(), b, b + 2 * n);
  }
  return out;
}

// Drives the recorder with pictures and voice, and returns only the voice frames handed over while
// the alarm recording had begun, so a caller can compare them with what the file plays back.
// Frames ahead of the first key picture are passed in but not returned.
std::vector<std::vector<uint8_t>> RecordAlarm(const std::string& path, uint8_t payload, const std::vector<Frame>& frames,
                                              int audio_per_frame, uint8_t codec, int32_t frame_rate) {
  ClientRecord c;
  c.video_width = 160;
  c.video_height = 120;
  c.frame_rate = frame_rate;
  c.video_payload = payload;
  c.audio_codec = codec;
  c.vendor_server = 1;
  // The recorder as a receiver drives it.
  CRecorder* recorder = AttachRecorder(c);
  Require(KVNET_ClientStartAlarmRecord(&c, path.c_str(), 0) == 1, "start alarm recording");
  std::vector<std::vector<uint8_t>> voice;
  int voice_index = 0;
  for (const Frame& f : frames) {
    // The picture is placed behind free space for the record header, while the length passed to
    // the recorder counts the picture alone.
    std::vector<uint8_t> unit(kAlarmRecordHeaderBytes + f.data.size());
    memcpy(unit.data() + kAlarmRecordHeaderBytes, f.data.data(), f.data.size());
    // Called ahead of the key picture itself, so that the recording can open with that picture.
    if (f.key) recorder->BeginRecordingsAtKeyFrame();
    recorder->RecordAlarmVideoFrame(unit.data(), int32_t(f.data.size()), f.time);
    for (int k = 0; k < audio_per_frame; ++k) {
      const std::vector<uint8_t> v = VoiceFrame(codec, voice_index++);
      const uint8_t ts[4] = {0, 0, 0, uint8_t(k)};
      recorder->RecordAlarmAudio(v.data(), int32_t(v.size()), codec, ts);
      if (recorder->IsAlarmBegun()) voice.push_back(v);
    }
  }
  Require(KVNET_ClientStopAlarmRecord(&c) == 1, "stop alarm recording");
  return voice;
}

AlarmBuilder::AlarmBuilder(uint8_t payload, uint8_t codec) : jpeg_(payload == KVNET_VIDEO_JPEG), codec_(codec) {
  AlarmFileParams p;
  p.frame_rate = 25;
  p.video_payload = payload;
  p.audio_codec = codec;
  p.width = 160;
  p.height = 120;
  // The file header goes in first, so from here on the size of bytes_ is the file offset of the
  // next record.
  bytes_.resize(kAlarmFileHeaderBytes);
  BuildAlarmFileHeader(p, bytes_.data());
}

// Appends one record and returns the offset of its header. The length field is written as given
// and not taken from bytes, so a test can make a record that claims more or less than it holds.
uint32_t AlarmBuilder::Raw(uint16_t type, uint16_t subtype, uint32_t length, uint32_t time,
                           const std::vector<uint8_t>& bytes) {
  const uint32_t at = uint32_t(bytes_.size());
  uint8_t head[kAlarmRecordHeaderBytes];
  BuildAlarmRecordHeader({type, subtype, length, time}, head);
  bytes_.insert(bytes_.end(), head, head + sizeof head);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

uint32_t AlarmBuilder::Video(const std::vector<uint8_t>& frame, uint32_t time, uint16_t nal_type) {
  const uint32_t at = Raw(kAlarmVideoRecord, nal_type, uint32_t(frame.size()), time, frame);
  // Key records are remembered with offset and time as they are added; Index() later writes
  // exactly this list.
  if (IsAlarmKeyRecord(jpeg_, nal_type)) keys.push_back({at, time, 0});
  return at;
}

uint32_t AlarmBuilder::Audio(const std::vector<uint8_t>& voice, uint32_t time) {
  return Raw(kAlarmAudioRecord, codec_, uint32_t(voice.size()), time, voice);
}

// Lists the key pictures added so far, so it belongs after the last Video call that should appear
// in the index.
void AlarmBuilder::Index() { Index(keys); }

// Takes any entries, right or wrong, and tells the section builder the offset at which the section
// will start, which is the size before the insert.
void AlarmBuilder::Index(const std::vector<AlarmIndexEntry>& entries) {
  const std::vector<uint8_t> section = BuildAlarmIndexSection(entries, uint32_t(bytes_.size()));
  bytes_.insert(bytes_.end(), section.begin(), section.end());
}

void AlarmBuilder::Write(const std::string& path) const {
  FILE* f = fopen(path.c_str(), "wb");
  Require(f && fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size(), "write alarm file");
  fclose(f);
}

// Makes 75 chunks per second: 25 pictures, each followed by two sound blocks. The pictures are
// filler behind a start code, not decodable video, and are meant for byte comparison. Their
// lengths run from 45 to 51 bytes, so both padded and unpadded chunks occur.
std::vector<AviChunk> AviPictures(int seconds, size_t audio_bytes) {
  std::vector<AviChunk> chunks;
  for (int i = 0; i < 25 * seconds; ++i) {
    std::vector<uint8_t> picture = {0, 0, 0, 1, uint8_t(i % 25 == 0 ? 0x61 : 0x41)};
    for (int k = 0; k < 40 + i % 7; ++k) picture.push_back(uint8_t(i * 31 + k));
    chunks.push_back({true, picture});
    for (int a = 0; a < 2; ++a) {
      std::vector<uint8_t> pcm(audio_bytes);
      // The second block of a picture is the first with 1 added to each byte, so the two cannot be
      // mistaken for each other.
      for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = uint8_t(i * 3 + a + k * 5);
      chunks.push_back({false, pcm});
    }
  }
  return chunks;
}

void WriteAvi(const std::string& path, const std::vector<AviChunk>& chunks, double rate, bool tag, uint32_t compressor) {
  AviWriter w;
  AVI_reset(&w);
  w.file = fopen(path.c_str(), "wb");
  Require(w.file != nullptr, "open avi");
  AVI_set_video_format(&w, 120, 160, rate, compressor);
  w.audio_format = 1;
  w.channels = 1;
  w.sample_rate = 16000;
  w.bits_per_sample = 16;
  AVI_begin_output_file(&w);
  for (const AviChunk& c : chunks) {
    const int32_t r = c.video ? AVI_add_video_chunk(&w, c.data.data(), int32_t(c.data.size()))
                              : AVI_add_audio_chunk(&w, c.data.data(), int32_t(c.data.size()));
    Require(r == 0, "avi chunk");
  }
  AVI_close_output_file(&w);
  fclose(w.file);
  if (!tag) return;
  // Opened with r+b, as wb would empty the finished file. The 11 bytes at 336 fall inside the JUNK
  // payload of the header, with or without audio, so no size or offset in the file changes.
  FILE* f = fopen(path.c_str(), "r+b");
  Require(f && fseeko(f, 336, SEEK_SET) == 0 && fwrite("Tarnowfield", 1, 11, f) == 11, "tag");
  fclose(f);
}

// Counts back from the end, where the index lies in a finished file: with 75 entries, entry 0
// starts 1 200 bytes before the end and entry 74 starts 16 before it. It needs the exact number of
// entries and a file that has not been cut or extended.
uint64_t AviEntryPosition(const std::string& path, size_t entries, size_t k) {
  return FileSize(path) - 16 * (entries - k);
}

// Overwrites four bytes in place, lowest byte first; the file keeps its length as long as the
// offset lies at least four bytes before the end.
void PatchLe32(const std::string& path, uint64_t offset, uint32_t value) {
  uint8_t b[4];
  PutLe32(b, value);
  FILE* f = fopen(path.c_str(), "r+b");
  Require(f && fseeko(f, off_t(offset), SEEK_SET) == 0 && fwrite(b, 1, 4, f) == 4, "patch");
  fclose(f);
}

uint64_t FileSize(const std::string& path) { return rectest::ReadFile(path).size(); }

void Truncate(const std::string& path, uint64_t size) { Require(truncate(path.c_str(), off_t(size)) == 0, "truncate"); }

// --- events ----------------------------------------------------------------------------------------

EndEvents& EndEvents::Get() {
  // Never deleted, so a callback that arrives while the process is ending still finds a live
  // object.
  static EndEvents* events = new EndEvents();
  return *events;
}

// A plain function pointer cannot carry an object, so this is static and goes through Get(). Only
// a file end with detail 0 counts for its handle; a file end with another detail goes to the
// others list, which does not keep the handle.
void EndEvents::Callback(KVNET_HANDLE handle, int32_t event, int32_t detail, uint32_t) {
  EndEvents& e = Get();
  std::lock_guard<std::mutex> g(e.mutex_);
  if (event == KVNET_EVENT_FILE_END && detail == 0)
    ++e.ends_[handle];
  else
    e.others_.push_back({event, detail});
  e.changed_.notify_all();
}

void EndEvents::Install() { Sdk().event_callback = &EndEvents::Callback; }

// A new client can lie at the address of an earlier one, and its count would then start with the
// old player's ends.
void EndEvents::Forget(const void* handle) {
  std::lock_guard<std::mutex> g(mutex_);
  ends_.erase(handle);
}

int EndEvents::Count(const void* handle) {
  std::lock_guard<std::mutex> g(mutex_);
  // The map lookup adds a zero entry for an unknown handle, so even this read changes the map and
  // needs the lock.
  return ends_[handle];
}

// Waits for a total and not for a new event: an end that came before the call counts, and the wait
// then returns at once. False means the count was not reached in time.
bool EndEvents::WaitFor(const void* handle, int count, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  return changed_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ends_[handle] >= count; });
}

std::vector<std::pair<int32_t, int32_t>> EndEvents::Others() {
  std::lock_guard<std::mutex> g(mutex_);
  return others_;
}

// --- the player -------------------------------------------------------------------------------------

FilePlayer::FilePlayer(const std::string& path, bool play_own_recordings) {
  // The callback is in place and the old count gone before the source exists, so no event of this
  // player is missed or added to an old total.
  EndEvents::Get().Install();
  EndEvents::Get().Forget(&client);
  client.is_file_source = 1;
  client.audio_play = 1;
  // These differ from the 160 x 120 of the recordings made here, so a size still at 1600 x 1200
  // after playing was not taken from the file.
  client.video_width = 1600;
  client.video_height = 1200;
  client.frame_rate = 30;
  Require(video.Create(0x400000, kNoFlowControl, 8192, kFramedConduit), "video conduit");
  Require(audio.Create(2048, kNoFlowControl, 8192, kByteConduit), "audio conduit");
  client.video_conduit_ref = &video;
  client.audio_conduit_ref = &audio;
  source = std::make_unique<CAVSource_File>(path.c_str(), /*make_display=*/nullptr, play_own_recordings);
  source->client = &client;
  source->video_conduit = &video;
  source->audio_conduit = &audio;
}

// The conduits are aborted first, as nobody reads them from here on. The source is then stopped
// and closed in the destructor's body, while the client and conduits it points to still exist.
FilePlayer::~FilePlayer() {
  audio.Abort();
  video.Abort();
  source->Stop();
  source->Close();
}

void FilePlayer::Start() { Require(source->Start() == 0, "source thread"); }

// Moves all waiting sound to the end of pcm, which keeps growing over calls. The read takes as
// many bytes as the conduit reports, so buf must be no smaller than the 2048 given to the audio
// conduit.
void FilePlayer::DrainAudio() {
  uint8_t buf[2048];
  for (int32_t n = audio.GetByteCount(); n > 0; n = audio.GetByteCount()) {
    if (audio.ReadBytes(buf, n, nullptr, 0) != n) return;
    pcm.insert(pcm.end(), buf, buf + n);
  }
}

// Returns at n pictures or once quiet_ms have passed without one. Each picture restarts the clock,
// so with quiet_ms = 200 and a picture every 40 ms it keeps reading well beyond 200 ms. Fewer than
// n pictures means the source fell silent.
std::vector<Played> FilePlayer::Read(size_t n, int quiet_ms) {
  std::vector<Played> out;
  // Static, so the large buffer is allocated once for all calls; two threads must not be in here
  // together.
  static std::vector<uint8_t> buf(CAVSource_File::kJpegBufferBytes);
  auto last = std::chrono::steady_clock::now();
  while (out.size() < n && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quiet_ms)) {
    DrainAudio();
    MediaFrameHeader h{};
    const int32_t len = video.ReadFrame(buf.data(), int32_t(buf.size()), nullptr, &h, 0);
    if (len == 0) {
      Sleep(1);
      continue;
    }
    out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + len), h.time_ms});
    last = std::chrono::steady_clock::now();
  }
  DrainAudio();
  return out;
}

// Reads until the end event has been counted ends times since the player was made and the conduit
// is empty; a second run through the file therefore needs ends = 2. After 20 seconds it returns
// what it has, without an error.
std::vector<Played> FilePlayer::ReadToEnd(int ends) {
  std::vector<Played> out;
  static std::vector<uint8_t> buf(CAVSource_File::kJpegBufferBytes);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Everything is in the conduits before the event is sent: once it has come, read what is left.
    const bool ended = Ends() >= ends;
    DrainAudio();
    MediaFrameHeader h{};
    const int32_t len = video.ReadFrame(buf.data(), int32_t(buf.size()), nullptr, &h, 0);
    if (len > 0) {
      out.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + len), h.time_ms});
      continue;
    }
    // Leaves only if the end was seen before the empty read. Were the count taken after it, a
    // picture queued between the two would be left behind.
    if (ended) break;
    Sleep(1);
  }
  DrainAudio();
  return out;
}

}  // namespace playtest
