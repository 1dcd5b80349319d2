#include "sdk/record/avi_repair.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sdk/record/avi_reader.h"
#include "sdk/record/avi_writer.h"
#include "sdk/record/byte_order.h"

namespace {

bool ReadAt(FILE* f, uint64_t offset, void* out, size_t n) {
  return fseeko(f, off_t(offset), SEEK_SET) == 0 && fread(out, 1, n, f) == n;
}

// Walks the chunks from 2 048 into the writer's index and counts, up to the first one that is not a
// whole video or sound chunk inside length bytes (nor inside the 32-bit offsets). Returns where the
// last whole chunk ends.
uint64_t CollectWholeChunks(FILE* f, uint64_t length, AviWriter* w) {
  uint64_t at = kAviHeaderBytes;
  for (;;) {
    uint8_t head[8];
    if (at + 8 > length || !ReadAt(f, at, head, sizeof head)) break;
    const uint32_t id = Le32(head), size = Le32(head + 4);
    const uint64_t end = at + 8 + size + (size & 1);
    if ((id != kAviVideoChunk && id != kAviAudioChunk) || end > length || end > kAviMaxFileBytes) break;
    w->index.push_back({id, id == kAviVideoChunk ? 0x10u : 0u, uint32_t(at), size});
    if (id == kAviVideoChunk) {
      w->video_frames += 1;
    } else {
      w->audio_bytes += size;
    }
    at = end;
  }
  return at;
}

}  // namespace

const char* AVI_repair_file(FILE* f, AviRepairResult* result) {
  *result = AviRepairResult{};
  uint8_t header[kAviHeaderBytes];
  if (!ReadAt(f, 0, header, sizeof header) || !IsOwnAviHeader(header))
    return "not an AVI recording of this SDK (no header of its layout)";
  if (fseeko(f, 0, SEEK_END) != 0) return "cannot find the file's length";
  const off_t end = ftello(f);
  if (end < 0) return "cannot find the file's length";

  AviWriter w;
  AVI_reset(&w);
  const int32_t width = int32_t(Le32(header + 64)), height = int32_t(Le32(header + 68));
  AVI_set_video_format(&w, height, width, double(Le32(header + 132)), Le32(header + 112));
  w.audio_format = 1;
  w.channels = 1;
  w.sample_rate = 16000;
  w.bits_per_sample = 16;
  try {
    w.position = CollectWholeChunks(f, uint64_t(end), &w);
  } catch (...) {
    return "no memory for the index";
  }
  if (w.video_frames == 0) return "the file holds no whole picture";

  // Cut off what lies behind the last whole chunk, then write idx1 and the header as the close does.
  fflush(f);
  if (ftruncate(fileno(f), off_t(w.position)) != 0 || fseeko(f, off_t(w.position), SEEK_SET) != 0)
    return strerror(errno);
  result->cut_bytes = uint64_t(end) - w.position;
  w.file = f;
  AVI_close_output_file(&w);
  w.file = nullptr;
  if (w.failed) return w.error != 0 ? strerror(w.error) : "writing the index failed";
  result->video_frames = w.video_frames;
  result->audio_bytes = w.audio_bytes;
  result->us_per_frame = w.us_per_frame;
  result->frame_rate = Le32(header + 132);
  return nullptr;
}
