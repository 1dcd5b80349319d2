// The reader of tagged AVI files: RIFF "AVI " files that carry the vendor tag "Tarnowfield" at file
// offset 336 and list their chunks in an idx1 index, "00dc" for H.264 video and "01wb" for 16-bit PCM.
// The SDK's own AVI recordings carry no tag; they are read by the second half of this header, for
// hosts that ask for them.
//
//   0   "RIFF"                        16  size of the hdrl list (counted from offset 20)
//   48  total frames (avih)           132 rate of the video stream (strh), frames per second
//   336 "Tarnowfield"
//   after the hdrl list: one chunk (normally JUNK), the movi LIST, then "idx1" and its 16-byte
//   entries {chunk id, flags, absolute offset of the chunk's 8-byte header, payload length}.
//
// All numbers are little-endian. Every position the reader takes from the file is checked against the
// file's length before it is used: an entry or a chunk that does not lie wholly inside the file (or
// inside the idx1 chunk) cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sdk/record/avi_writer.h"

constexpr uint32_t kAviVideoChunk = FourCC("00dc");
constexpr uint32_t kAviAudioChunk = FourCC("01wb");
constexpr int32_t kAviEntryBytes = 16;
// 75 entries (one second of 25 pictures, each followed by two audio chunks) make one second of the
// playing position.
constexpr uint32_t kAviEntriesPerSecond = 75;
// A seek looks for a video chunk whose NAL header (after the 4-byte start code) is this byte.
constexpr uint8_t kAviSeekNalHeader = 0x61;

struct TaggedAvi {
  uint32_t total_frames = 0;
  uint32_t rate = 0;           // 0 in a damaged file: the file has no playing time
  uint64_t index_start = 0;    // file position of the first idx1 entry
  uint64_t index_end = 0;      // end of the last whole entry inside both the idx1 chunk and the file
  uint64_t file_length = 0;
};

// True when f starts with "RIFF" and has the tag at 336; then the counts are read and the index is
// located (an index that cannot be found leaves index_end == index_start: nothing to play).
bool OpenTaggedAvi(FILE* f, TaggedAvi* avi);

// The playing time in seconds: frames / rate, 0 for a rate of 0.
uint32_t TaggedAviTotalSeconds(const TaggedAvi& avi);

// The entry at file position at (index_start + 16 k). False when it does not lie wholly in the index.
bool ReadTaggedAviEntry(FILE* f, const TaggedAvi& avi, uint64_t at, AviIndexEntry* entry);

// Whether the entry's payload lies inside the file and fits capacity bytes.
bool TaggedAviChunkFits(const TaggedAvi& avi, const AviIndexEntry& entry, size_t capacity);
// Reads the entry's payload into out; false unless TaggedAviChunkFits and the read is whole.
bool ReadTaggedAviChunk(FILE* f, const TaggedAvi& avi, const AviIndexEntry& entry, uint8_t* out, size_t capacity);

// The time stamp of a chunk read when the next entry is at next_entry:
// ((next_entry - index_start) / 1 200) x 1 000 ms, in whole seconds.
uint32_t TaggedAviTimeMs(const TaggedAvi& avi, uint64_t next_entry);

// The seek search for a position in seconds: from entry 75 x seconds back three entries at a time,
// at most 25 x seconds + 1 entries, the first video chunk whose fifth payload byte is 0x61 and whose
// payload fits capacity. True with its entry and position; false when there is none.
bool FindTaggedAviSeekEntry(FILE* f, const TaggedAvi& avi, uint32_t seconds, size_t capacity, uint64_t* at,
                            AviIndexEntry* entry);

// --- the SDK's own recordings (the layout of avi_writer.h, no tag) ----------------------------------
//
// Their time is the video chunks' count: picture n of the index is shown at n frame periods, the
// period being 1 / the video stream's rate (scale 1) or, in a file without a rate, avih's
// microseconds per frame. (avih's field follows the picture size in these files, not the stream's
// rate, so the rate comes first.) Every video chunk is flagged a key frame in the index; the seek
// finds the real ones in the chunks (an H.264 picture that begins with an SPS or an IDR slice, any
// JPEG image).

// The header area of the writer's layout: RIFF "AVI ", hdrl with avih and a video strh, the movi
// list's head at 2 036.
bool IsOwnAviHeader(const uint8_t (&header)[kAviHeaderBytes]);

struct OwnAvi {
  TaggedAvi table;             // the index's place and the file's length, as for a tagged file
  uint32_t compressor = 0;     // kAviCompressorH264 or kAviCompressorJpeg
  uint32_t width = 0, height = 0;
  uint32_t period_us = 0;      // 0: the file has no playing time
  std::vector<uint32_t> video_entries;  // entry number of each video chunk, in index order
};

// True when f is one of the SDK's own recordings with an idx1 index behind its movi list (a file
// without one, left by a killed host, is repaired first). The index is read once here.
bool OpenOwnAvi(FILE* f, OwnAvi* avi);
// The time of the n-th picture of the index, in milliseconds.
uint32_t OwnAviPictureTimeMs(const OwnAvi& avi, size_t n);
uint32_t OwnAviTotalSeconds(const OwnAvi& avi);
// The last picture at or before `seconds` from which decoding can begin (see above), within capacity
// bytes; its number in video_entries. False when there is none.
bool FindOwnAviKeyPicture(FILE* f, const OwnAvi& avi, uint32_t seconds, size_t capacity, size_t* picture);
