/*
 * Writes and reads the parts of an alarm recording: file header, record headers and the key-frame
 * index at the end. LoadAlarmFile ties the reading side together: it checks the header, looks for
 * the index through the trailer, and otherwise walks the records to rebuild the index and appends
 * it for the next open. Numbers are placed byte by byte at fixed offsets, so each builder and its
 * parser must change together. The file functions move the position of the FILE they are given.
 */
#include "sdk/record/alarm_file.h"

#include <sys/types.h>

#include <cstring>
#include <vector>

#include "sdk/record/byte_order.h"

namespace {

constexpr char kVendorText[] = "VER Uzeviza";
constexpr uint8_t kMarker[4] = {' ', 'K', 'E', 'Y'};
constexpr uint8_t kTrailerHead[4] = {'!', 'E', 'N', 'D'};
constexpr uint8_t kTrailerTail[4] = {'"', 'E', 'N', 'D'};
constexpr size_t kRebuildWindowBytes = 256 << 10;

// Leaves the file position right behind the bytes read, which FindAlarmIndex uses to go on reading
// after the marker.
bool ReadAt(FILE* f, uint64_t offset, void* out, size_t n) {
  if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  return fread(out, 1, n, f) == n;
}

// Leaves the position at the end of the file, so a caller has to seek before it reads on.
bool FileLength(FILE* f, uint64_t* length) {
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0) return false;
  *length = uint64_t(end);
  return true;
}

AlarmIndexEntry ParseEntry(const uint8_t* p) { return {Le32(p), Le32(p + 4), Le32(p + 8)}; }

}  // namespace

// Both the header builder and the parser pass through here, so a stored 0 or 31 comes out as 30
// and a reader never sees a rate of 0.
uint8_t AlarmFrameRate(int32_t frame_rate) { return frame_rate >= 1 && frame_rate <= 30 ? uint8_t(frame_rate) : 30; }

void BuildAlarmFileHeader(const AlarmFileParams& p, uint8_t out[kAlarmFileHeaderBytes]) {
  // Clearing first gives the zero padding behind the 11 characters of the text and in the gaps
  // between the fields.
  memset(out, 0, kAlarmFileHeaderBytes);
  memcpy(out, kVendorText, sizeof kVendorText - 1);
  PutBe32(out + 32, kAlarmMagic);
  out[176] = AlarmFrameRate(p.frame_rate);
  out[177] = p.video_payload;
  out[178] = p.audio_codec;
  out[179] = p.vendor_server;
  PutBe16(out + 180, p.width);
  PutBe16(out + 182, p.height);
}

bool ParseAlarmFileHeader(const uint8_t* data, size_t size, AlarmFileParams* p) {
  // The size test comes first because the magic is read at offset 32. The text at the start is not
  // compared, and p stays untouched on failure.
  if (size < size_t(kAlarmFileHeaderBytes) || Be32(data + 32) != kAlarmMagic) return false;
  p->frame_rate = AlarmFrameRate(data[176]);
  p->video_payload = data[177];
  p->audio_codec = data[178];
  p->vendor_server = data[179];
  p->width = uint16_t(Be16(data + 180));
  p->height = uint16_t(Be16(data + 182));
  return true;
}

void BuildAlarmRecordHeader(const AlarmRecordHeader& h, uint8_t out[kAlarmRecordHeaderBytes]) {
  PutLe16(out, h.type);
  PutLe16(out + 2, h.subtype);
  PutLe32(out + 4, h.length);
  PutLe32(out + 8, h.time);
}

AlarmRecordHeader ParseAlarmRecordHeader(const uint8_t in[kAlarmRecordHeaderBytes]) {
  return {uint16_t(Le16(in)), uint16_t(Le16(in + 2)), Le32(in + 4), Le32(in + 8)};
}

uint16_t AlarmFrameNalType(bool jpeg, const uint8_t* frame, size_t length) {
  return AlarmVideoNalType(jpeg ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264, frame, length);
}

