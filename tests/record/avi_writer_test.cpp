/*
 * Writes AVI files through the AVI_ functions into a temporary directory and checks what lands on
 * disk, byte by byte and through outside readers. AviFile owns the stream and its writer: its
 * constructor leaves a begun file, tests add chunks to it, and Close must run before the finished
 * file is read back. Lengths and offsets are worked out from the chunk sizes by ChunkBytes and
 * compared with the header, with ReadIdx1 or with the strict ReadAvi; ffprobe and GStreamer then
 * confirm that real streams decode. The remaining tests drive a bare AviWriter with no file, with
 * a header built in memory, or with a device that refuses each write.
 */
#include "sdk/record/avi_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "record/avi_check.h"
#include "record/record_test_util.h"
#include "sdk/record/byte_order.h"

namespace {

using rectest::FileSizeLimit;
using rectest::ProbeStreams;
using rectest::ReadFile;
using rectest::TempDir;

// Opens a file and prepares the writer the way the recorder does; unbuffered streams stay possible,
// since the writer must be right on any stream.
struct AviFile {
  // Leaves the file begun and ready for chunks. The order matters: buffering is chosen right after
  // the open because setvbuf must come before the first transfer on a stream, and
  // AVI_begin_output_file comes last because it writes the header from the format fields set above
  // it.
  AviFile(const std::string& path, int width, int height, double rate, uint32_t compressor = kAviCompressorH264,
          bool buffered = true)
      : path(path) {
    f = fopen(path.c_str(), "wb");
    AVI_reset(&w);
    w.file = f;
    if (buffered) {
      EXPECT_TRUE(AVI_buffer_stream(&w));
    } else {
      setvbuf(f, nullptr, _IONBF, 0);
    }
    // Height comes before width here, the reverse of this constructor's own parameters; swapped, a
    // 704 x 576 file would be described as 576 x 704.
    AVI_set_video_format(&w, height, width, rate, compressor);
    w.audio_format = 1;
    w.channels = 1;
    w.sample_rate = 16000;
    w.bits_per_sample = 16;
    AVI_begin_output_file(&w);
  }
  ~AviFile() { Close(); }
  // Tests call this before they read the file, and the destructor calls it again. The null check
  // on f makes the second call do nothing, so the stream is closed once.
  void Close() {
    if (!f) return;
    // The writer finishes first, since it still needs the open stream for the index and the final
    // header; fclose then flushes what is buffered.
    AVI_close_output_file(&w);
    fclose(f);
    f = nullptr;
    w.file = nullptr;
  }
  std::string path;
  FILE* f = nullptr;
  AviWriter w;
};

// Repeatable filler: byte i is seed + 31 * i modulo 256, so Bytes(3, 40) gives 40, 71, 102. As 31
// is odd, a run passes through 256 different values before it repeats, and a payload shifted by a
// few bytes does not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 31 * i);
  return v;
}

// Space a chunk takes in the file: the 8-byte head, the payload, and a pad byte if the length is
// odd. 1 000 gives 1 008 and 333 gives 342; the length stored in the head leaves the pad out.
uint32_t ChunkBytes(uint32_t length) { return 8 + length + (length & 1); }

// found tells an index without entries from no index at all, as entries is empty in both cases.
struct Idx1 {
  std::vector<AviIndexEntry> entries;
  bool found = false;
};

// Reads idx1 from behind the movi list, as a reader finds it.
Idx1 ReadIdx1(const std::vector<uint8_t>& file) {
  Idx1 r;
  if (file.size() < 2048) return r;
  // The size at 2040 counts from the "movi" id at 2044, so 2044 plus that size is the first byte
  // behind the list. With a size of 5 364 the index is sought at 7 408. A provisional header holds
  // 0 there, which leads to the "movi" id itself, and found stays false.
  const size_t at = 2044 + Le32(&file[2040]);
  if (at + 8 > file.size() || memcmp(&file[at], "idx1", 4) != 0) return r;
  const uint32_t size = Le32(&file[at + 4]);
  // Checked before any entry is read, so an index that claims more bytes than the file holds is
  // reported as not found rather than read in part.
  if (at + 8 + size > file.size()) return r;
  r.found = true;
  for (uint32_t i = 0; i < size / 16; ++i) {
    const uint8_t* e = &file[at + 8 + 16 * i];
    r.entries.push_back({Le32(e), Le32(e + 4), Le32(e + 8), Le32(e + 12)});
  }
  return r;
}

