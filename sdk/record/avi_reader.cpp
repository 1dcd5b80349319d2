/*
 * Reads two kinds of AVI recording through their idx1 tables: files recognised by a tag at a fixed
 * offset, and the SDK's own, recognised by their fixed header layout. An open function has to run
 * first; it fills a struct with the file length and the index range, and the later calls check
 * entries and chunks against these. Own files also get a list of the entries that are pictures,
 * from which times and seeks are worked out. Seeking goes backwards in both kinds, from the wanted
 * time to a picture where decoding can start.
 */
#include "sdk/record/avi_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sdk/record/byte_order.h"

namespace {

constexpr char kTag[] = "Tarnowfield";
constexpr uint64_t kTagOffset = 336;

bool ReadAt(FILE* f, uint64_t offset, void* out, size_t n) {
  // The offset is checked before the cast, since off_t is signed and a larger value would turn
  // negative.
  if (offset > uint64_t(INT64_MAX) || fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  return fread(out, 1, n, f) == n;
}

// A chunk header at *at: its id, then *at moves past the chunk (payload padded to an even length).
bool SkipChunk(FILE* f, uint64_t length, uint64_t* at, uint32_t* id) {
  uint8_t head[8];
  // On failure neither *at nor *id is changed. On success a payload of 5 bytes moves *at by 8 + 5
  // + 1 = 14, possibly past the end of the file, which the next bounds check catches.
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
  // A table that claims more than the file holds is cut at the file's end, then rounded down to
  // whole entries: 100 bytes hold six 16-byte entries, 96 bytes.
  if (stop > avi->file_length) stop = avi->file_length;
  avi->index_start = start;
  avi->index_end = start + (stop - start) / kAviEntryBytes * kAviEntryBytes;
  return true;
}

uint32_t TaggedAviTotalSeconds(const TaggedAvi& avi) { return avi.rate == 0 ? 0 : avi.total_frames / avi.rate; }

bool ReadTaggedAviEntry(FILE* f, const TaggedAvi& avi, uint64_t at, AviIndexEntry* entry) {
  // The position must lie in the table and on an entry boundary. The lower bound is tested first
  // so that the subtraction cannot wrap.
  if (at < avi.index_start || at + kAviEntryBytes > avi.index_end || (at - avi.index_start) % kAviEntryBytes != 0)
    return false;
  uint8_t raw[kAviEntryBytes];
  if (!ReadAt(f, at, raw, sizeof raw)) return false;
  *entry = {Le32(raw), Le32(raw + 4), Le32(raw + 8), Le32(raw + 12)};
  return true;
}

bool TaggedAviChunkFits(const TaggedAvi& avi, const AviIndexEntry& entry, size_t capacity) {
  // The offset points at the chunk's 8-byte header, with the payload behind it. The sum is done in
  // 64 bits so that a large offset cannot wrap.
  return entry.length <= capacity && uint64_t(entry.offset) + 8 + entry.length <= avi.file_length;
}

bool ReadTaggedAviChunk(FILE* f, const TaggedAvi& avi, const AviIndexEntry& entry, uint8_t* out, size_t capacity) {
  if (!TaggedAviChunkFits(avi, entry, capacity)) return false;
  // An empty chunk succeeds without touching out.
  return entry.length == 0 || ReadAt(f, uint64_t(entry.offset) + 8, out, entry.length);
}

uint32_t TaggedAviTimeMs(const TaggedAvi& avi, uint64_t next_entry) {
  const uint64_t bytes_per_second = uint64_t(kAviEntryBytes) * kAviEntriesPerSecond;
  // Dividing before multiplying gives whole seconds: with 80 entries passed, 80 / 75 is 1 and the
  // result is 1000 ms. next_entry must not lie before index_start.
  return uint32_t((next_entry - avi.index_start) / bytes_per_second * 1000);
}

bool FindTaggedAviSeekEntry(FILE* f, const TaggedAvi& avi, uint32_t seconds, size_t capacity, uint64_t* at,
                            AviIndexEntry* entry) {
  // 75 x seconds is a multiple of three and the search visits only multiples of three down to 0; those
  // past the last entry are skipped at once, so that a damaged frame count cannot make the search long.
  const uint64_t entries = (avi.index_end - avi.index_start) / kAviEntryBytes;
  if (entries == 0) return false;
  // Signed, so that the loop can end by stepping below 0.
  int64_t k = int64_t(kAviEntriesPerSecond) * seconds;
  // The last multiple of three inside the table: 101 entries give 99.
  if (uint64_t(k) >= entries) k = int64_t((entries - 1) / 3 * 3);
  for (; k >= 0; k -= 3) {
    const uint64_t pos = avi.index_start + uint64_t(k) * kAviEntryBytes;
    AviIndexEntry e;
    // Five bytes are the least that hold a 4-byte start code and the NAL header tested below.
    // Entries that fail are passed over, and *at and *entry are set only on a match.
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

// --- the SDK's own recordings ---------------------------------------------------------------------

bool IsOwnAviHeader(const uint8_t (&h)[kAviHeaderBytes]) {
  return memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "AVI ", 4) == 0 && memcmp(h + 12, "LIST", 4) == 0 &&
         memcmp(h + 20, "hdrl", 4) == 0 && memcmp(h + 24, "avih", 4) == 0 && memcmp(h + 100, "strh", 4) == 0 &&
         memcmp(h + 108, "vids", 4) == 0 && memcmp(h + 2036, "LIST", 4) == 0 && memcmp(h + 2044, "movi", 4) == 0;
}

bool OpenOwnAvi(FILE* f, OwnAvi* avi) {
  *avi = OwnAvi{};
  uint8_t h[kAviHeaderBytes];
  if (!ReadAt(f, 0, h, sizeof h) || !IsOwnAviHeader(h)) return false;
  avi->compressor = Le32(h + 112);
  // Only these two are accepted, since the key picture search tells H.264 and JPEG apart by this
  // field.
  if (avi->compressor != kAviCompressorH264 && avi->compressor != kAviCompressorJpeg) return false;
  avi->width = Le32(h + 64);
  avi->height = Le32(h + 68);
  const uint32_t rate = Le32(h + 132), us_per_frame = Le32(h + 32);
  // A rate of 25 gives 40000 us. A rate of 0 falls back on the main header's frame time, which may
  // be 0 too; the key picture search refuses that before dividing.
  avi->period_us = rate != 0 ? 1000000 / rate : us_per_frame;
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0) return false;
  TaggedAvi& t = avi->table;
  t.file_length = uint64_t(end);
  t.total_frames = Le32(h + 48);
  t.rate = rate;
  // idx1 lies right behind the movi list, whose size counts from offset 2 044.
  const uint64_t at = 2044 + uint64_t(Le32(h + 2040));
  uint8_t head[8];
  // The list size includes the 4-byte "movi" word, so anything smaller is invalid. Unlike a tagged
  // file, an own file without an index is not opened.
  if (Le32(h + 2040) < 4 || at + 8 > t.file_length || !ReadAt(f, at, head, sizeof head) ||
      memcmp(head, "idx1", 4) != 0)
    return false;
  t.index_start = at + 8;
  const uint64_t stop = std::min<uint64_t>(t.index_start + Le32(head + 4), t.file_length);
  t.index_end = t.index_start + (stop - t.index_start) / kAviEntryBytes * kAviEntryBytes;
  // One pass over the index, in blocks, for the pictures' entry numbers.
  uint8_t block[kAviEntryBytes * 256];
  uint32_t k = 0;
  for (uint64_t pos = t.index_start; pos < t.index_end;) {
    const size_t n = size_t(std::min<uint64_t>(sizeof block, t.index_end - pos));
    if (!ReadAt(f, pos, block, n)) return false;
    // k counts every entry but only pictures are stored: for picture, audio, audio, picture the
    // list becomes 0, 3. On failure the list may be partly filled.
    for (size_t i = 0; i < n; i += kAviEntryBytes, ++k) {
      if (Le32(block + i) != kAviVideoChunk) continue;
      try {
        avi->video_entries.push_back(k);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    pos += n;
  }
  return true;
}

uint32_t OwnAviPictureTimeMs(const OwnAvi& avi, size_t n) {
  // Picture 250 at 40000 us is at 10000 ms. The product is 64-bit, and a result too large for 32
  // bits is held at the maximum.
  return uint32_t(std::min<uint64_t>(uint64_t(n) * avi.period_us / 1000, 0xFFFFFFFFu));
}

uint32_t OwnAviTotalSeconds(const OwnAvi& avi) {
  return uint32_t(std::min<uint64_t>(uint64_t(avi.video_entries.size()) * avi.period_us / 1000000, 0xFFFFFFFFu));
}

bool FindOwnAviKeyPicture(FILE* f, const OwnAvi& avi, uint32_t seconds, size_t capacity, size_t* picture) {
  if (avi.video_entries.empty() || avi.period_us == 0) return false;
  // Second 10 at 40000 us per picture is picture 250; a time past the end starts at the last
  // picture.
  const uint64_t wanted = uint64_t(seconds) * 1000000 / avi.period_us;
  size_t n = size_t(std::min<uint64_t>(wanted, avi.video_entries.size() - 1));
  for (;; --n) {
    AviIndexEntry e;
    const uint64_t at = avi.table.index_start + uint64_t(avi.video_entries[n]) * kAviEntryBytes;
    // A picture that cannot be read or exceeds the capacity is passed over in favour of an earlier
    // one.
    if (ReadTaggedAviEntry(f, avi.table, at, &e) && TaggedAviChunkFits(avi.table, e, capacity)) {
      // Each JPEG image decodes on its own, so the first one that fits will do.
      if (avi.compressor == kAviCompressorJpeg) {
        *picture = n;
        return true;
      }
      // An Annex B picture: the first NAL unit's type, behind a 4- or 3-byte start code.
      uint8_t p[5] = {};
      // p starts as zeros, so a 4-byte picture with a 4-byte start code yields type 0 and does not
      // match.
      if (e.length >= 4 && ReadAt(f, uint64_t(e.offset) + 8, p, std::min<size_t>(5, e.length))) {
        const uint8_t nal = p[2] == 1 ? p[3] : p[4];
        const uint8_t type = nal & 0x1F;
        // 7 is a sequence parameter set and 5 an IDR slice: 0x67 and 0x65 masked with 0x1F.
        if (type == 7 || type == 5) {
          *picture = n;
          return true;
        }
      }
    }
    // Tested before the loop's decrement, because n is unsigned and would wrap below 0.
    if (n == 0) return false;
  }
}
