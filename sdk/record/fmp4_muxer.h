// Fragmented MP4 through libavformat's MP4 muxer, loaded at run time.
//
// The muxer writes into an I/O callback of ours and hands what it writes to a sink in whole pieces:
// first the init segment (ftyp and an empty moov), then one fragment (moof and mdat) per picture.
// Pictures are stored as they come (no re-encoding); H.264 and H.265 access units in Annex B form,
// whose parameter sets (from the first key frame) become the track's configuration. Sound, when
// asked for, is PCM encoded as AAC by libavcodec's encoder, in the fragment of the next picture. A file sink
// that appends each piece is a recording that reads while it is being written and, after a crash,
// up to its last whole fragment; another sink can send each piece on as it comes.
//
// libavformat is the file named by the environment variable TOVEXLINK_AVFORMAT, or by default
// "libavformat.so.59", opened with dlopen (its libavcodec and libavutil come with it); the SDK never
// links it. The SDK reads the struct layouts of the major-59 headers (libavutil 57), so a library of
// any other major is refused, as is one that lacks an entry point. Loaded once per process by the
// first muxer that opens (a failed load is tried again by the next); KVNET_Cleanup unloads it unless
// a muxer is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AvformatApi;
struct ClientRecord;

// Where the muxer's output goes. Called on the thread that calls the muxer, during its calls.
class IFragmentSink {
 public:
  virtual ~IFragmentSink() = default;
  // Once, before any fragment: ftyp and moov. False stops the muxer (its calls fail from then on).
  virtual bool OnInitSegment(const uint8_t* data, size_t size) = 0;
  // One fragment: moof and mdat of one picture (key: a picture a player can begin with). The last
  // piece, at the close, may also carry the muxer's closing boxes. False stops the muxer.
  virtual bool OnFragment(const uint8_t* data, size_t size, bool key) = 0;
};

// Loads libavformat if it is not loaded yet; true when it is loaded.
bool LoadMuxerLibrary();
// The KVNET_Cleanup step: unloads the library when no muxer is open.
void UnloadMuxerLibrary();

// Sound for the file: 16-bit PCM, turned into AAC by libavcodec's encoder (reached through the
// loaded libavformat). sample_rate 0: no sound track.
struct Fmp4AudioFormat {
  int32_t sample_rate = 0;
  int32_t channels = 1;
};

struct Fmp4VideoFormat {
  bool hevc = false;           // H.265, else H.264
  int32_t width = 0;           // the picture's size (0: the sequence parameter set's)
  int32_t height = 0;
  int32_t frame_rate = 0;      // pictures per second; the last picture's length until the next comes
};

// One fragmented-MP4 stream. Not thread-safe; one owner calls it.
class Fmp4Muxer {
 public:
  Fmp4Muxer() = default;
  Fmp4Muxer(const Fmp4Muxer&) = delete;
  Fmp4Muxer& operator=(const Fmp4Muxer&) = delete;
  ~Fmp4Muxer() { Close(); }

  // Loads the library, sets the muxer up for format with the parameter sets found in key_frame (an
  // access unit that begins the stream; it is not written here) and delivers the init segment to
  // sink (not owned; it outlives the muxer). False, with a log line for client (not owned), when the
  // library is missing, the frame holds no parameter sets, or a step of the muxer fails; nothing is
  // then left open.
  // With audio.sample_rate > 0 the file gets an AAC track too; when the encoder cannot be had, the
  // file goes on without it (one log line) and WriteSound takes nothing.
  bool Open(const ClientRecord* client, const Fmp4VideoFormat& format, const uint8_t* key_frame, size_t size,
            IFragmentSink* sink, const Fmp4AudioFormat& audio = {});
  bool HasSound() const { return encoder_ != nullptr; }
  bool IsOpen() const { return context_ != nullptr; }

  // Writes one picture (an access unit) at time_ms (milliseconds on any clock; times that do not rise
  // are moved just past the previous one) and delivers its fragment. The first picture must be a key
  // frame. False when the muxer or the sink failed; the muxer then takes nothing more.
  bool WritePicture(const uint8_t* data, size_t size, uint32_t time_ms, bool key);
  // Interleaved 16-bit little-endian PCM (bytes of it; any alignment): encoded as AAC, 1024
  // samples a packet, and carried in the fragment of the next picture. Sound before the first
  // picture, or without a sound track, is not kept. False when the muxer failed.
  bool WriteSound(const uint8_t* pcm, size_t bytes);
  // Ends the stream (its closing boxes go to the sink) and frees the muxer; harmless when not open.
  // False when the closing write failed.
  bool Close();

  int32_t pictures() const { return pictures_; }
  bool failed() const { return failed_; }

 private:
  static int WriteCallback(void* opaque, uint8_t* data, int size);
  bool Deliver(bool init, bool key);
  void Free();
  bool OpenEncoder(const Fmp4AudioFormat& audio);
  bool EncodeAndWrite(bool flush);  // flush: the last samples too, and the encoder's delay
  bool SendSamples(size_t count);    // count samples per channel from sound_pending_ into the encoder
  bool DrainEncoder();               // the encoder's packets into the muxer

  const AvformatApi* api_ = nullptr;  // not owned; valid while open: the library stays loaded
  const ClientRecord* client_ = nullptr;  // not owned
  IFragmentSink* sink_ = nullptr;         // not owned
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> pending_;  // what the muxer wrote since the last delivery
  AVCodecContext* encoder_ = nullptr;  // the AAC encoder, or null: no sound track
  AVFrame* sound_frame_ = nullptr;
  AVPacket* sound_packet_ = nullptr;
  std::vector<float> sound_pending_;   // samples waiting for a whole encoder frame (interleaved)
  int64_t sound_samples_ = 0;          // samples handed to the encoder, per channel
  int64_t sound_num_ = 1, sound_den_ = 16000;  // the sound track's time base
  int64_t ToStreamTime(int64_t ms) const;
  int64_t position_ms_ = 0;
  int64_t time_num_ = 1, time_den_ = 1000;  // the track's time base, as the header chose it  // the last picture's time from the first
  uint32_t last_tick_ = 0;
  int32_t frame_ms_ = 40;
  int32_t pictures_ = 0;
  bool failed_ = false;
};

// The parameter sets (H.264 SPS and PPS; H.265 VPS, SPS and PPS) of an Annex B access unit, each
// behind a four-byte start code, in the order they come. Empty when it holds none.
std::vector<uint8_t> AnnexBParameterSets(const uint8_t* data, size_t size, bool hevc);