// The header's layout, for 704 x 576 at 25 frames per second with three video frames
// (1 000, 333 and 4 001 bytes) and, in the audio layout, two 640-byte PCM blocks between them.
// Columns: the provisional header written at the start, the final header without audio, the final
// header with audio. Bytes not listed are zero. The video format chunk is the 40-byte bitmap header
// alone (4 bytes more would be taken for codec data) and JUNK is 4 bytes longer for it: movi, the
// chunks and the index lie where they always have.
TEST(AviHeader, EveryFieldOfBothLayoutsAndTheProvisionalHeader) {
  // 333 and 4 001 are odd, so the sizes below come out right only if pad bytes are counted in the
  // movi list.
  const std::vector<uint32_t> video = {1000, 333, 4001};
  const std::vector<uint32_t> audio = {640, 640};
  uint32_t movi_video = 0, movi_audio = 0;
  for (uint32_t v : video) movi_video += ChunkBytes(v);
  for (uint32_t a : audio) movi_audio += ChunkBytes(a);
  // Traced: the video chunks take 1 008 + 342 + 4 010 = 5 360 bytes, so end_v is 7 408; two sound
  // chunks of 648 bytes move end_a to 8 704.
  const uint32_t end_v = 2048 + movi_video, end_a = 2048 + movi_video + movi_audio;
  // Behind the chunks come the 8-byte idx1 head and 16 bytes per chunk: 7 408 + 8 + 48 = 7 464
  // without audio, and 8 704 + 8 + 80 = 8 792 with it.
  const uint32_t len_v = end_v + 8 + 16 * 3, len_a = end_a + 8 + 16 * 5;

  struct Field {
    int offset, size;
    std::optional<uint32_t> provisional, video_only, with_audio;  // nullopt: zero in that layout
  };
  // The array reference of length 5 accepts a literal of four characters and its terminator only,
  // so an id of the wrong length does not compile.
  const auto id = [](const char (&s)[5]) { return std::optional<uint32_t>(FourCC(s)); };
  const auto v = [](uint32_t x) { return std::optional<uint32_t>(x); };
  const std::optional<uint32_t> none;
  // The sizes must chain, so a change to one moves others. The video strl holds 4 + 64 + 48 = 116
  // bytes and hdrl 4 + 64 + 124 = 192; the audio strl of 94 and its 8-byte head raise that to 294.
  // JUNK takes up the difference, so the movi list starts at 2036 in both layouts: 212 + 8 + 1 816
  // and 314 + 8 + 1 714.
  const Field table[] = {
      {0, 4, id("RIFF"), id("RIFF"), id("RIFF")},
      {4, 4, v(0), v(len_v - 8), v(len_a - 8)},
      {8, 4, id("AVI "), id("AVI "), id("AVI ")},
      {12, 4, id("LIST"), id("LIST"), id("LIST")},
      {16, 4, v(192), v(192), v(294)},
      {20, 4, id("hdrl"), id("hdrl"), id("hdrl")},
      {24, 4, id("avih"), id("avih"), id("avih")},
      {28, 4, v(56), v(56), v(56)},
      {32, 4, v(40000), v(40000), v(40000)},
      {36, 4, v(3600000), v(3600000), v(3600000)},
      {40, 4, v(512), v(512), v(512)},
      {44, 4, v(0x810), v(0x810), v(0x810)},
      {48, 4, v(0), v(3), v(3)},
      {56, 4, v(1), v(1), v(2)},
      {60, 4, v(144008), v(144008), v(144008)},
      {64, 4, v(704), v(704), v(704)},
      {68, 4, v(576), v(576), v(576)},
      {88, 4, id("LIST"), id("LIST"), id("LIST")},
      {92, 4, v(116), v(116), v(116)},
      {96, 4, id("strl"), id("strl"), id("strl")},
      {100, 4, id("strh"), id("strh"), id("strh")},
      {104, 4, v(56), v(56), v(56)},
      {108, 4, id("vids"), id("vids"), id("vids")},
      {112, 4, id("X264"), id("X264"), id("X264")},
      {128, 4, v(1), v(1), v(1)},
      {132, 4, v(25), v(25), v(25)},
      {140, 4, v(0), v(3), v(3)},
      {164, 4, id("strf"), id("strf"), id("strf")},
      {168, 4, v(40), v(40), v(40)},
      {172, 4, v(40), v(40), v(40)},
      {176, 4, v(704), v(704), v(704)},
      {180, 4, v(576), v(576), v(576)},
      {184, 2, v(1), v(1), v(1)},
      {186, 2, v(16), v(16), v(16)},
      {188, 4, id("X264"), id("X264"), id("X264")},
      {192, 4, v(704 * 576), v(704 * 576), v(704 * 576)},
      {212, 4, id("JUNK"), id("JUNK"), id("LIST")},
      {216, 4, v(1816), v(1816), v(94)},
      {220, 4, none, none, id("strl")},
      {224, 4, none, none, id("strh")},
      {228, 4, none, none, v(56)},
      {232, 4, none, none, id("auds")},
      {252, 4, none, none, v(1)},
      {256, 4, none, none, v(16000)},
      {264, 4, none, none, v(0)},
      {276, 4, none, none, v(2)},
      {288, 4, none, none, id("strf")},
      {292, 4, none, none, v(18)},
      {296, 2, none, none, v(1)},
      {298, 2, none, none, v(1)},
      {300, 4, none, none, v(16000)},
      {304, 4, none, none, v(32000)},
      {308, 2, none, none, v(2)},
      {310, 2, none, none, v(16)},
      {312, 2, none, none, v(0)},
      {314, 4, none, none, id("JUNK")},
      {318, 4, none, none, v(1714)},
      {2036, 4, id("LIST"), id("LIST"), id("LIST")},
      {2040, 4, v(0), v(end_v - 2044), v(end_a - 2044)},
      {2044, 4, id("movi"), id("movi"), id("movi")},
  };

  TempDir dir;
  std::vector<uint8_t> provisional;
  std::vector<uint8_t> files[2];
  // The same video is written twice, with sound chunks added only in the second pass; files[0] and
  // files[1] are the last two columns of the table.
  for (int with_audio = 0; with_audio < 2; ++with_audio) {
    AviFile avi(dir.File(with_audio ? "a.avi" : "v.avi"), 704, 576, 25.0);
    for (size_t i = 0; i < video.size(); ++i) {
      ASSERT_EQ(AVI_add_video_chunk(&avi.w, Bytes(video[i], uint8_t(i)).data(), int32_t(video[i])), 0);
      if (with_audio && i < audio.size()) {
        ASSERT_EQ(AVI_add_audio_chunk(&avi.w, Bytes(audio[i], 9).data(), int32_t(audio[i])), 0);
      }
    }
    // Read before the close, while the counts and sizes in the header must still be zero. Only the
    // first 2 048 bytes are compared later, so it does not matter how many chunks are still in the
    // stream's buffer.
    if (!with_audio) provisional = ReadFile(avi.path);  // chunks written, not yet closed
    avi.Close();
    files[with_audio] = ReadFile(avi.path);
  }
  ASSERT_EQ(files[0].size(), len_v);
  ASSERT_EQ(files[1].size(), len_a);

  const std::vector<uint8_t>* layouts[3] = {&provisional, &files[0], &files[1]};
  const char* names[3] = {"provisional", "video only", "with audio"};
  for (int l = 0; l < 3; ++l) {
    // Starting from zeros means a field without a value in this layout is checked for being zero,
    // such as offset 220, which lies in the JUNK payload when there is no audio.
    std::vector<uint8_t> expected(2048, 0);
    for (const Field& f : table) {
      const std::optional<uint32_t>& want = l == 0 ? f.provisional : l == 1 ? f.video_only : f.with_audio;
      if (!want) continue;
      // Lowest byte first: 40 000 is 0x9C40 and becomes 40 9C 00 00.
      for (int b = 0; b < f.size; ++b) expected[size_t(f.offset + b)] = uint8_t(*want >> (8 * b));
    }
    const std::vector<uint8_t>& got = *layouts[l];
    ASSERT_GE(got.size(), 2048u) << names[l];
    // Compared field by field first, so a mismatch names the field's offset and whole value; the
    // byte loop after it covers the gaps between fields.
    for (const Field& f : table) {
      uint32_t g = 0, e = 0;
      for (int b = 0; b < f.size; ++b) {
        g |= uint32_t(got[size_t(f.offset + b)]) << (8 * b);
        e |= uint32_t(expected[size_t(f.offset + b)]) << (8 * b);
      }
      EXPECT_EQ(g, e) << names[l] << ": field at offset " << f.offset;
    }
    // Everything else, the JUNK payload included, is zero.
    for (int i = 0; i < 2048; ++i) EXPECT_EQ(got[size_t(i)], expected[size_t(i)]) << names[l] << ": byte " << i;
  }
}

