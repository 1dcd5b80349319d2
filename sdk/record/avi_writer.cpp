#include "sdk/record/avi_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "sdk/record/byte_order.h"

static_assert(std::endian::native == std::endian::little, "idx1 entries are written from memory as they are");

namespace {

constexpr uint32_t kVideoChunk = FourCC("00dc");
constexpr uint32_t kAudioChunk = FourCC("01wb");
constexpr uint32_t kKeyFrameFlag = 0x10;
constexpr uint32_t kAvihFlags = 0x810;  // AVIF_TRUSTCKTYPE | AVIF_HASINDEX
constexpr uint32_t kMoviListSizeBase = 2044;  // offset of "movi": the list size counts from there
constexpr int32_t kJunkEnd = 2028;  // JUNK size = kJunkEnd - JUNK offset; its payload ends at 2 036

void PutId(uint8_t* p, const char (&id)[5]) { memcpy(p, id, 4); }

uint64_t ChunkEnd(const AviIndexEntry& e) { return uint64_t(e.offset) + 8 + e.length + (e.length & 1); }

// A write or flush just failed: the writer is failed, and the first cause is kept for the log.
void NoteFailure(AviWriter* s) {
  if (!s->failed || s->error == 0) s->error = errno != 0 ? errno : EIO;
  s->failed = 1;
}

// Writes all n bytes into the stream or marks the writer failed. On a buffered stream a full count
// only means the stream has taken the bytes; a failure to pass them on shows at a later write or at
// the flush.
bool WriteAll(AviWriter* s, const void* data, size_t n) {
  if (n == 0) return true;
  if (fwrite(data, 1, n, s->file) == n) return true;
  NoteFailure(s);
  return false;
}

// How many bytes of the file reached it. The file is written from offset 0 on without a seek until
// the close, so its length is the count; a stream that is not a regular file tells its position.
uint64_t BytesInFile(FILE* f) {
  struct stat st {};
  const int fd = fileno(f);
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return uint64_t(st.st_size);
  const off_t at = ftello(f);
  return at > 0 ? uint64_t(at) : 0;
}

void DropLastChunk(AviWriter* s) {
  const AviIndexEntry& e = s->index.back();
  if (e.chunk_id == kVideoChunk) {
    s->video_frames -= 1;
  } else {
    s->audio_bytes -= e.length;
  }
  s->index.pop_back();
}

// A write failed: from now on nothing more is appended. Keeps the chunks that lie wholly inside the
// first `room` bytes of the file and, with keep_room_for_index, leaves room behind them for their
// index inside the same bytes; places the stream at the end of the last kept chunk.
void KeepWholeChunks(AviWriter* s, uint64_t room, bool keep_room_for_index) {
  s->failed = 1;
  const auto needed = [&](const AviIndexEntry& e) {
    return ChunkEnd(e) + (keep_room_for_index ? 8 + 16 * uint64_t(s->index.size()) : 0);
  };
  while (!s->index.empty() && needed(s->index.back()) > room) DropLastChunk(s);
  s->position = s->index.empty() ? uint64_t(kAviHeaderBytes) : ChunkEnd(s->index.back());
  clearerr(s->file);
  // What lies behind is overwritten by idx1 and cut off at the close.
  fseeko(s->file, off_t(s->position), SEEK_SET);
  clearerr(s->file);
}

// A write has failed, now or earlier: let whatever the stream still holds go (or fail) first, then
// learn from the file how far it got.
void RecoverFromFailure(AviWriter* s) {
  fflush(s->file);
  clearerr(s->file);
  KeepWholeChunks(s, BytesInFile(s->file), false);
}

int32_t AddChunk(AviWriter* s, uint32_t id, uint32_t flags, const uint8_t* data, int32_t length) {
  errno = 0;
  if (!s->file || s->failed || length < 0 || (length > 0 && !data)) return -1;
  const uint64_t start = s->position;
  const uint64_t end = start + 8 + uint64_t(length) + (length & 1);
  const uint64_t finished = end + 8 + 16 * (uint64_t(s->index.size()) + 1);
  if (finished > s->size_limit) {
    s->full = 1;
    return -1;
  }
  try {
    s->index.push_back({id, flags, uint32_t(start), uint32_t(length)});
  } catch (...) {
    return -1;  // no memory for the entry: the chunk is not written
  }
  if (id == kVideoChunk) {
    s->video_frames += 1;
  } else {
    s->audio_bytes += uint32_t(length);
  }
  uint8_t head[8];
  PutLe32(head, id);
  PutLe32(head + 4, uint32_t(length));
  static const uint8_t kPad = 0;
  if (WriteAll(s, head, 8) && WriteAll(s, data, size_t(length)) && (!(length & 1) || WriteAll(s, &kPad, 1))) {
    s->position = end;
    return 0;
  }
  // This chunk, and perhaps some before it that waited in the stream's buffer, did not reach the
  // file whole.
  RecoverFromFailure(s);
  return -1;
}

// idx1 for the index at the stream's position (the end of the last chunk), pushed out to the file.
bool WriteIndex(AviWriter* s) {
  uint8_t head[8];
  PutId(head, "idx1");
  PutLe32(head + 4, uint32_t(16 * s->index.size()));
  const bool written = WriteAll(s, head, 8) && WriteAll(s, s->index.data(), 16 * s->index.size());
  return fflush(s->file) == 0 && written && !ferror(s->file);
}


// The header area, front to back: RIFF and the hdrl list's head, avih, the video stream list, the
// audio stream list (when there is sound), a JUNK chunk that fills the area up to the movi list's
// head at 2 036. Each step writes its part at `out` and returns its length (or where it ends).
//
// The video format chunk is the 40-byte bitmap header alone: bytes behind it would be read as codec
// data. The JUNK chunk takes up what the layout leaves, so that movi begins at 2 044 whatever goes
// in front of it.
constexpr int32_t kMainHeaderEnd = 88;       // RIFF head, hdrl head, avih (56 bytes)
constexpr uint32_t kVideoFormatBytes = 40;   // BITMAPINFOHEADER
constexpr uint32_t kAudioFormatBytes = 18;   // WAVEFORMATEX with its extra-size field
constexpr uint32_t kStreamHeaderBytes = 56;

// avih: the frame timing, the counts and the picture size. Returns where the stream lists begin.
int32_t PutMainHeader(const AviWriter& s, uint32_t streams, uint8_t* out) {
  PutId(out + 24, "avih");
  PutLe32(out + 28, kStreamHeaderBytes);
  PutLe32(out + 32, uint32_t(s.us_per_frame));
  PutLe32(out + 36, 3600000);  // maximum bytes per second
  PutLe32(out + 40, 512);      // padding granularity
  PutLe32(out + 44, kAvihFlags);
  PutLe32(out + 48, uint32_t(s.video_frames));
  PutLe32(out + 56, streams);
  PutLe32(out + 60, uint32_t(s.suggested_buffer));
  PutLe32(out + 64, uint32_t(s.width));
  PutLe32(out + 68, uint32_t(s.height));
  return kMainHeaderEnd;
}

// A "LIST" "strl" with its strh of the given type and handler; returns the offset of the strf chunk.
int32_t PutStreamListHead(uint8_t* out, uint32_t format_bytes, const char (&type)[5], uint32_t handler) {
  PutId(out, "LIST");
  PutLe32(out + 4, 4 + 8 + kStreamHeaderBytes + 8 + format_bytes);
  PutId(out + 8, "strl");
  PutId(out + 12, "strh");
  PutLe32(out + 16, kStreamHeaderBytes);
  PutId(out + 20, type);
  PutLe32(out + 24, handler);
  PutLe32(out + 40, 1);  // scale
  return 20 + int32_t(kStreamHeaderBytes);
}

// The video stream: strh with the frame rate and length, strf with the bitmap header.
int32_t PutVideoStreamList(const AviWriter& s, uint8_t* out) {
  PutLe32(out + 44, uint32_t(int64_t(s.frame_rate)));  // rate, truncated
  PutLe32(out + 52, uint32_t(s.video_frames));         // length
  uint8_t* f = out + PutStreamListHead(out, kVideoFormatBytes, "vids", s.compressor);
  PutId(f, "strf");
  PutLe32(f + 4, kVideoFormatBytes);
  PutLe32(f + 8, kVideoFormatBytes);  // the bitmap header's own size
  PutLe32(f + 12, uint32_t(s.width));
  PutLe32(f + 16, uint32_t(s.height));
  PutLe16(f + 20, 1);   // planes
  PutLe16(f + 22, 16);  // bit count
  PutLe32(f + 24, s.compressor);
  PutLe32(f + 28, uint32_t(s.width) * uint32_t(s.height));
  return int32_t(f - out) + 8 + int32_t(kVideoFormatBytes);
}

// The sound stream: strh with the sample rate and size (its length stays 0), strf with the PCM format.
int32_t PutAudioStreamList(const AviWriter& s, uint8_t* out) {
  uint32_t sample_size = uint32_t(s.channels) * uint32_t((s.bits_per_sample + 7) / 8);
  if (sample_size == 0) sample_size = 1;
  PutLe32(out + 44, uint32_t(s.sample_rate));
  PutLe32(out + 64, sample_size);
  uint8_t* f = out + PutStreamListHead(out, kAudioFormatBytes, "auds", 0);
  PutId(f, "strf");
  PutLe32(f + 4, kAudioFormatBytes);
  PutLe16(f + 8, uint32_t(s.audio_format));
  PutLe16(f + 10, uint32_t(s.channels));
  PutLe32(f + 12, uint32_t(s.sample_rate));
  PutLe32(f + 16, sample_size * uint32_t(s.sample_rate));
  PutLe16(f + 20, sample_size);  // block alignment
  PutLe16(f + 22, uint32_t(s.bits_per_sample));
  return int32_t(f - out) + 8 + int32_t(kAudioFormatBytes);
}

// RIFF "AVI " and the hdrl list's head, whose size runs from offset 20 to the JUNK chunk.
void PutRiffAndHdrlHeads(uint32_t riff_size, int32_t junk, uint8_t* out) {
  PutId(out + 0, "RIFF");
  PutLe32(out + 4, riff_size);
  PutId(out + 8, "AVI ");
  PutId(out + 12, "LIST");
  PutLe32(out + 16, uint32_t(junk - 20));
  PutId(out + 20, "hdrl");
}

// JUNK from the end of the stream lists up to the movi list's head, then that head.
void PutJunkAndMoviHeads(int32_t junk, uint32_t movi_size, uint8_t* out) {
  PutId(out + junk, "JUNK");
  PutLe32(out + junk + 4, uint32_t(kJunkEnd - junk));
  PutId(out + 2036, "LIST");
  PutLe32(out + 2040, movi_size);
  PutId(out + kMoviListSizeBase, "movi");
}
}  // namespace

