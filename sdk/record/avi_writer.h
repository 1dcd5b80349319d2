// The AVI writer of the normal recording: a RIFF "AVI " file with one video stream and, once sound
// has been written, one 16-bit PCM stream, a fixed 2 048-byte header area in front of the movi list and
// an idx1 index appended at the close. All numbers in the file are little-endian.
//
// The writer is a plain state record plus five functions. It knows nothing about threads (the
// recorder's lock serialises its callers) and keeps no chunk data of its own: each chunk is handed to
// the C stream as it comes. The recorder gives that stream a buffer (AVI_buffer_stream), so chunks
// reach the file in writes of kAviStreamBufferBytes rather than one system call each.
//
// Calling order: AVI_reset; file = the new stream; AVI_buffer_stream; AVI_set_video_format; the audio
// fields; AVI_begin_output_file; chunks; AVI_close_output_file; the caller closes the stream.
//
// Two rules keep every finished file readable:
// - Sizes and offsets in the file are 32-bit. A chunk that would make the finished file (index
//   included) larger than size_limit is refused and `full` is set; the recorder then ends the
//   recording as it does at its time limit.
// - After a failed write (disk full, device gone), whenever it shows (at a later chunk's write when
//   the stream's buffer is passed on, or at the close's flush), the writer appends nothing more. The
//   file's real length says how far it got: the index keeps exactly the chunks that lie wholly inside
//   it (the counts follow), the rest is cut off, and the close writes idx1 and the header for those.
//   Should even the index not fit, the last chunks give up their room to it, so that the file ends
//   with an index of exactly the chunks it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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
// The recording stream's buffer: at 2 Mbit/s with sound, about four writes a second instead of 75.
constexpr size_t kAviStreamBufferBytes = 64 * 1024;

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
  // The stream's buffer (kAviStreamBufferBytes) once AVI_buffer_stream gave it one. It must outlive
  // every stream it was given to: close the stream before the writer goes.
  std::unique_ptr<char[]> stream_buffer;

  uint64_t position = 0;                    // file position where the next chunk starts
  uint64_t size_limit = kAviMaxFileBytes;   // largest finished file
  int32_t full = 0;    // 1 once a chunk was refused for the size limit
  int32_t failed = 0;  // 1 once a write to the file failed
  int32_t error = 0;   // the errno of the first failed write (ENOSPC, EIO, ...), 0 while none failed
};

// Zeroes the state (the size limit returns to kAviMaxFileBytes); keeps the index's memory and the
// stream buffer.
void AVI_reset(AviWriter* s);
// Makes the writer's buffer the buffer of s->file (fully buffered); call before the first write on
// the stream. False, with the stream left as it is, when there is no file or no memory: the writer is
// correct on any stream, only slower on an unbuffered one.
bool AVI_buffer_stream(AviWriter* s);
// Stores the picture format and the compressor. The frame timing of the main header follows the
// picture size: a height that is a multiple of 288 with a width of at least 352 is a 25 Hz format
// (40 000 us per frame, suggested buffer 144 008), anything else 30 Hz (33 366 us, 120 008). The video
// stream's own rate field carries the real frame rate.
void AVI_set_video_format(AviWriter* s, int32_t height, int32_t width, double frame_rate,
                          uint32_t compressor = kAviCompressorH264);
// Writes the provisional header (no frames, no audio stream, RIFF and movi sizes 0) at the start of
// the file and flushes it, so that it is on disk while the chunks collect in the buffer. Returns 0.
int32_t AVI_begin_output_file(AviWriter* s);
// Append one "00dc" / "01wb" chunk, padded to an even length, and count it (video_frames, audio_bytes).
// 0 once the stream has taken it, or -1 when it was not written (no file, a failed write now or
// earlier, or the size limit). A 0 is not yet a chunk on disk: a later failure may still drop it.
int32_t AVI_add_video_chunk(AviWriter* s, const uint8_t* data, int32_t length);
int32_t AVI_add_audio_chunk(AviWriter* s, const uint8_t* data, int32_t length);
// Flushes the stream, writes idx1 and the final header and empties the index; does not close the
// stream. Returns 0. Afterwards video_frames and audio_bytes count what the finished file holds.
int32_t AVI_close_output_file(AviWriter* s);

// The 2 048-byte header for the state's counts, with the given RIFF and movi list sizes.
void AVI_build_header(const AviWriter& s, uint32_t riff_size, uint32_t movi_size, uint8_t out[kAviHeaderBytes]);
