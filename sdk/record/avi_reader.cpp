#include "sdk/record/avi_reader.h"

#include <sys/types.h>

#include <cstring>

#include "sdk/record/byte_order.h"

namespace {

constexpr char kTag[] = "Tarnowfield";
constexpr uint64_t kTagOffset = 336;

bool ReadAt(FILE* f, uint64_t offset, void* out, size_t n) {
  if (offset > uint64_t(INT64_MAX) || fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  return fread(out, 1, n, f) == n;
}

// A chunk header at *at: its id, then *at moves past the chunk (payload padded to an even length).
bool SkipChunk(FILE* f, uint64_t length, uint64_t* at, uint32_t* id) {
  uint8_t head[8];
  if (*at + 8 > length || !ReadAt(f, *at, head, sizeof head)) return false;
  const uint64_t size = Le32(head + 4);
  *id = Le32(head);
  *at += 8 + size + (size & 1);
  return true;
}

}  // namespace

bool OpenTaggedAvi(FILE* f, TaggedAvi* avi) {
  *avi = TaggedAvi{};
  uint8_t riff[4];
  char tag[sizeof kTag - 1];
  if (!ReadAt(f, 0, riff, sizeof riff) || memcmp(riff, "RIFF", 4) != 0) return false;
  if (!ReadAt(f, kTagOffset, tag, sizeof tag) || memcmp(tag, kTag, sizeof tag) != 0) return false;
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0) return false;
  avi->file_length = uint64_t(end);

  uint8_t word[4];
  if (!ReadAt(f, 48, word, 4)) return false;
  avi->total_frames = Le32(word);
  if (!ReadAt(f, 132, word, 4)) return false;
  avi->rate = Le32(word);

  // The hdrl list's size counts from offset 20; then the chunk after it and the movi list are
  // skipped by their sizes, and idx1 follows.
  if (!ReadAt(f, 16, word, 4)) return true;
  const uint64_t hdrl = Le32(word);
  uint64_t at = 20 + hdrl + (hdrl & 1);
  uint32_t id = 0;
  if (!SkipChunk(f, avi->file_length, &at, &id) || !SkipChunk(f, avi->file_length, &at, &id)) return true;
  uint8_t head[8];
  if (at + 8 > avi->file_length || !ReadAt(f, at, head, sizeof head) || memcmp(head, "idx1", 4) != 0) return true;
  const uint64_t start = at + 8;
  uint64_t stop = start + Le32(head + 4);
  if (stop > avi->file_length) stop = avi->file_length;
  avi->index_start = start;
  avi->index_end = start + (stop - start) / kAviEntryBytes * kAviEntryBytes;
  return true;
}

uint32_t TaggedAviTotalSeconds(const TaggedAvi& avi) { return avi.rate == 0 ? 0 : avi.total_frames / avi.rate; }

bool ReadTaggedAviEntry(FILE* f, const TaggedAvi& avi, uint64_t at, AviIndexEntry* entry) {
  if (at < avi.index_start || at + kAviEntryBytes > avi.index_end || (at - avi.index_start) % kAviEntryBytes != 0)
    return false;
  uint8_t raw[kAviEntryBytes];
  if (!ReadAt(f, at, raw, sizeof raw)) return false;
  *entry = {Le32(raw), Le32(raw + 4), Le32(raw + 8), Le32(raw + 12)};
  return true;
}

bool TaggedAviChunkFits(const TaggedAvi& avi, const AviIndexEntry& entry, size_t capacity) {
  return entry.length <= capacity && uint64_t(entry.offset) + 8 + entry.length <= avi.file_length;
}

bool ReadTaggedAviChunk(FILE* f, const TaggedAvi& avi, const AviIndexEntry& entry, uint8_t* out, size_t capacity) {
  if (!TaggedAviChunkFits(avi, entry, capacity)) return false;
  return entry.length == 0 || ReadAt(f, uint64_t(entry.offset) + 8, out, entry.length);
}

uint32_t TaggedAviTimeMs(const TaggedAvi& avi, uint64_t next_entry) {
  const uint64_t bytes_per_second = uint64_t(kAviEntryBytes) * kAviEntriesPerSecond;
  return uint32_t((next_entry - avi.index_start) / bytes_per_second * 1000);
}

bool FindTaggedAviSeekEntry(FILE* f, const TaggedAvi& avi, uint32_t seconds, size_t capacity, uint64_t* at,
                            AviIndexEntry* entry) {
  // 75 x seconds is a multiple of three and the search visits only multiples of three down to 0; those
  // past the last entry are skipped at once, so that a damaged frame count cannot make the search long.
  const uint64_t entries = (avi.index_end - avi.index_start) / kAviEntryBytes;
  if (entries == 0) return false;
  int64_t k = int64_t(kAviEntriesPerSecond) * seconds;
  if (uint64_t(k) >= entries) k = int64_t((entries - 1) / 3 * 3);
  for (; k >= 0; k -= 3) {
    const uint64_t pos = avi.index_start + uint64_t(k) * kAviEntryBytes;
    AviIndexEntry e;
    if (!ReadTaggedAviEntry(f, avi, pos, &e) || e.chunk_id != kAviVideoChunk || e.length < 5 ||
        !TaggedAviChunkFits(avi, e, capacity))
      continue;
    uint8_t nal = 0;
    if (!ReadAt(f, uint64_t(e.offset) + 8 + 4, &nal, 1) || nal != kAviSeekNalHeader) continue;
    *at = pos;
    *entry = e;
    return true;
  }
  return false;
}
