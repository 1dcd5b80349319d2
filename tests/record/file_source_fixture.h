// Helpers of the playback tests: alarm files recorded by the SDK's own recorder (driven the way the
// receiver drives it) or crafted record by record, tagged AVI files built with the AVI writer, a file
// source whose conduits the test reads itself, and the log of end-of-file events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/conduit.h"
#include "sdk/record/alarm_file.h"
#include "sdk/record/file_source.h"

namespace playtest {

// One video frame of a recording and the tick at which it was recorded.
struct Frame {
  std::vector<uint8_t> data;
  uint32_t time = 0;
  bool key = false;  // where the recorder begins a file: an IDR picture, every JPEG image
};

// n H.264 pictures of 160 x 120 from libx264, a key frame (beginning with SPS and PPS) every gop
// pictures, step_ms apart from t0.
std::vector<Frame> H264Frames(int n, int gop, uint32_t step_ms, uint32_t t0 = 1000000);
// n JPEG images of 160 x 120 from libturbojpeg, step_ms apart.
std::vector<Frame> JpegFrames(int n, uint32_t step_ms, uint32_t t0 = 1000000);

// The index-th 20 ms voice frame (320 samples of a 16 kHz tone) encoded with codec.
std::vector<uint8_t> VoiceFrame(uint8_t codec, int index);
// The PCM that a fresh decoder makes of frames, one after the other.
std::vector<uint8_t> DecodeVoice(uint8_t codec, const std::vector<std::vector<uint8_t>>& frames);

// Records an alarm file through the recorder: each frame as the receiver completes it (the file
// begins at the first key frame), then audio_per_frame voice frames. Returns the voice frames that
// went into the file, in order.
std::vector<std::vector<uint8_t>> RecordAlarm(const std::string& path, uint8_t payload,
                                              const std::vector<Frame>& frames, int audio_per_frame = 0,
                                              uint8_t codec = KVNET_AUDIO_PCMU, int32_t frame_rate = 25);

// An alarm file written record by record, for files the recorder would never write.
class AlarmBuilder {
 public:
  explicit AlarmBuilder(uint8_t payload, uint8_t codec = KVNET_AUDIO_PCMU);
  // Returns the record's offset.
  uint32_t Video(const std::vector<uint8_t>& frame, uint32_t time, uint16_t nal_type);
  uint32_t Audio(const std::vector<uint8_t>& voice, uint32_t time = 0);
  // A raw record header (any type and announced length) followed by the given bytes.
  uint32_t Raw(uint16_t type, uint16_t subtype, uint32_t length, uint32_t time, const std::vector<uint8_t>& bytes);
  // Appends the index section for entries (by default the key records so far).
  void Index();
  void Index(const std::vector<AlarmIndexEntry>& entries);
  void Write(const std::string& path) const;
  std::vector<AlarmIndexEntry> keys;

 private:
  bool jpeg_;
  uint8_t codec_;
  std::vector<uint8_t> bytes_;
};

// One chunk of a tagged AVI file.
struct AviChunk {
  bool video = true;
  std::vector<uint8_t> data;
};
// seconds x 25 pictures, each followed by two audio chunks of audio_bytes: the layout of 75 index
// entries a second. Picture i is a start code, then 0x61 for every 25th picture (a seek point) and
// 0x41 for the others, then bytes that depend on i.
std::vector<AviChunk> AviPictures(int seconds, size_t audio_bytes = 640);
// The chunks through the AVI writer at the given rate (160 x 120), then the vendor tag at 336 when tag.
void WriteAvi(const std::string& path, const std::vector<AviChunk>& chunks, double rate, bool tag = true,
              uint32_t compressor = kAviCompressorH264);
// File position of idx1 entry k (the writer's idx1 is the last thing in the file).
uint64_t AviEntryPosition(const std::string& path, size_t entries, size_t k);

void PatchLe32(const std::string& path, uint64_t offset, uint32_t value);
uint64_t FileSize(const std::string& path);
void Truncate(const std::string& path, uint64_t size);

// The (7, 0) events per handle; installed as the SDK's event callback by Install().
class EndEvents {
 public:
  static EndEvents& Get();
  static void Callback(KVNET_HANDLE handle, int32_t event, int32_t detail, uint32_t user_data);
  void Install();
  // Forgets the events of handle (a new client may get the address of an old one).
  void Forget(const void* handle);
  int Count(const void* handle);
  // Waits until handle has count events; false after timeout_ms.
  bool WaitFor(const void* handle, int count, int timeout_ms = 10000);
  std::vector<std::pair<int32_t, int32_t>> Others();  // events other than (7, 0), in order

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const void*, int> ends_;
  std::vector<std::pair<int32_t, int32_t>> others_;
};

struct Played {
  std::vector<uint8_t> data;
  int32_t time_ms;
};

// A file source without a display thread, on a client record set up as KVNET_OpenFile sets one up
// (conduits of the file client's sizes), whose conduits the test reads.
class FilePlayer {
 public:
  // play_own_recordings: as for a host that asked for the SDK's own AVI recordings.
  explicit FilePlayer(const std::string& path, bool play_own_recordings = false);
  ~FilePlayer();
  int32_t Open() { return source->Open(); }
  void Start();
  // Reads frames (draining the audio into pcm) until n frames came; stops early after quiet_ms
  // without any frame.
  std::vector<Played> Read(size_t n, int quiet_ms = 3000);
  // Reads everything until the ends-th (7, 0) has come and the conduits are empty.
  std::vector<Played> ReadToEnd(int ends);
  void DrainAudio();
  int Ends() { return EndEvents::Get().Count(&client); }

  ClientRecord client;
  CBufferConduit video;
  CBufferConduit audio;
  std::unique_ptr<CAVSource_File> source;
  std::vector<uint8_t> pcm;
};

}  // namespace playtest
