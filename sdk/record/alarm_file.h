// The alarm recording file: a 184-byte file header, records back to back (one video frame or one
// encoded audio frame behind a 12-byte record header each), then a key-frame index section that a
// reader finds from the end of the file through a 16-byte trailer.
//
//   file header (big-endian numbers)    0 "VER Uzeviza" (16, zero padded)   32 magic 2C 5A 18 01
//                                       176 frame rate  177 video payload  178 audio codec
//                                       179 vendor_server  180 width (2)  182 height (2)
//   record header (little-endian)       0 type (2: 0 video, 1 audio)   2 NAL type / audio codec (2)
//                                       4 payload length (4)   8 tick (video) or RTP time stamp (4)
//   index section                       " KEY", n entries {offset, time, 0} (12 bytes each, LE),
//                                       trailer "!END", marker offset (BE), n (BE), "\"END"
//
// A video record is a key frame (an index entry) when it can start decoding: every JPEG image (NAL
// type field 0), an H.264 frame that begins with a sequence parameter set (NAL type field 7), or an
// H.265 frame (video payload KVNET_VIDEO_H265) that begins with a video parameter set (field 32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sdk/exports.h"

constexpr int32_t kAlarmFileHeaderBytes = 184;
constexpr int32_t kAlarmRecordHeaderBytes = 12;
constexpr int32_t kAlarmTrailerBytes = 16;
constexpr uint32_t kAlarmMagic = 0x2C5A1801;
constexpr uint16_t kAlarmVideoRecord = 0;
constexpr uint16_t kAlarmAudioRecord = 1;
constexpr uint16_t kNalTypeSps = 7;
constexpr uint16_t kHevcNalTypeVps = 32;

// One key-frame index entry; the same 12-byte form serves as a source's playback index.
struct AlarmIndexEntry {
  uint32_t offset;   // file offset of the record header
  uint32_t time_ms;  // the record's time field
  uint32_t reserved;
};
static_assert(sizeof(AlarmIndexEntry) == 12);

struct AlarmFileParams {
  uint8_t frame_rate = 30;  // 1 to 30
  uint8_t video_payload = KVNET_VIDEO_H264;
  uint8_t audio_codec = 0;
  uint8_t vendor_server = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

struct AlarmRecordHeader {
  uint16_t type = 0;
  uint16_t subtype = 0;  // NAL type of a video frame (0 for JPEG), codec of an audio frame
  uint32_t length = 0;
  uint32_t time = 0;     // for audio the four RTP time stamp bytes as received, read little-endian
};

// The frame rate stored in and read from the file header: 1 to 30, anything else is 30.
uint8_t AlarmFrameRate(int32_t frame_rate);

void BuildAlarmFileHeader(const AlarmFileParams& p, uint8_t out[kAlarmFileHeaderBytes]);
// Recognises the format by its magic and reads the stream description. False for anything else.
bool ParseAlarmFileHeader(const uint8_t* data, size_t size, AlarmFileParams* p);
void BuildAlarmRecordHeader(const AlarmRecordHeader& h, uint8_t out[kAlarmRecordHeaderBytes]);
AlarmRecordHeader ParseAlarmRecordHeader(const uint8_t in[kAlarmRecordHeaderBytes]);
// The NAL type field of a video record: 0 for JPEG; for H.264 the type of the frame's first NAL unit
// (after its start code), so that a frame beginning with a sequence parameter set is marked 7.
uint16_t AlarmFrameNalType(bool jpeg, const uint8_t* frame, size_t length);
// Whether a video record with this NAL type field gets an index entry.
inline bool IsAlarmKeyRecord(bool jpeg, uint16_t nal_type) { return nal_type == (jpeg ? 0 : kNalTypeSps); }
// The same two for a stream of any video payload (KVNET_VIDEO_*): the H.265 field is the type of the
// frame's first NAL unit, |F| type (6) | layer (6) | TID (3) |, and 32 (VPS) begins a key frame.
uint16_t AlarmVideoNalType(uint8_t video_payload, const uint8_t* frame, size_t length);
inline bool IsAlarmKeyFrame(uint8_t video_payload, uint16_t nal_type) {
  return video_payload == KVNET_VIDEO_H265 ? nal_type == kHevcNalTypeVps
                                           : IsAlarmKeyRecord(video_payload == KVNET_VIDEO_JPEG, nal_type);
}

// The index section for entries whose " KEY" marker sits at marker_offset.
std::vector<uint8_t> BuildAlarmIndexSection(const std::vector<AlarmIndexEntry>& entries, uint32_t marker_offset);

struct AlarmIndex {
  std::vector<AlarmIndexEntry> entries;
  // End of the records: the " KEY" marker of a found index, or the end of the last complete record
  // of a rebuilt one. A reader stops there.
  uint64_t records_end = 0;
};

// Finds the index through the trailer at the end of f. False when the file has no usable index: no
// trailer, a zero offset or count, no " KEY" marker at the offset, or entries that do not fit between
// the marker and the trailer.
bool FindAlarmIndex(FILE* f, AlarmIndex* index);
// Walks the records from offset 184 and collects an entry for every complete key record. The walk
// ends at the first header that cannot be read whole, whose type is neither video nor audio, or whose
// payload runs past the end of the file.
bool RebuildAlarmIndex(FILE* f, bool jpeg, AlarmIndex* index);
// The same for a stream of any video payload (an H.265 file's key records begin with a VPS).
bool RebuildAlarmIndexOf(FILE* f, uint8_t video_payload, AlarmIndex* index);
// Appends the index section for index.entries to the file at path (opened "ab+"); the marker lands at
// the file's length. Returns false when the file cannot be opened or written.
bool AppendAlarmIndex(const char* path, const AlarmIndex& index);

// What a reader needs from an alarm file: its stream description and its index, found through the
// trailer or, failing that, rebuilt and appended to the file at path (an empty rebuilt index is not
// appended: it could never be found, and each open would add another). False when f is not an alarm
// file.
struct AlarmFileInfo {
  AlarmFileParams params;
  AlarmIndex index;
  bool index_found = false;     // through the trailer
  bool index_appended = false;  // rebuilt and appended now
};
bool LoadAlarmFile(FILE* f, const char* path, AlarmFileInfo* info);

// Playing time from the index: the first entry's time is the base, (last - first) / 1 000 the length
// in seconds; both 0 without entries.
void AlarmPlayingTime(const std::vector<AlarmIndexEntry>& entries, uint32_t* base_time, uint32_t* total_s);
