// The AVI writer of the normal recording: a RIFF "AVI " file with one video stream and, once sound
// has been written, one 16-bit PCM stream, a fixed 2 048-byte header area in front of the movi list and
// an idx1 index appended at the close. All numbers in the file are little-endian.
//
// The writer is a plain state record plus five functions. It knows nothing about threads (the
// recorder's lock serialises its callers) and does no buffering of its own: each chunk is one 8-byte
// write and one payload write on the C stream, which the recorder opens unbuffered so that a short
// write leaves on disk exactly what the write reported.
//
// Calling order: AVI_reset; file = the new stream; AVI_set_video_format; the audio fields;
// AVI_begin_output_file; chunks; AVI_close_output_file; the caller closes the stream.
//
// Two rules keep every finished file readable:
// - Sizes and offsets in the file are 32-bit. A chunk that would make the finished file (index
//   included) larger than size_limit is refused and `full` is set; the recorder then ends the
//   recording as it does at its time limit.
// - After a failed write (disk full, device gone) the writer appends nothing more: the chunk that
//   failed is dropped from the index and the counts, and the close writes the index and the header
//   for the chunks that reached the file whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t kAviCompressorH264 = FourCC("X264");
constexpr uint32_t kAviCompressorJpeg = FourCC("MJPG");
constexpr int32_t kAviHeaderBytes = 2048;
// The largest file whose RIFF size, movi size and chunk offsets all fit their 32-bit fields.
constexpr uint64_t kAviMaxFileBytes = 0xFFFFFFFFull;

// One idx1 entry, 16 bytes as written.
struct AviIndexEntry {
  uint32_t chunk_id;
  uint32_t flags;   // 0x10 (key frame) for every video chunk, 0 for audio
  uint32_t offset;  // absolute file position of the chunk's 8-byte header
  uint32_t length;  // payload length without the pad byte
};
static_assert(sizeof(AviIndexEntry) == 16);

struct AviWriter {
  FILE* file = nullptr;  // not owned; null = no file
  int32_t width = 0;
  int32_t height = 0;
  double frame_rate = 0;
  uint32_t compressor = 0;
  int32_t video_frames = 0;
  int32_t us_per_frame = 0;
  int32_t suggested_buffer = 0;
  int32_t audio_format = 0;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t bits_per_sample = 0;
  uint32_t audio_bytes = 0;
  std::vector<AviIndexEntry> index;  // one per chunk in file order; this writer's alone
  std::vector<uint8_t> chunk;        // the chunk being written, header and pad included

  uint64_t position = 0;                    // file position where the next chunk starts
  uint64_t size_limit = kAviMaxFileBytes;   // largest finished file
  int32_t full = 0;    // 1 once a chunk was refused for the size limit
  int32_t failed = 0;  // 1 once a write to the file failed
};

// Zeroes the state (the size limit returns to kAviMaxFileBytes); keeps the index's and the chunk's memory.
void AVI_reset(AviWriter* s);
// Stores the picture format and the compressor. The frame timing of the main header follows the
// picture size: a height that is a multiple of 288 with a width of at least 352 is a 25 Hz format
// (40 000 us per frame, suggested buffer 144 008), anything else 30 Hz (33 366 us, 120 008). The video
// stream's own rate field carries the real frame rate.
void AVI_set_video_format(AviWriter* s, int32_t height, int32_t width, double frame_rate,
                          uint32_t compressor = kAviCompressorH264);
// Writes the provisional header (no frames, no audio stream, RIFF and movi sizes 0) at the start of
// the file. Returns 0.
int32_t AVI_begin_output_file(AviWriter* s);
// Append one "00dc" / "01wb" chunk, padded to an even length. 0, or -1 when nothing was written (no
// file, a failed earlier write, or the size limit).
int32_t AVI_add_video_chunk(AviWriter* s, const uint8_t* data, int32_t length);
int32_t AVI_add_audio_chunk(AviWriter* s, const uint8_t* data, int32_t length);
// Writes idx1 and the final header and empties the index; does not close the stream. Returns 0.
int32_t AVI_close_output_file(AviWriter* s);

// The 2 048-byte header for the state's counts, with the given RIFF and movi list sizes.
void AVI_build_header(const AviWriter& s, uint32_t riff_size, uint32_t movi_size, uint8_t out[kAviHeaderBytes]);
