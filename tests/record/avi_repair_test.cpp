// Repair of a recording whose end was never written: the file as a killed host leaves it (the
// provisional header, the chunks that reached the disk, perhaps one cut in two) becomes a finished
// recording of exactly its whole chunks, read back strictly and by ffprobe.
#include "sdk/record/avi_repair.h"

#include <gtest/gtest.h>

#include <cstring>

#include "record/avi_check.h"
#include "record/record_test_util.h"
#include "sdk/record/avi_writer.h"
#include "sdk/record/byte_order.h"

namespace {

using rectest::ReadFile;
using rectest::TempDir;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

const char* Repair(const std::string& path, AviRepairResult* r) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (!f) return "cannot open";
  const char* why = AVI_repair_file(f, r);
  fclose(f);
  return why;
}

struct Recording {
  std::vector<uint8_t> provisional;  // the header as begin wrote it
  std::vector<uint8_t> finished;     // the whole file after the close
  std::vector<uint64_t> chunk_ends;  // end of each chunk, in file order
  std::vector<std::vector<uint8_t>> payloads;
};

// 20 H.264 pictures, each followed by two 640-byte sound blocks, 320 x 240 at 25 pictures/s.
const Recording& MadeRecording() {
  static const Recording rec = [] {
    Recording r;
    TempDir dir;
    const std::string path = dir.File("r.avi");
    FILE* f = fopen(path.c_str(), "wb");
    AviWriter w;
    AVI_reset(&w);
    w.file = f;
    AVI_set_video_format(&w, 240, 320, 25.0);
    w.audio_format = 1;
    w.channels = 1;
    w.sample_rate = 16000;
    w.bits_per_sample = 16;
    AVI_begin_output_file(&w);
    r.provisional = ReadFile(path);
    std::vector<uint8_t> pcm(640);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 3);
    uint64_t at = kAviHeaderBytes;
    for (const auto& frame : rectest::EncodeH264(320, 240, 20, 10)) {
      AVI_add_video_chunk(&w, frame.data.data(), int32_t(frame.data.size()));
      r.payloads.push_back(frame.data);
      at += 8 + frame.data.size() + (frame.data.size() & 1);
      r.chunk_ends.push_back(at);
      for (int k = 0; k < 2; ++k) {
        AVI_add_audio_chunk(&w, pcm.data(), int32_t(pcm.size()));
        r.payloads.push_back(pcm);
        at += 8 + pcm.size();
        r.chunk_ends.push_back(at);
      }
    }
    AVI_close_output_file(&w);
    fclose(f);
    r.finished = ReadFile(path);
    return r;
  }();
  return rec;
}

TEST(AviRepair, AKilledRecordingKeepsExactlyItsWholeChunks) {
  const Recording& rec = MadeRecording();
  ASSERT_EQ(rec.provisional.size(), size_t(kAviHeaderBytes));
  const uint64_t movi_end = rec.chunk_ends.back();
  const uint64_t third = rec.chunk_ends[8];
  struct Case {
    const char* name;
    uint64_t length;  // bytes that reached the disk
    size_t kept;      // chunks in the repaired file
  } cases[] = {
      {"cut inside a chunk header", third + 5, 9},
      {"cut inside a payload", third + 8 + 100, 9},
      {"cut right behind a chunk", third, 9},
      {"every chunk, no index", movi_end, rec.chunk_ends.size()},
      {"cut inside the index", movi_end + 8 + 40, rec.chunk_ends.size()},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The killed host's file: the provisional header, then the chunks as far as they got.
    std::vector<uint8_t> killed(rec.finished.begin(), rec.finished.begin() + long(c.length));
    std::copy(rec.provisional.begin(), rec.provisional.end(), killed.begin());
    const std::string path = dir.File("killed.avi");
    WriteBytes(path, killed);
    ASSERT_EQ(avicheck::ReadAvi(killed).error.empty(), false) << "the killed file is not finished";

    AviRepairResult r;
    ASSERT_EQ(Repair(path, &r), nullptr);
    const std::vector<uint8_t> repaired = ReadFile(path);
    const avicheck::ReadBack back = avicheck::ReadAvi(repaired);
    ASSERT_EQ(back.error, "");
    ASSERT_EQ(back.chunks.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(back.chunks[i].payload, rec.payloads[i]) << i;
    EXPECT_EQ(uint64_t(r.video_frames), (c.kept + 2) / 3);
    EXPECT_EQ(r.cut_bytes, c.length - rec.chunk_ends[c.kept - 1]);
    if (c.kept == rec.chunk_ends.size()) {
      EXPECT_EQ(repaired, rec.finished) << "the file the close would have written";
    }
    const auto streams = rectest::ProbeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string((c.kept + 2) / 3));
    EXPECT_EQ(rectest::DecodeWarnings(path), "");
  }
}

TEST(AviRepair, AFinishedRecordingIsRewrittenAsItWas) {
  const Recording& rec = MadeRecording();
  TempDir dir;
  const std::string path = dir.File("whole.avi");
  WriteBytes(path, rec.finished);
  AviRepairResult r;
  ASSERT_EQ(Repair(path, &r), nullptr);
  EXPECT_EQ(ReadFile(path), rec.finished);
  EXPECT_EQ(r.video_frames, 20);
  EXPECT_EQ(r.audio_bytes, 40u * 640);
}

// What is not a recording of this SDK, or holds no whole picture, is refused and left as it was.
TEST(AviRepair, OtherFilesAreRefusedAndLeftAsTheyWere) {
  const Recording& rec = MadeRecording();
  std::vector<uint8_t> other_layout = rec.finished;
  memcpy(&other_layout[2044], "xxxx", 4);
  std::vector<uint8_t> no_picture = rec.provisional;
  no_picture.resize(kAviHeaderBytes + 5, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", std::vector<uint8_t>(rec.finished.begin(), rec.finished.begin() + 1000)},
      {"not RIFF", std::vector<uint8_t>(3000, 'x')},
      {"no movi list at 2 036", other_layout},
      {"no whole picture", no_picture},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("other.avi");
    WriteBytes(path, c.bytes);
    AviRepairResult r;
    EXPECT_NE(Repair(path, &r), nullptr);
    EXPECT_EQ(ReadFile(path), c.bytes);
  }
}

}  // namespace