TEST(AviHeader, FrameTimingFollowsThePictureSize) {
  struct Case {
    int width, height;
    double rate;
    int32_t us_per_frame, suggested;
    uint32_t stream_rate;
  } cases[] = {
      {640, 480, 25.0, 33366, 120008, 25}, {704, 576, 30.0, 40000, 144008, 30}, {352, 288, 12.5, 40000, 144008, 12},
      {320, 288, 25.0, 33366, 120008, 25}, {704, 480, 25.0, 33366, 120008, 25}, {1280, 1152, 8.0, 40000, 144008, 8},
  };
  for (const Case& c : cases) {
    AviWriter w;
    AVI_set_video_format(&w, c.height, c.width, c.rate);
    uint8_t h[kAviHeaderBytes];
    // Fills a caller's buffer from the writer's fields, so no file is opened here.
    AVI_build_header(w, 0, 0, h);
    EXPECT_EQ(Le32(h + 32), uint32_t(c.us_per_frame)) << c.width << "x" << c.height;
    EXPECT_EQ(Le32(h + 60), uint32_t(c.suggested)) << c.width << "x" << c.height;
    EXPECT_EQ(Le32(h + 132), c.stream_rate) << c.width << "x" << c.height;
  }
}

TEST(AviChunks, OddLengthsArePaddedAndIndexOffsetsAreAbsoluteFrom2048) {
  TempDir dir;
  AviFile avi(dir.File("odd.avi"), 320, 240, 25.0);
  // Odd and even lengths are mixed, and the sound chunk sits between video chunks so that ids and
  // flags have to change along the index.
  const std::vector<uint32_t> lengths = {7, 640, 1, 2};
  for (size_t i = 0; i < lengths.size(); ++i) {
    auto data = Bytes(lengths[i], uint8_t(40 + i));
    const int32_t r = i == 1 ? AVI_add_audio_chunk(&avi.w, data.data(), int32_t(lengths[i]))
                             : AVI_add_video_chunk(&avi.w, data.data(), int32_t(lengths[i]));
    ASSERT_EQ(r, 0);
  }
  avi.Close();
  const auto file = ReadFile(avi.path);
  const Idx1 idx = ReadIdx1(file);
  ASSERT_TRUE(idx.found);
  ASSERT_EQ(idx.entries.size(), lengths.size());
  EXPECT_EQ(idx.entries[0].offset, 2048u);
  uint32_t expect_at = 2048;
  // expect_at runs along the file by whole chunks: 2048, then 2064 after 7 bytes with head and
  // pad, 2712 after the 640-byte block, 2722 after the single byte, and 2732 for the index itself.
  for (size_t i = 0; i < lengths.size(); ++i) {
    const AviIndexEntry& e = idx.entries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.offset, expect_at);
    EXPECT_EQ(e.offset % 2, 0u);
    EXPECT_EQ(e.length, lengths[i]);  // without the pad byte
    EXPECT_EQ(e.chunk_id, i == 1 ? FourCC("01wb") : FourCC("00dc"));
    EXPECT_EQ(e.flags, i == 1 ? 0u : 0x10u);
    // Stops the test before the reads below could pass the end of the file on a wrong offset or
    // length.
    ASSERT_LE(e.offset + ChunkBytes(e.length), file.size());
    EXPECT_EQ(Le32(&file[e.offset]), e.chunk_id);
    EXPECT_EQ(Le32(&file[e.offset + 4]), lengths[i]);
    EXPECT_EQ(memcmp(&file[e.offset + 8], Bytes(lengths[i], uint8_t(40 + i)).data(), lengths[i]), 0);
    if (lengths[i] & 1) {
      EXPECT_EQ(file[e.offset + 8 + lengths[i]], 0) << "pad byte";
    }
    expect_at += ChunkBytes(lengths[i]);
  }
}

