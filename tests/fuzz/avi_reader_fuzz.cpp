// Fuzz target: one tagged AVI file per input, read as the file source reads it: the index located
// through the sizes of the header lists, every entry walked, every chunk that fits read, and the seek
// search for every second of the playing time. Checks the reader's promises:
// - the index lies inside the file and holds whole entries;
// - an entry is readable exactly when it lies in the index, and a chunk exactly when it fits;
// - playing times never go backwards;
// - a seek finds only a video chunk whose NAL header is 0x61, at an entry of the index.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sdk/record/avi_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr size_t kCapacity = 1 << 16;  // small, so that the limit is reached

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("avi", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static std::vector<uint8_t> buffer(kCapacity);
  if (fd < 0 || size > (1u << 20)) return 0;
  Check(ftruncate(fd, 0) == 0);
  Check(pwrite(fd, data, size, 0) == ssize_t(size));
  FILE* f = fopen(path.c_str(), "rb");
  Check(f != nullptr);

  TaggedAvi avi;
  if (!OpenTaggedAvi(f, &avi)) {
    fclose(f);
    return 0;
  }
  Check(avi.file_length == size);
  Check(avi.index_start <= avi.index_end && avi.index_end <= size);
  Check((avi.index_end - avi.index_start) % kAviEntryBytes == 0);
  Check(avi.rate != 0 || TaggedAviTotalSeconds(avi) == 0);

  uint32_t last_time = 0;
  AviIndexEntry e;
  for (uint64_t at = avi.index_start; at < avi.index_end; at += kAviEntryBytes) {
    Check(ReadTaggedAviEntry(f, avi, at, &e));
    const uint32_t t = TaggedAviTimeMs(avi, at + kAviEntryBytes);
    Check(t >= last_time);
    last_time = t;
    const bool fits = TaggedAviChunkFits(avi, e, kCapacity);
    Check(fits == (e.length <= kCapacity && uint64_t(e.offset) + 8 + e.length <= size));
    Check(ReadTaggedAviChunk(f, avi, e, buffer.data(), kCapacity) == fits);
  }
  Check(!ReadTaggedAviEntry(f, avi, avi.index_end, &e));
  if (avi.index_start > 0) Check(!ReadTaggedAviEntry(f, avi, avi.index_start - 1, &e));

  const uint32_t total = TaggedAviTotalSeconds(avi);
  for (uint64_t s = 0; s <= total && s < 64; ++s) {
    uint64_t at = 0;
    if (!FindTaggedAviSeekEntry(f, avi, uint32_t(s), kCapacity, &at, &e)) continue;
    Check(at >= avi.index_start && at + kAviEntryBytes <= avi.index_end);
    Check((at - avi.index_start) % kAviEntryBytes == 0);
    Check(at <= avi.index_start + uint64_t(kAviEntriesPerSecond) * s * kAviEntryBytes);
    Check(e.chunk_id == kAviVideoChunk && TaggedAviChunkFits(avi, e, kCapacity));
    Check(ReadTaggedAviChunk(f, avi, e, buffer.data(), kCapacity) && e.length >= 5 && buffer[4] == kAviSeekNalHeader);
  }
  // A damaged frame count gives any playing time: the search stays bounded by the index.
  uint64_t at = 0;
  FindTaggedAviSeekEntry(f, avi, 0xFFFFFFFFu, kCapacity, &at, &e);
  fclose(f);
  return 0;
}
