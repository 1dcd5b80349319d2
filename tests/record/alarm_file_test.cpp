/*
 * Pins down the byte layout of alarm recordings and how their key frame index is found or rebuilt.
 * Build puts a file together in memory and notes where each record starts; Write stores it, and
 * the tests load it and compare the index with those offsets. A file with an intact trailer is
 * read through it, while one that ends after its records is walked record by record and gets an
 * index section appended if key frames were found. The remaining tests cover the header fields,
 * NAL types and playing time without a file.
 */
#include "sdk/record/alarm_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "record/record_test_util.h"
#include "sdk/record/byte_order.h"

namespace {

using rectest::LoadAlarmPath;
using rectest::ReadFile;
using rectest::TempDir;

// In these tests type 0 is video, with the NAL type as subtype, and type 1 is audio. The length is
// no field here because Build takes it from the payload.
struct Record {
  uint16_t type, subtype;
  uint32_t time;
  std::vector<uint8_t> payload;
};

// An alarm file assembled from the format's pieces: header, records, optionally the index section.
struct Built {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offsets;  // of each record header
};

// The result ends after the last record, as an interrupted recording does. A test that wants a
// finished file appends the index section itself.
Built Build(const AlarmFileParams& p, const std::vector<Record>& records) {
  Built b;
  b.bytes.resize(kAlarmFileHeaderBytes);
  BuildAlarmFileHeader(p, b.bytes.data());
  for (const Record& r : records) {
    // Taken before the header is appended, so it points at the record header, which is the
    // position an index entry holds.
    b.offsets.push_back(uint32_t(b.bytes.size()));
    uint8_t h[kAlarmRecordHeaderBytes];
    BuildAlarmRecordHeader({r.type, r.subtype, uint32_t(r.payload.size()), r.time}, h);
    b.bytes.insert(b.bytes.end(), h, h + sizeof h);
    b.bytes.insert(b.bytes.end(), r.payload.begin(), r.payload.end());
  }
  return b;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a test reopens it. Opening also truncates what an earlier case wrote.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Type 7 gives the NAL byte 0x67. The filler grows by 13 modulo 256, so two zeros never follow
// each other and no second start code appears. A size below 5 still yields the five leading bytes.
std::vector<uint8_t> H264Frame(uint8_t first_nal, size_t size) {
  std::vector<uint8_t> f = {0, 0, 0, 1, uint8_t(0x60 | first_nal)};
  while (f.size() < size) f.push_back(uint8_t(f.size() * 13));
  return f;
}

// For H.265 numbers the payload byte does not carry the type: 32 | 0x60 is still 0x60. A rebuild
// that finds such frames has to go by the record's subtype.
Record Video(uint8_t nal, uint32_t time, size_t size = 300) { return {0, nal, time, H264Frame(nal, size)}; }
Record Audio(uint32_t time) { return {1, 2, time, {0, 1, 80, 0, 9, 9, 9, 9}}; }

TEST(AlarmFileHeader, LayoutAndRecognition) {
  AlarmFileParams p;
  p.frame_rate = 25;
  p.video_payload = KVNET_VIDEO_H264;
  p.audio_codec = KVNET_AUDIO_G726_32;
  p.vendor_server = 1;
  p.width = 1280;
  p.height = 720;
  uint8_t h[kAlarmFileHeaderBytes];
  BuildAlarmFileHeader(p, h);
  std::vector<uint8_t> expected(kAlarmFileHeaderBytes, 0);
  memcpy(expected.data(), "VER Uzeviza", 11);
  // Width and height are big-endian here, 1280 = 0x0500 and 720 = 0x02D0, unlike the little-endian
  // fields of the record headers.
  const uint8_t tail[] = {25, 96, 6, 1, 0x05, 0x00, 0x02, 0xD0};
  const uint8_t magic[] = {0x2C, 0x5A, 0x18, 0x01};
  memcpy(&expected[32], magic, 4);
  memcpy(&expected[176], tail, sizeof tail);
  EXPECT_EQ(std::vector<uint8_t>(h, h + sizeof h), expected);

  AlarmFileParams back;
  ASSERT_TRUE(ParseAlarmFileHeader(h, sizeof h, &back));
  EXPECT_EQ(back.frame_rate, 25);
  EXPECT_EQ(back.video_payload, KVNET_VIDEO_H264);
  EXPECT_EQ(back.audio_codec, KVNET_AUDIO_G726_32);
  EXPECT_EQ(back.vendor_server, 1);
  EXPECT_EQ(back.width, 1280);
  EXPECT_EQ(back.height, 720);

  EXPECT_FALSE(ParseAlarmFileHeader(h, sizeof h - 1, &back)) << "short header";
  // Byte 35 is the last of the four magic bytes at 32, so a comparison that stops early would be
  // noticed.
  h[35] ^= 1;
  EXPECT_FALSE(ParseAlarmFileHeader(h, sizeof h, &back)) << "wrong magic";
}

TEST(AlarmFileHeader, FrameRateIsOneToThirtyElseThirty) {
  // Values outside 1 to 30 become 30 rather than the nearest limit, so 0 and -4 give 30 as well.
  const std::pair<int32_t, uint8_t> cases[] = {{0, 30}, {1, 1}, {25, 25}, {30, 30}, {31, 30}, {-4, 30}, {255, 30}};
  for (auto [in, out] : cases) EXPECT_EQ(AlarmFrameRate(in), out) << in;
}

TEST(AlarmRecord, HeaderIsLittleEndianAndTheNalTypeComesFromTheFirstUnit) {
  uint8_t h[kAlarmRecordHeaderBytes];
  BuildAlarmRecordHeader({1, 6, 0x01020304, 0xA1B2C3D4}, h);
  const uint8_t expected[] = {1, 0, 6, 0, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(memcmp(h, expected, sizeof h), 0);
  const AlarmRecordHeader back = ParseAlarmRecordHeader(h);
  EXPECT_EQ(back.type, 1);
  EXPECT_EQ(back.subtype, 6);
  EXPECT_EQ(back.length, 0x01020304u);
  EXPECT_EQ(back.time, 0xA1B2C3D4u);

  // H.264 keeps the type in the low five bits: 0x67 & 0x1F = 7 and 0x65 & 0x1F = 5. Both start
  // code lengths count; a frame with no start code, or with nothing after it, gives 0, as does any
  // JPEG.
  struct Case {
    bool jpeg;
    std::vector<uint8_t> frame;
    uint16_t nal;
  } cases[] = {
      {false, {0, 0, 0, 1, 0x67, 0x42}, 7},  {false, {0, 0, 1, 0x65, 0x88}, 5}, {false, {0, 0, 0, 1, 0x41}, 1},
      {false, {0, 0, 0, 1}, 0},              {false, {0x67, 0x42}, 0},          {true, {0xFF, 0xD8, 0xFF}, 0},
      {true, {0, 0, 0, 1, 0x67}, 0},         {false, {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AlarmFrameNalType(c.jpeg, c.frame.data(), c.frame.size()), c.nal);

  // By video payload: H.265's type is the six bits after the forbidden bit, and a VPS (32) is the key.
  struct PayloadCase {
    uint8_t payload;
    std::vector<uint8_t> frame;
    uint16_t nal;
    bool key;
  } by_payload[] = {
      {KVNET_VIDEO_H265, {0, 0, 0, 1, 0x40, 0x01}, 32, true},   {KVNET_VIDEO_H265, {0, 0, 1, 0x42, 0x01}, 33, false},
      {KVNET_VIDEO_H265, {0, 0, 0, 1, 0x26, 0x01}, 19, false},  {KVNET_VIDEO_H265, {0, 0, 0, 1, 0x02, 0x01}, 1, false},
      {KVNET_VIDEO_H265, {0x40, 0x01}, 0, false},               {KVNET_VIDEO_H264, {0, 0, 0, 1, 0x67}, 7, true},
      {KVNET_VIDEO_H264, {0, 0, 0, 1, 0x40, 0x01}, 0, false},   {KVNET_VIDEO_JPEG, {0xFF, 0xD8}, 0, true},
  };
  for (const PayloadCase& c : by_payload) {
    SCOPED_TRACE(int(c.payload));
    const uint16_t nal = AlarmVideoNalType(c.payload, c.frame.data(), c.frame.size());
    EXPECT_EQ(nal, c.nal);
    EXPECT_EQ(IsAlarmKeyFrame(c.payload, nal), c.key);
  }
}

class AlarmIndexFile : public ::testing::Test {
 protected:
  AlarmFileParams H264() {
    AlarmFileParams p;
    p.video_payload = KVNET_VIDEO_H264;
    return p;
  }
  AlarmFileParams Jpeg() {
    AlarmFileParams p;
    p.video_payload = KVNET_VIDEO_JPEG;
    return p;
  }
  TempDir dir;
  // Members are initialised in the order they are declared, so dir has to stay above path.
  std::string path = dir.File("alarm.rec");
};

TEST_F(AlarmIndexFile, AStoppedRecordingIsFoundThroughItsTrailer) {
  Built b = Build(H264(), {Video(7, 1000), Audio(5), Video(1, 1040), Video(7, 2000), Video(1, 2040)});
  const std::vector<AlarmIndexEntry> entries = {{b.offsets[0], 1000, 0}, {b.offsets[3], 2000, 0}};
  // The trailer stores this position, so it must be read before the section is appended and the
  // size changes.
  const uint32_t marker = uint32_t(b.bytes.size());
  const auto section = BuildAlarmIndexSection(entries, marker);
  b.bytes.insert(b.bytes.end(), section.begin(), section.end());
  Write(path, b.bytes);

  const auto file = ReadFile(path);
  // The section is the 4-byte marker, two entries of 12 bytes and a 16-byte trailer.
  ASSERT_EQ(file.size(), marker + 4 + 24 + 16u);
  EXPECT_EQ(memcmp(&file[marker], " KEY", 4), 0);
  EXPECT_EQ(Le32(&file[marker + 4]), b.offsets[0]);
  // The second entry starts at marker + 4 + 12, and its time follows the 4-byte offset. Entries
  // are little-endian, while the trailer's position and count are big-endian.
  EXPECT_EQ(Le32(&file[marker + 16 + 4]), 2000u);
  const uint8_t* t = &file[file.size() - 16];
  EXPECT_EQ(memcmp(t, "!END", 4), 0);
  EXPECT_EQ(Be32(t + 4), marker);
  EXPECT_EQ(Be32(t + 8), 2u);
  EXPECT_EQ(memcmp(t + 12, "\"END", 4), 0);

  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  EXPECT_TRUE(info.index_found);
  EXPECT_FALSE(info.index_appended);
  ASSERT_EQ(info.index.entries.size(), 2u);
  EXPECT_EQ(info.index.entries[1].offset, b.offsets[3]);
  EXPECT_EQ(info.index.entries[1].time_ms, 2000u);
  EXPECT_EQ(info.index.records_end, marker);
  EXPECT_EQ(ReadFile(path).size(), file.size()) << "a found index is not appended again";
}

TEST_F(AlarmIndexFile, AnInterruptedH264FileIndexesOnlySpsFramesAndIsFoundAfterTheRebuild) {
  // The type 5 frame at time 10 comes first but has no SPS in front, so the index and the time
  // base start at the type 7 frame at 100.
  const Built b = Build(H264(), {Video(5, 10), Video(7, 100), Audio(1), Video(1, 140), Video(7, 3100), Video(1, 3140)});
  Write(path, b.bytes);

  AlarmFileInfo first;
  ASSERT_TRUE(LoadAlarmPath(path, &first));
  EXPECT_FALSE(first.index_found);
  EXPECT_TRUE(first.index_appended);
  ASSERT_EQ(first.index.entries.size(), 2u);
  EXPECT_EQ(first.index.entries[0].offset, b.offsets[1]);
  EXPECT_EQ(first.index.entries[0].time_ms, 100u);
  EXPECT_EQ(first.index.entries[1].offset, b.offsets[4]);
  EXPECT_EQ(first.index.records_end, b.bytes.size());
  uint32_t base = 0, total = 0;
  AlarmPlayingTime(first.index.entries, &base, &total);
  EXPECT_EQ(base, 100u);
  // Both ends are index entries: 3100 - 100 = 3000 ms, or 3 s. The later frame at 3140 does not
  // count.
  EXPECT_EQ(total, 3u);

  const auto file = ReadFile(path);
  ASSERT_EQ(file.size(), b.bytes.size() + 4 + 24 + 16);
  EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), file.begin())) << "the records stay as they were";
  EXPECT_EQ(Be32(&file[file.size() - 12]), b.bytes.size()) << "marker offset = length before the marker";

  AlarmFileInfo second;
  // The second load must take the index from the section the first one appended, with the same
  // entries and no further growth.
  ASSERT_TRUE(LoadAlarmPath(path, &second));
  EXPECT_TRUE(second.index_found);
  EXPECT_FALSE(second.index_appended);
  ASSERT_EQ(second.index.entries.size(), 2u);
  EXPECT_EQ(second.index.entries[1].offset, first.index.entries[1].offset);
  EXPECT_EQ(second.index.entries[1].time_ms, first.index.entries[1].time_ms);
  EXPECT_EQ(ReadFile(path).size(), file.size());
}

TEST_F(AlarmIndexFile, AnInterruptedH265FileIndexesTheFramesThatBeginWithAVps) {
  AlarmFileParams p;
  p.video_payload = KVNET_VIDEO_H265;
  // Subtypes as the recorder writes them: 32 (VPS first), 1 (a trailing picture), 19 (an IDR picture
  // whose parameter sets did not come with it), and 7, which is no key type in H.265.
  const Built b = Build(p, {Video(19, 10), Video(32, 100), Video(1, 140), Video(7, 180), Video(32, 1100)});
  Write(path, b.bytes);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  EXPECT_FALSE(info.index_found);
  EXPECT_TRUE(info.index_appended);
  ASSERT_EQ(info.index.entries.size(), 2u);
  EXPECT_EQ(info.index.entries[0].offset, b.offsets[1]);
  EXPECT_EQ(info.index.entries[1].offset, b.offsets[4]);
  EXPECT_EQ(info.params.video_payload, KVNET_VIDEO_H265);
}

TEST_F(AlarmIndexFile, AnInterruptedJpegFileIndexesEveryImage) {
  std::vector<Record> recs;
  for (uint32_t i = 0; i < 5; ++i) {
    recs.push_back({0, 0, 500 + 40 * i, {0xFF, 0xD8, uint8_t(i), 0xFF, 0xD9}});
    recs.push_back(Audio(i));
  }
  const Built b = Build(Jpeg(), recs);
  Write(path, b.bytes);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  ASSERT_EQ(info.index.entries.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    // Images and audio records alternate, so image i is record 2 * i.
    EXPECT_EQ(info.index.entries[i].offset, b.offsets[2 * i]);
    EXPECT_EQ(info.index.entries[i].time_ms, 500 + 40 * i);
    EXPECT_EQ(info.index.entries[i].reserved, 0u);
  }
}

TEST_F(AlarmIndexFile, ARecordCutOffByTheEndIsNotIndexed) {
  Built b = Build(H264(), {Video(7, 100), Video(1, 140), Video(7, 200, 5000)});
  // Keeps the 12-byte record header and 1000 of its 5000 payload bytes, so the stated length runs
  // past the end of the file.
  b.bytes.resize(b.offsets[2] + 12 + 1000);  // the recording ended inside the last frame
  Write(path, b.bytes);
  AlarmFileInfo info;
  ASSERT_TRUE(LoadAlarmPath(path, &info));
  ASSERT_EQ(info.index.entries.size(), 1u);
  EXPECT_EQ(info.index.entries[0].offset, b.offsets[0]);
  EXPECT_EQ(info.index.records_end, b.offsets[2]) << "a reader stops before the broken record";
}

TEST_F(AlarmIndexFile, WithoutKeyFramesNothingIsAppended) {
  const Built b = Build(H264(), {Video(5, 100), Video(1, 140)});
  Write(path, b.bytes);
  // The second pass shows that the first left no empty index section behind.
  for (int open = 0; open < 2; ++open) {
    AlarmFileInfo info;
    ASSERT_TRUE(LoadAlarmPath(path, &info));
    EXPECT_TRUE(info.index.entries.empty());
    EXPECT_FALSE(info.index_appended);
    EXPECT_EQ(ReadFile(path).size(), b.bytes.size()) << "open " << open;
  }
}

TEST_F(AlarmIndexFile, ADamagedTrailerMeansNoUsableIndex) {
  Built b = Build(H264(), {Video(7, 100), Video(1, 140)});
  const uint32_t marker = uint32_t(b.bytes.size());
  const auto section = BuildAlarmIndexSection({{b.offsets[0], 100, 0}}, marker);
  b.bytes.insert(b.bytes.end(), section.begin(), section.end());
  // The trailer is the last 16 bytes: head at 0, marker position at 4, entry count at 8, tail at
  // 12. Each case overwrites one of these fields.
  const size_t t = b.bytes.size() - 16;
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"head", t, {'!', 'E', 'N', 'X'}},
      {"tail", t + 12, {'"', 'E', 'N', 'X'}},
      {"zero offset", t + 4, {0, 0, 0, 0}},
      {"zero count", t + 8, {0, 0, 0, 0}},
      {"offset not at the marker", t + 4, {0, 0, 0, 184}},
      {"count beyond the file", t + 8, {0, 0, 0, 2}},
      {"huge count", t + 8, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"offset beyond the file", t + 4, {0x7F, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = b.bytes;
    std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + long(c.at));
    Write(path, damaged);
    // Opened for reading only, so the rebuild below can fill the index but cannot append it to the
    // file.
    FILE* f = fopen(path.c_str(), "rb");
    AlarmIndex index;
    EXPECT_FALSE(FindAlarmIndex(f, &index));
    // The rebuild walks the records and stops at the old index section.
    ASSERT_TRUE(RebuildAlarmIndex(f, false, &index));
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].offset, b.offsets[0]);
    EXPECT_EQ(index.records_end, marker);
    fclose(f);
  }
  // Intact, the same bytes are found.
  Write(path, b.bytes);
  FILE* f = fopen(path.c_str(), "rb");
  AlarmIndex index;
  EXPECT_TRUE(FindAlarmIndex(f, &index));
  fclose(f);
}