// Chunks go to the two writers in turn while both files are open, so an index or count shared
// between writers would show up as entries of the other file. The lengths tell them apart: a gets
// 100 to 109, b gets 300 to 308 in steps of two.
TEST(AviChunks, TwoWritersAtOnceKeepTheirOwnIndexes) {
  TempDir dir;
  AviFile a(dir.File("a.avi"), 320, 240, 25.0), b(dir.File("b.avi"), 320, 240, 25.0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(AVI_add_video_chunk(&a.w, Bytes(100 + i, 1).data(), 100 + i), 0);
    if (i % 2 == 0) {
      ASSERT_EQ(AVI_add_video_chunk(&b.w, Bytes(300 + i, 2).data(), 300 + i), 0);
    }
  }
  a.Close();
  b.Close();
  const Idx1 ia = ReadIdx1(ReadFile(a.path)), ib = ReadIdx1(ReadFile(b.path));
  ASSERT_EQ(ia.entries.size(), 10u);
  ASSERT_EQ(ib.entries.size(), 5u);
  for (size_t i = 0; i < ia.entries.size(); ++i) EXPECT_EQ(ia.entries[i].length, 100 + i);
  // b was written only on even turns, so its entry i came from turn 2 * i: entry 2 has length 304.
  for (size_t i = 0; i < ib.entries.size(); ++i) EXPECT_EQ(ib.entries[i].length, 300 + 2 * i);
}

