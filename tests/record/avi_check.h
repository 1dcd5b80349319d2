// A strict reading of a finished AVI recording, independent of the writer: the chunks found by
// walking the movi list from offset 2 048 must be exactly the chunks idx1 lists, every listed chunk
// whole, idx1 the end of the file, and the header's sizes and counts those of the chunks on disk.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/record/avi_writer.h"
#include "sdk/record/byte_order.h"

namespace avicheck {

struct Chunk {
  uint32_t id = 0;
  uint32_t offset = 0;  // of the 8-byte chunk header
  std::vector<uint8_t> payload;
};

struct ReadBack {
  std::string error;          // empty when the file is well formed
  std::vector<Chunk> chunks;  // in file order
  uint32_t video_frames = 0;  // avih total frames (equal to the video stream's length when well formed)
  uint32_t streams = 0;
};

inline ReadBack ReadAvi(const std::vector<uint8_t>& file) {
  ReadBack r;
  const auto fail = [&r](const std::string& why) {
    r.error = why;
    return r;
  };
  if (file.size() < size_t(kAviHeaderBytes) + 8) return fail("shorter than the header and an idx1 head");
  if (memcmp(&file[0], "RIFF", 4) != 0 || memcmp(&file[8], "AVI ", 4) != 0) return fail("no RIFF AVI header");
  if (Le32(&file[4]) != file.size() - 8) return fail("RIFF size is not the file length - 8");
  if (memcmp(&file[2036], "LIST", 4) != 0 || memcmp(&file[2044], "movi", 4) != 0) return fail("no movi list");
  const uint64_t movi_end = 2044 + uint64_t(Le32(&file[2040]));
  if (movi_end + 8 > file.size()) return fail("movi list passes the end of the file");
  r.video_frames = Le32(&file[48]);
  r.streams = Le32(&file[56]);
  if (Le32(&file[140]) != r.video_frames) return fail("video stream length differs from the total frames");

  // Walk the chunks back to back; a chunk that does not lie wholly inside movi is an error.
  uint64_t at = kAviHeaderBytes;
  uint32_t video = 0, audio_bytes = 0;
  while (at < movi_end) {
    if (at + 8 > movi_end) return fail("chunk header cut at " + std::to_string(at));
    Chunk c;
    c.id = Le32(&file[at]);
    c.offset = uint32_t(at);
    const uint32_t length = Le32(&file[at + 4]);
    const uint64_t end = at + 8 + length + (length & 1);
    if (end > movi_end) return fail("chunk at " + std::to_string(at) + " passes the movi end");
    if (c.id != FourCC("00dc") && c.id != FourCC("01wb")) return fail("unknown chunk at " + std::to_string(at));
    if ((length & 1) && file[at + 8 + length] != 0) return fail("pad byte not zero");
    c.payload.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
    if (c.id == FourCC("00dc")) {
      ++video;
    } else {
      audio_bytes += length;
    }
    r.chunks.push_back(std::move(c));
    at = end;
  }

  // idx1 follows the movi list, lists exactly the walked chunks, and ends the file.
  if (memcmp(&file[movi_end], "idx1", 4) != 0) return fail("no idx1 behind the movi list");
  const uint32_t idx_size = Le32(&file[movi_end + 4]);
  if (movi_end + 8 + idx_size != file.size()) return fail("idx1 does not end the file");
  if (idx_size != 16 * r.chunks.size()) return fail("idx1 lists " + std::to_string(idx_size / 16) + " chunks, movi holds " +
                                                    std::to_string(r.chunks.size()));
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    const uint8_t* e = &file[movi_end + 8 + 16 * i];
    const Chunk& c = r.chunks[i];
    const uint32_t flags = c.id == FourCC("00dc") ? 0x10 : 0;
    if (Le32(e) != c.id || Le32(e + 4) != flags || Le32(e + 8) != c.offset || Le32(e + 12) != c.payload.size())
      return fail("idx1 entry " + std::to_string(i) + " differs from the chunk at " + std::to_string(c.offset));
  }

  if (r.video_frames != video) return fail("header counts " + std::to_string(r.video_frames) + " frames, movi holds " +
                                           std::to_string(video));
  if (r.streams != (audio_bytes > 0 ? 2u : 1u)) return fail("stream count does not follow the sound in the file");
  return r;
}

}  // namespace avicheck