TEST_F(AlarmIndexFile, AnythingElseIsNotAnAlarmFile) {
  // The header's fields reach to byte 176 + 8 = 184, so 183 bytes are too short. The 400 bytes are
  // long enough and match the first magic byte, but not the other three.
  const std::vector<std::vector<uint8_t>> files = {{}, {'R', 'I', 'F', 'F'}, std::vector<uint8_t>(183, 0),
                                                   std::vector<uint8_t>(400, 0x2C)};
  for (const auto& bytes : files) {
    Write(path, bytes);
    AlarmFileInfo info;
    EXPECT_FALSE(LoadAlarmPath(path, &info)) << bytes.size();
    // Loading can append an index, so a rejected file must be shown to keep its size.
    EXPECT_EQ(ReadFile(path).size(), bytes.size());
  }
}

TEST(AlarmPlaying, TimeBaseAndLengthComeFromTheFirstAndLastEntry) {
  // Starting at 7 shows that an empty index really sets both results to 0.
  uint32_t base = 7, total = 7;
  AlarmPlayingTime({}, &base, &total);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(total, 0u);
  // Unsigned subtraction carries over the wrap: 0x00000F00 - 0xFFFFFF00 = 0x1000, which is 4096 ms
  // and is reported as 4 s.
  AlarmPlayingTime({{184, 0xFFFFFF00u, 0}, {900, 0x00000F00u, 0}}, &base, &total);  // across the tick wrap
  EXPECT_EQ(base, 0xFFFFFF00u);
  EXPECT_EQ(total, 4u);
}

}  // namespace