void AVI_reset(AviWriter* s) {
  std::vector<AviIndexEntry> index = std::move(s->index);
  std::unique_ptr<char[]> buffer = std::move(s->stream_buffer);
  index.clear();
  *s = AviWriter{};
  s->index = std::move(index);
  s->stream_buffer = std::move(buffer);
}

bool AVI_buffer_stream(AviWriter* s) {
  if (!s->file) return false;
  if (!s->stream_buffer) s->stream_buffer.reset(new (std::nothrow) char[kAviStreamBufferBytes]);
  return s->stream_buffer && setvbuf(s->file, s->stream_buffer.get(), _IOFBF, kAviStreamBufferBytes) == 0;
}

void AVI_set_video_format(AviWriter* s, int32_t height, int32_t width, double frame_rate, uint32_t compressor) {
  s->height = height;
  s->width = width;
  s->frame_rate = frame_rate;
  s->compressor = compressor;
  if (height % 288 == 0 && width >= 352) {
    s->us_per_frame = 40000;
    s->suggested_buffer = 144008;
  } else {
    s->us_per_frame = 33366;
    s->suggested_buffer = 120008;
  }
}

void AVI_build_header(const AviWriter& s, uint32_t riff_size, uint32_t movi_size, uint8_t out[kAviHeaderBytes]) {
  memset(out, 0, kAviHeaderBytes);
  const bool audio_list = s.channels != 0 && s.audio_bytes != 0;
  const uint32_t streams = s.audio_bytes != 0 ? 2 : 1;
  int32_t at = PutMainHeader(s, streams, out);
  at = PutVideoStreamList(s, out + at) + at;
  if (audio_list) at = PutAudioStreamList(s, out + at) + at;
  PutRiffAndHdrlHeads(riff_size, at, out);
  PutJunkAndMoviHeads(at, movi_size, out);
}