uint16_t AlarmVideoNalType(uint8_t video_payload, const uint8_t* frame, size_t length) {
  if (video_payload == KVNET_VIDEO_JPEG) return 0;
  // Annex B: 00 00 01 or 00 00 00 01, then the NAL header |F|NRI|  Type   |.
  size_t at = 0;
  if (length >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1) {
    at = 4;
  } else if (length >= 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1) {
    at = 3;
  } else {
    return 0;
  }
  // A frame that is only a start code has no NAL header to read.
  if (at >= length) return 0;
  // H.264 keeps the type in the low five bits, H.265 in the six bits above the lowest: 0x67 gives
  // 7 (SPS), 0x40 gives 32 (VPS).
  return video_payload == KVNET_VIDEO_H265 ? uint16_t((frame[at] >> 1) & 0x3F) : uint16_t(frame[at] & 0x1F);
}

std::vector<uint8_t> BuildAlarmIndexSection(const std::vector<AlarmIndexEntry>& entries, uint32_t marker_offset) {
  // Marker, entries and trailer: two entries make 4 + 24 + 16 = 44 bytes.
  std::vector<uint8_t> out(4 + 12 * entries.size() + kAlarmTrailerBytes);
  uint8_t* p = out.data();
  memcpy(p, kMarker, 4);
  p += 4;
  for (const AlarmIndexEntry& e : entries) {
    PutLe32(p, e.offset);
    PutLe32(p + 4, e.time_ms);
    PutLe32(p + 8, e.reserved);
    p += 12;
  }
  memcpy(p, kTrailerHead, 4);
  // The trailer's numbers are big-endian, unlike the little-endian entries before it.
  PutBe32(p + 4, marker_offset);
  PutBe32(p + 8, uint32_t(entries.size()));
  memcpy(p + 12, kTrailerTail, 4);
  return out;
}

bool FindAlarmIndex(FILE* f, AlarmIndex* index) {
  index->entries.clear();
  uint64_t length = 0;
  uint8_t trailer[kAlarmTrailerBytes];
  if (!FileLength(f, &length) || length < uint64_t(kAlarmTrailerBytes) ||
      !ReadAt(f, length - kAlarmTrailerBytes, trailer, sizeof trailer))
    return false;
  if (memcmp(trailer, kTrailerHead, 4) != 0 || memcmp(trailer + 12, kTrailerTail, 4) != 0) return false;
  // Held in 64 bits so that the sum in the bounds check cannot wrap. With a 1000-byte file and the
  // marker at 900, the entries start at 904 and must end by 984, so a count of 6 passes and 7
  // fails.
  const uint64_t marker = Be32(trailer + 4);
  const uint64_t count = Be32(trailer + 8);
  if (marker == 0 || count == 0) return false;
  // The entries lie between the marker and the trailer; this also bounds what is read and allocated.
  if (marker + 4 + 12 * count > length - kAlarmTrailerBytes) return false;
  uint8_t tag[4];
  if (!ReadAt(f, marker, tag, 4) || memcmp(tag, kMarker, 4) != 0) return false;
  std::vector<uint8_t> raw(12 * count);
  // Continues at marker + 4, where reading the tag left the position.
  if (fread(raw.data(), 1, raw.size(), f) != raw.size()) return false;
  index->entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) index->entries.push_back(ParseEntry(raw.data() + 12 * i));
  index->records_end = marker;
  return true;
}

bool RebuildAlarmIndex(FILE* f, bool jpeg, AlarmIndex* index) {
  return RebuildAlarmIndexOf(f, jpeg ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264, index);
}

