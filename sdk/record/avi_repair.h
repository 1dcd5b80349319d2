// Repair of an AVI recording of this SDK whose end was never written (a host killed mid-recording):
// its provisional header says no frames and it has no idx1, or its index or header is stale.
//
// The chunks are found by walking the movi list from offset 2 048, as the writer put them; the walk
// stops at the first chunk that is not a whole "00dc" or "01wb" chunk inside the file. What lies
// behind the last whole chunk (a cut chunk, an old index) is cut off, and idx1 and the final header
// are written for the chunks kept, as the writer's close does. The picture format comes from the
// provisional header, which the writer puts on disk before the first chunk; the sound format is the
// recorder's (16-bit PCM, mono, 16 kHz).
#pragma once

#include <cstdint>
#include <cstdio>

struct AviRepairResult {
  int32_t video_frames = 0;    // pictures kept
  uint32_t audio_bytes = 0;    // sound kept
  uint64_t cut_bytes = 0;      // bytes behind the last whole chunk that were cut off
  int32_t us_per_frame = 0;    // the file's frame period
  uint32_t frame_rate = 0;     // the video stream's rate field
};

// Repairs the recording open in f ("r+b"). Null on success; otherwise why not (the file is left as
// it was when it is not a recording of this SDK; a failed write leaves its chunks as they were).
const char* AVI_repair_file(FILE* f, AviRepairResult* result);