// A writer with no file must refuse chunks with -1 and leave its count and index untouched;
// otherwise a later close would describe chunks that were never written.
TEST(AviChunks, NoFileMeansNothingWritten) {
  AviWriter w;
  uint8_t d[4] = {};
  EXPECT_EQ(AVI_add_video_chunk(&w, d, 4), -1);
  EXPECT_EQ(AVI_add_audio_chunk(&w, d, 4), -1);
  EXPECT_EQ(w.video_frames, 0);
  EXPECT_TRUE(w.index.empty());
}

// Real streams read back by ffprobe, ffmpeg and GStreamer.
struct ProbeCase {
  const char* name;
  bool jpeg;
  bool audio;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages in
// place of the struct's raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class AviProbe : public ::testing::TestWithParam<ProbeCase> {};

// Encodes real pictures, writes each one followed by two sound blocks if the case has audio, and
// checks after the close that ffprobe and GStreamer see the same streams, sizes and counts.
TEST_P(AviProbe, FfprobeReadsFramesCodecSizeAndAudio) {
  const ProbeCase& c = GetParam();
  constexpr int kW = 320, kH = 240, kFrames = 24;
  TempDir dir;
  AviFile avi(dir.File("probe.avi"), kW, kH, 25.0, c.jpeg ? kAviCompressorJpeg : kAviCompressorH264);
  std::vector<std::vector<uint8_t>> frames;
  if (c.jpeg) {
    for (int i = 0; i < kFrames; ++i) frames.push_back(rectest::EncodeJpeg(kW, kH, i));
  } else {
    for (auto& f : rectest::EncodeH264(kW, kH, kFrames, 12)) frames.push_back(std::move(f.data));
  }
  ASSERT_EQ(frames.size(), size_t(kFrames));
  // 40 ms of 16 kHz mono PCM per frame: two 20 ms blocks of a tone.
  std::vector<int16_t> pcm(320);
  // The sign flips every 8 samples, a period of 16, which at 16 kHz is a 1 000 Hz square wave. The
  // 320 samples make one block of 640 bytes.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * ((i / 8) % 2 ? 1 : -1));
  for (const auto& f : frames) {
    ASSERT_EQ(AVI_add_video_chunk(&avi.w, f.data(), int32_t(f.size())), 0);
    for (int k = 0; c.audio && k < 2; ++k) {
      ASSERT_EQ(AVI_add_audio_chunk(&avi.w, reinterpret_cast<const uint8_t*>(pcm.data()), 640), 0);
    }
  }
  avi.Close();

  const auto streams = ProbeStreams(avi.path);
  // The video stream comes first in the file and sound second, so the indexes 0 and 1 below are
  // fixed by the layout.
  ASSERT_EQ(streams.size(), c.audio ? 2u : 1u);
  const auto& vs = streams[0];
  EXPECT_EQ(vs.at("codec_type"), "video");
  EXPECT_EQ(vs.at("codec_name"), c.jpeg ? "mjpeg" : "h264");
  EXPECT_EQ(vs.at("codec_tag_string"), c.jpeg ? "MJPG" : "X264");
  EXPECT_EQ(vs.at("width"), std::to_string(kW));
  EXPECT_EQ(vs.at("height"), std::to_string(kH));
  EXPECT_EQ(vs.at("nb_read_frames"), std::to_string(kFrames));
  if (c.audio) {
    const auto& as = streams[1];
    EXPECT_EQ(as.at("codec_type"), "audio");
    EXPECT_EQ(as.at("codec_name"), "pcm_s16le");
    EXPECT_EQ(as.at("sample_rate"), "16000");
    EXPECT_EQ(as.at("channels"), "1");
    EXPECT_EQ(as.at("sample_fmt"), "s16");
    // Two blocks per picture make 48 audio frames; a lost or merged sound chunk would change the
    // count.
    EXPECT_EQ(as.at("nb_read_frames"), std::to_string(2 * kFrames));
  }
  // Nothing in the header is taken for codec data ("No start code is found" was the warning of a
  // 44-byte video format), and GStreamer's decodebin, which refused such a file, decodes every picture.
  EXPECT_EQ(rectest::DecodeWarnings(avi.path), "");
  EXPECT_EQ(rectest::GstreamerDecodedPictures(avi.path), kFrames);
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, AviProbe,
                         ::testing::Values(ProbeCase{"H264VideoOnly", false, false}, ProbeCase{"H264WithAudio", false, true},
                                           ProbeCase{"JpegVideoOnly", true, false}, ProbeCase{"JpegWithAudio", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AviLimits, AChunkThatWouldPassTheSizeLimitIsRefusedAndTheFileStaysWhole) {
  TempDir dir;
  const auto frames = rectest::EncodeH264(160, 120, 10, 5);
  AviFile avi(dir.File("limit.avi"), 160, 120, 25.0);
  // Room for exactly the first six frames and their index.
  uint64_t finished = 2048 + 8;
  // Each frame costs its chunk and a 16-byte index entry, since the limit covers the finished file
  // with its index and not just the chunks.
  for (int i = 0; i < 6; ++i) finished += ChunkBytes(uint32_t(frames[size_t(i)].data.size())) + 16;
  avi.w.size_limit = finished;
  // The loop goes on after the first refusal: with no room left, each of the four remaining frames
  // must be refused too, and none may disturb what is already written.
  int written = 0;
  for (const auto& f : frames)
    if (AVI_add_video_chunk(&avi.w, f.data.data(), int32_t(f.data.size())) == 0) ++written;
  EXPECT_EQ(written, 6);
  EXPECT_EQ(avi.w.full, 1);
  avi.Close();
  // The file ends exactly at the limit, so reaching it is allowed and only passing it is refused.
  EXPECT_EQ(ReadFile(avi.path).size(), finished);
  const auto streams = ProbeStreams(avi.path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("nb_read_frames"), "6");
}

// A short write on either kind of stream: on an unbuffered one the failing chunk's own write
// reports it, on a buffered one a later write or the close's flush does. Either way the file keeps
// the chunks that reached it whole and, when the index would not fit behind them, gives up the last
// of them to make its room.
TEST(AviWriteErrors, AShortWriteKeepsTheCompleteChunksReadable) {
  const auto frames = rectest::EncodeH264(160, 120, 12, 4);
  uint64_t end_of_four = 2048;
  for (int i = 0; i < 4; ++i) end_of_four += ChunkBytes(uint32_t(frames[size_t(i)].data.size()));
  const uint32_t fourth = ChunkBytes(uint32_t(frames[3].data.size()));
  const uint32_t fifth = ChunkBytes(uint32_t(frames[4].data.size()));
  // The first limit lies 73 bytes behind the fourth frame. A fifth chunk of 73 bytes or fewer
  // would fit whole and the write would not be cut.
  ASSERT_GT(fifth, 8u + 4 * 16 + 1) << "the fifth frame must be larger than the index";
  // Giving up the fourth chunk must free enough room for the idx1 head and three entries, 56
  // bytes, so that the file with three frames ends before end_of_four.
  ASSERT_GT(fourth, 8u + 3 * 16) << "the fourth frame must be larger than the index of three";
  struct Case {
    const char* name;
    uint64_t limit;  // file size the disk allows
    int32_t kept;    // frames in the finished file
  } cases[] = {
      {"disk full in the middle of the fifth frame, index fits", end_of_four + 8 + 4 * 16 + 1, 4},
      {"disk full right after the fourth frame: it makes room for the index", end_of_four + 3, 3},
  };
  for (bool buffered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(buffered ? "buffered: " : "unbuffered: ") + c.name);
      TempDir dir;
      AviFile avi(dir.File("full.avi"), 160, 120, 25.0, kAviCompressorH264, buffered);
      {
        // The limit lives for this inner block, which takes in the chunks and the close, as both
        // write to the file.
        FileSizeLimit limit(c.limit);
        int ok = 0;
        for (const auto& f : frames)
          if (AVI_add_video_chunk(&avi.w, f.data.data(), int32_t(f.data.size())) == 0) ++ok;
        // Only the unbuffered stream has a fixed number of accepted frames. With a buffer a chunk
        // can be accepted while its bytes are still in memory, and the failure comes with a later
        // flush.
        if (!buffered) {
          EXPECT_EQ(ok, 4) << "the fifth frame's own write fails";
          EXPECT_EQ(avi.w.failed, 1);
        }
        avi.Close();
        EXPECT_EQ(avi.w.failed, 1);
        // Checked after the close because the close can lower the count: in the second case the
        // fourth frame was accepted, then dropped for the index, leaving 3.
        EXPECT_EQ(avi.w.video_frames, c.kept);
      }
      const auto file = ReadFile(avi.path);
      EXPECT_LE(file.size(), c.limit);
      const avicheck::ReadBack back = avicheck::ReadAvi(file);
      EXPECT_EQ(back.error, "");
      ASSERT_EQ(back.chunks.size(), size_t(c.kept));
      for (size_t i = 0; i < back.chunks.size(); ++i) EXPECT_EQ(back.chunks[i].payload, frames[i].data) << i;
      const auto streams = ProbeStreams(avi.path);
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(c.kept));
    }
  }
}

// On Linux each write to /dev/full fails for lack of space. Without a buffer the header's own
// write reports this, so failed is set before any chunk is offered, and the chunk is then refused
// without being counted.
TEST(AviWriteErrors, ADeviceThatTakesNothingIsHandledWithoutHarm) {
  FILE* f = fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  AviWriter w;
  AVI_reset(&w);
  w.file = f;
  AVI_set_video_format(&w, 240, 320, 25.0);
  AVI_begin_output_file(&w);
  EXPECT_EQ(w.failed, 1);
  uint8_t d[100] = {};
  EXPECT_EQ(AVI_add_video_chunk(&w, d, sizeof d), -1);
  EXPECT_EQ(w.video_frames, 0);
  // The close returns 0 here although nothing was written; the failure is to be read from failed.
  EXPECT_EQ(AVI_close_output_file(&w), 0);
  EXPECT_TRUE(w.index.empty());
  fclose(f);
}

}  // namespace