bool RebuildAlarmIndexOf(FILE* f, uint8_t video_payload, AlarmIndex* index) {
  index->entries.clear();
  index->records_end = kAlarmFileHeaderBytes;
  uint64_t length = 0;
  if (!FileLength(f, &length) || fseeko(f, kAlarmFileHeaderBytes, SEEK_SET) != 0) return false;
  // The record headers are read through a window of the file: one read per window rather than a
  // seek and a read per record (an hour of recording holds a few hundred thousand records).
  std::vector<uint8_t> window(kRebuildWindowBytes);
  uint64_t window_at = 0;
  size_t window_bytes = 0;
  const auto header_at = [&](uint64_t at) -> const uint8_t* {
    // Refills when the header is not wholly inside the window, also when it straddles the end; the
    // new window then starts at the header itself. The returned pointer holds only until the next
    // refill.
    if (at < window_at || at + kAlarmRecordHeaderBytes > window_at + window_bytes) {
      if (fseeko(f, off_t(at), SEEK_SET) != 0) return nullptr;
      window_at = at;
      window_bytes = fread(window.data(), 1, window.size(), f);
      if (window_bytes < kAlarmRecordHeaderBytes) return nullptr;
    }
    return window.data() + (at - window_at);
  };
  uint64_t at = kAlarmFileHeaderBytes;
  // Offsets in the index are 32-bit: a record beyond them cannot be indexed.
  while (at <= 0xFFFFFFFFull) {
    const uint8_t* raw = header_at(at);
    if (!raw) break;
    const AlarmRecordHeader h = ParseAlarmRecordHeader(raw);
    // This also stops the walk at an index section: the first two bytes of its marker read as type
    // 0x4B20.
    if (h.type != kAlarmVideoRecord && h.type != kAlarmAudioRecord) break;
    // The sum is 64-bit, so a huge length cannot wrap, and each step advances by at least the 12
    // header bytes. A record at 184 with 1000 payload bytes leads to 1196.
    const uint64_t next = at + kAlarmRecordHeaderBytes + h.length;
    if (next > length) break;  // the record was cut off
    if (h.type == kAlarmVideoRecord && IsAlarmKeyFrame(video_payload, h.subtype))
      index->entries.push_back({uint32_t(at), h.time, 0});
    at = next;
    index->records_end = at;
  }
  // Finding no records still counts as success; only a failed length query or seek gives false.
  return true;
}

bool AppendAlarmIndex(const char* path, const AlarmIndex& index) {
  FILE* out = fopen(path, "ab+");
  if (!out) return false;
  // The position after opening for append is not fixed by the C standard, so the seek is needed
  // before ftello can give the marker's offset.
  bool ok = fseeko(out, 0, SEEK_END) == 0;
  const off_t marker = ok ? ftello(out) : -1;
  ok = ok && marker >= 0 && uint64_t(marker) <= 0xFFFFFFFFull;
  if (ok) {
    const std::vector<uint8_t> section = BuildAlarmIndexSection(index.entries, uint32_t(marker));
    ok = fwrite(section.data(), 1, section.size(), out) == section.size();
  }
  // fclose comes first so that the file is closed in every case, and its result counts because
  // buffered bytes may be written only then.
  return (fclose(out) == 0) && ok;
}

bool LoadAlarmFile(FILE* f, const char* path, AlarmFileInfo* info) {
  *info = AlarmFileInfo{};
  uint8_t header[kAlarmFileHeaderBytes];
  if (!ReadAt(f, 0, header, sizeof header) || !ParseAlarmFileHeader(header, sizeof header, &info->params))
    return false;
  if (FindAlarmIndex(f, &info->index)) {
    info->index_found = true;
    return true;
  }
  if (!RebuildAlarmIndexOf(f, info->params.video_payload, &info->index)) return false;
  // A failed append does not fail the load: the rebuilt index in memory serves this reader, and
  // index_appended stays false.
  if (!info->index.entries.empty() && path) info->index_appended = AppendAlarmIndex(path, info->index);
  return true;
}

void AlarmPlayingTime(const std::vector<AlarmIndexEntry>& entries, uint32_t* base_time, uint32_t* total_s) {
  *base_time = 0;
  *total_s = 0;
  // The subtraction below is unsigned, so one wrap of the 32-bit tick does no harm: from
  // 4294967000 to 4704 is 5000 ms, or 5 s.
  if (entries.empty()) return;
  *base_time = entries.front().time_ms;
  *total_s = (entries.back().time_ms - entries.front().time_ms) / 1000;
}