int32_t AVI_begin_output_file(AviWriter* s) {
  if (!s->file) return 0;
  uint8_t header[kAviHeaderBytes];
  AVI_build_header(*s, 0, 0, header);
  s->position = kAviHeaderBytes;
  // Pushed out at once (one write per recording): a file whose recording never ends still begins
  // with a header that readers recognise, and a disk without room shows before the first chunk.
  if (!WriteAll(s, header, sizeof header) || fflush(s->file) != 0) {
    NoteFailure(s);
    RecoverFromFailure(s);
  }
  return 0;
}

int32_t AVI_add_video_chunk(AviWriter* s, const uint8_t* data, int32_t length) {
  return AddChunk(s, kVideoChunk, kKeyFrameFlag, data, length);
}

int32_t AVI_add_audio_chunk(AviWriter* s, const uint8_t* data, int32_t length) {
  return AddChunk(s, kAudioChunk, 0, data, length);
}

int32_t AVI_close_output_file(AviWriter* s) {
  if (!s->file) return 0;
  // Chunks may still wait in the stream's buffer: their failure shows here.
  if (!s->failed && (fflush(s->file) != 0 || ferror(s->file))) {
    NoteFailure(s);
    RecoverFromFailure(s);
  }
  uint64_t end = s->position;
  for (;;) {
    const uint64_t p = s->position;
    if (WriteIndex(s)) {
      end = p + 8 + 16 * s->index.size();
      break;
    }
    // No room for the index: the last chunks make room for the index of the others (each one
    // dropped frees more than its 16-byte entry, so this ends).
    clearerr(s->file);
    const uint64_t room = BytesInFile(s->file);
    const size_t before = s->index.size();
    if (before == 0) {
      end = p;  // not even an empty idx1 fits
      break;
    }
    KeepWholeChunks(s, room < p + 8 + 16 * before ? room : p + 8 + 16 * before - 1, true);
  }
  if (s->failed) {
    // Cut off what a failed write left behind the end (the remains of a chunk or of an index), so
    // that the RIFF size is the file's length.
    clearerr(s->file);
    fflush(s->file);
    const int fd = fileno(s->file);
    if (fd >= 0 && BytesInFile(s->file) != end && ftruncate(fd, off_t(end)) != 0) {
      // The remains stay behind the end of the RIFF list, where readers do not look.
    }
  }
  uint8_t header[kAviHeaderBytes];
  AVI_build_header(*s, uint32_t(end - 8), uint32_t(s->position - kMoviListSizeBase), header);
  clearerr(s->file);
  if (fseeko(s->file, 0, SEEK_SET) == 0) WriteAll(s, header, sizeof header);
  fflush(s->file);
  s->index.clear();
  return 0;
}
