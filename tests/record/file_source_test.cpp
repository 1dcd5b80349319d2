// The file source on its own, with the test in the display thread's place: what it writes into the
// video and audio conduits (and with which time_ms), the replay fields, seeking and the end-of-file
// event, for alarm files the SDK's recorder wrote, tagged AVI files built with the AVI writer, and
// crafted and damaged files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/sync/event.h"
#include "record/file_source_fixture.h"
#include "record/record_test_util.h"
#include "sdk/exports.h"

namespace {

using namespace playtest;
using rectest::TempDir;

void ExpectFrames(const std::vector<Played>& got, const std::vector<Frame>& frames, size_t first,
                  size_t end = size_t(-1)) {
  end = std::min(end, frames.size());
  ASSERT_EQ(got.size(), end - first);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(first + i);
    EXPECT_EQ(got[i].data, frames[first + i].data);
    EXPECT_EQ(uint32_t(got[i].time_ms), frames[first + i].time);
  }
}

// Waits until the source took the pending seek.
bool SeekTaken(const ClientRecord& c) {
  for (int i = 0; i < 400 && c.seek_pending; ++i) Sleep(5);
  return c.seek_pending == 0;
}

// Waits until the conduit's frame count has stopped changing, and returns it.
int32_t SettledFrameCount(CBufferConduit& conduit) {
  int32_t last = -1;
  for (int stable = 0; stable < 20;) {
    Sleep(10);
    const int32_t n = conduit.GetFrameCount();
    stable = n == last ? stable + 1 : 0;
    last = n;
  }
  return last;
}

// Sound is decoded and written only at normal speed, with audio_play on and a sound device.
struct SoundCase {
  const char* name;
  int32_t speed, audio_play, audio_end_flag;
  bool sound;
  void Apply(ClientRecord* c) const {
    c->replay_speed = speed;
    c->audio_play = audio_play;
    c->audio_end_flag = audio_end_flag;
  }
};
const SoundCase kSoundCases[] = {
    {"normal", 0, 1, 0, true},     {"fast", 1, 1, 0, false},       {"slow", -2, 1, 0, false},
    {"audio off", 0, 0, 0, false}, {"no device", 0, 1, 1, false},
};

// --- alarm files the recorder wrote ------------------------------------------------------------------

struct KindCase {
  const char* name;
  uint8_t payload;
};

// 30 frames 200 ms apart. H.264: key frames (SPS first) at 0, 2 and 4 s, so the playing time is 4 s;
// JPEG: every image is a key frame, 5.8 s, so 5 s.
class RecordedAlarm : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    jpeg = GetParam().payload == KVNET_VIDEO_JPEG;
    frames = jpeg ? JpegFrames(30, 200) : H264Frames(30, 10, 200);
    path = dir.File("a.rec");
    voice = RecordAlarm(path, GetParam().payload, frames, audio_per_frame);
    total = jpeg ? 5 : 4;
  }
  // The first frame at or after the key frame of second s.
  size_t KeyFrameAt(uint32_t s) const { return jpeg ? 5 * s : 10 * (s / 2 + (s % 2)); }

  int audio_per_frame = 0;
  TempDir dir;
  std::string path;
  std::vector<Frame> frames;
  std::vector<std::vector<uint8_t>> voice;
  bool jpeg = false;
  uint32_t total = 0;
};

TEST_P(RecordedAlarm, PlaysEveryFrameWithItsRecordedTimeAndSendsOneEndEvent) {
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  EXPECT_EQ(p.source->kind, jpeg ? CAVSource_File::kJpegAlarm : CAVSource_File::kH264Alarm);
  EXPECT_EQ(p.client.video_payload, GetParam().payload);
  EXPECT_EQ(p.client.audio_codec, KVNET_AUDIO_PCMU);
  EXPECT_EQ(p.client.vendor_server, 1u);
  EXPECT_EQ(p.client.video_width, 160);
  EXPECT_EQ(p.client.video_height, 120);
  EXPECT_EQ(p.client.frame_rate, 25);
  EXPECT_EQ(p.client.replay_base_time, frames[0].time);
  EXPECT_EQ(p.client.replay_total_s, total);
  EXPECT_EQ(KVNET_ReplayTotalTime(&p.client), total);
  EXPECT_EQ(KVNET_ReplayCurTime(&p.client), 0u);
  p.Start();
  // H.264: each frame is closed by the next one's start code, the last one by the end of the file.
  ExpectFrames(p.ReadToEnd(1), frames, 0);
  Sleep(250);  // at the end the source waits: no second event, nothing more
  EXPECT_EQ(p.Ends(), 1);
  EXPECT_EQ(p.video.GetFrameCount(), 0);
  EXPECT_TRUE(p.pcm.empty());
}

TEST_P(RecordedAlarm, SeeksGoToTheKeyFrameAtOrAfterTheTargetAndPlayToTheEndAgain) {
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  p.Start();
  ASSERT_EQ(p.ReadToEnd(1).size(), frames.size());
  struct Row {
    uint32_t request, position;
  };
  // Beyond the end moves to the end, which is the last key frame; 0 is the first frame.
  const Row rows[] = {{2, 2}, {1000, total}, {0, 0}, {3, 3}};
  int ends = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.request);
    ASSERT_EQ(KVNET_ReplaySeek(&p.client, r.request), 1);
    EXPECT_EQ(p.client.seek_target_s, r.position);
    EXPECT_EQ(KVNET_ReplayCurTime(&p.client), r.position);
    ExpectFrames(p.ReadToEnd(++ends), frames, KeyFrameAt(r.position));
    EXPECT_EQ(p.Ends(), ends);
    EXPECT_EQ(p.client.seek_pending, 0);
  }
}

TEST_P(RecordedAlarm, ASeekPastTheLastKeyFrameMovesNothingAndIsCleared) {
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  p.Start();
  // While playing (the source waits on a full conduit): afterwards every frame still comes, in order.
  SettledFrameCount(p.video);
  p.client.seek_target_s = total + 1;
  p.client.seek_pending = 1;
  ASSERT_TRUE(SeekTaken(p.client));
  ExpectFrames(p.ReadToEnd(1), frames, 0);
  // At the end: it stays there, without another event.
  p.client.seek_target_s = total + 1;
  p.client.seek_pending = 1;
  ASSERT_TRUE(SeekTaken(p.client));
  EXPECT_TRUE(p.Read(1, 300).empty());
  EXPECT_EQ(p.Ends(), 1);
}

TEST_P(RecordedAlarm, TheSourceStaysAFewFramesAheadAndASeekResetsTheConduits) {
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  p.Start();
  // JPEG: written while at most 3 frames are queued. H.264: at most 5, and the start code of the next
  // record closes a sixth.
  EXPECT_EQ(SettledFrameCount(p.video), jpeg ? 4 : 6);
  ASSERT_EQ(KVNET_ReplaySeek(&p.client, 4), 1);
  ASSERT_TRUE(SeekTaken(p.client));
  ExpectFrames(p.ReadToEnd(1), frames, KeyFrameAt(4));
}

TEST_P(RecordedAlarm, AnInterruptedFileIsIndexedOnFirstOpenAndFoundThroughItsTrailerOnTheSecond) {
  AlarmFileInfo full;
  ASSERT_TRUE(rectest::LoadAlarmPath(path, &full, false));
  // What a crash leaves: no index section, the last record cut short.
  const uint64_t last_record = full.index.records_end - kAlarmRecordHeaderBytes - frames.back().data.size();
  Truncate(path, last_record + kAlarmRecordHeaderBytes + frames.back().data.size() / 2);
  const size_t whole = frames.size() - 1;
  const size_t keys = jpeg ? whole : 3;
  const uint64_t interrupted = FileSize(path);
  {
    FilePlayer p(path);
    ASSERT_EQ(p.Open(), 1);
    EXPECT_EQ(FileSize(path), interrupted + 4 + 12 * keys + 16);
    EXPECT_EQ(p.client.replay_total_s, total);
    p.Start();
    ExpectFrames(p.ReadToEnd(1), frames, 0, whole);
  }
  const std::vector<uint8_t> bytes = rectest::ReadFile(path);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(memcmp(&bytes[bytes.size() - 4], "\"END", 4), 0);
  {
    FilePlayer p(path);
    ASSERT_EQ(p.Open(), 1);
    EXPECT_EQ(FileSize(path), bytes.size());  // found: nothing appended again
    EXPECT_EQ(p.client.replay_total_s, total);
    p.Start();
    // The records end at the index section; the cut record and the index are not played.
    ExpectFrames(p.ReadToEnd(1), frames, 0, whole);
  }
}

class RecordedAlarmWithSound : public RecordedAlarm {
 protected:
  void SetUp() override {
    audio_per_frame = 2;
    RecordedAlarm::SetUp();
  }
};

TEST_P(RecordedAlarmWithSound, SoundIsDecodedOnlyAtNormalSpeedWithPlayOnAndADevice) {
  ASSERT_EQ(voice.size(), 2 * frames.size());
  const std::vector<uint8_t> decoded = DecodeVoice(KVNET_AUDIO_PCMU, voice);
  for (const SoundCase& r : kSoundCases) {
    SCOPED_TRACE(r.name);
    FilePlayer p(path);
    r.Apply(&p.client);
    ASSERT_EQ(p.Open(), 1);
    p.Start();
    ExpectFrames(p.ReadToEnd(1), frames, 0);
    if (r.sound)
      EXPECT_EQ(p.pcm, decoded);
    else
      EXPECT_TRUE(p.pcm.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordedAlarm,
                         ::testing::Values(KindCase{"H264", KVNET_VIDEO_H264}, KindCase{"Jpeg", KVNET_VIDEO_JPEG}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Kinds, RecordedAlarmWithSound,
                         ::testing::Values(KindCase{"H264", KVNET_VIDEO_H264}, KindCase{"Jpeg", KVNET_VIDEO_JPEG}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- crafted and damaged alarm files -----------------------------------------------------------------

std::vector<uint8_t> Picture(uint8_t nal_header, size_t size, uint8_t seed) {
  std::vector<uint8_t> f = {0, 0, 0, 1, nal_header};
  for (size_t i = f.size(); i < size; ++i) f.push_back(uint8_t(i * 7 + seed));
  return f;
}

// A key picture, a video record too large for the buffer it is read into, a later picture: the large
// record is the end of the file, so only the key picture plays.
TEST(CraftedAlarm, ARecordLargerThanItsBufferIsTheEnd) {
  const struct {
    const char* name;
    uint8_t payload;
    std::function<void(AlarmBuilder&)> damage;
  } rows[] = {
      {"a JPEG image larger than the 4 MiB frame buffer", KVNET_VIDEO_JPEG,
       [](AlarmBuilder& b) { b.Video(std::vector<uint8_t>((4u << 20) + 1, 0xAB), 1200, 0); }},
      {"an H.264 frame larger than 1 MiB", KVNET_VIDEO_H264,
       [](AlarmBuilder& b) { b.Video(Picture(0x41, (1u << 20) + 1, 2), 1200, 1); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const bool jpeg = r.payload == KVNET_VIDEO_JPEG;
    const Frame key{jpeg ? rectest::EncodeJpeg(160, 120, 1) : Picture(0x67, 900, 1), 1000, true};
    AlarmBuilder b(r.payload);
    b.Video(key.data, key.time, jpeg ? 0 : 7);
    r.damage(b);
    b.Video(jpeg ? rectest::EncodeJpeg(160, 120, 2) : Picture(0x41, 900, 3), 1400, jpeg ? 0 : 1);
    b.Index();
    TempDir dir;
    const std::string path = dir.File("large.rec");
    b.Write(path);
    FilePlayer p(path);
    ASSERT_EQ(p.Open(), 1);
    p.Start();
    ExpectFrames(p.ReadToEnd(1), {key}, 0);
    Sleep(120);
    EXPECT_EQ(p.Ends(), 1);
  }
}

// An H.264 file's audio record larger than its 1 024-byte buffer (a camera that sends long sound
// packets, as GStreamer's PCMA payloader does): passed over, and the pictures behind it still play.
TEST(CraftedAlarm, AnAudioRecordLargerThanItsBufferIsPassedOver) {
  const Frame key{Picture(0x67, 900, 1), 1000, true}, later{Picture(0x41, 900, 3), 1400, false};
  AlarmBuilder b(KVNET_VIDEO_H264);
  b.Video(key.data, key.time, 7);
  std::vector<uint8_t> big = {0x00, 0x01, 0x02, 0x02};  // 514 words: 1 032 bytes
  big.resize(1032, 0x55);
  b.Audio(big);
  b.Video(later.data, later.time, 1);
  b.Index();
  TempDir dir;
  const std::string path = dir.File("large.rec");
  b.Write(path);
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  p.Start();
  ExpectFrames(p.ReadToEnd(2), {key, later}, 0);
  Sleep(120);
  EXPECT_EQ(p.Ends(), 1);
}

struct CraftedCase {
  const char* name;
  uint8_t payload;
  // Builds the file; returns the frames the source must play before its end.
  std::function<std::vector<Frame>(AlarmBuilder&)> build;
  bool sound = false;  // whether the one good voice frame is decoded
};

TEST(CraftedAlarm, WhatCanBePlayedIsPlayedThenTheFileEndsOnce) {
  const std::vector<uint8_t> good_voice = VoiceFrame(KVNET_AUDIO_PCMU, 0);
  const CraftedCase cases[] = {
      {"a record running past the end of the file", KVNET_VIDEO_H264,
       [](AlarmBuilder& b) {
         const Frame a{Picture(0x67, 900, 1), 1000, true}, c{Picture(0x41, 700, 2), 1040, false};
         b.Video(a.data, a.time, 7);
         b.Video(c.data, c.time, 1);
         b.Raw(kAlarmVideoRecord, 1, 5000, 1080, Picture(0x41, 100, 3));
         return std::vector<Frame>{a, c};
       }},
      {"a first index entry pointing outside the file", KVNET_VIDEO_H264,
       [](AlarmBuilder& b) {
         b.Video(Picture(0x67, 900, 1), 1000, 7);
         b.Video(Picture(0x41, 900, 2), 1040, 1);
         b.Index({{0x7FFFFFF0, 1000, 0}, {184, 3000, 0}});
         return std::vector<Frame>{};
       }},
      {"a voice frame announcing more than its record holds is skipped", KVNET_VIDEO_H264,
       [&](AlarmBuilder& b) {
         const Frame a{Picture(0x67, 900, 1), 1000, true}, c{Picture(0x41, 800, 2), 1040, false};
         b.Video(a.data, a.time, 7);
         std::vector<uint8_t> lying = good_voice;
         lying[2] = 0xD0;  // 2 000 words announced in a 164-byte record
         lying[3] = 0x07;
         b.Audio(lying);
         b.Video(c.data, c.time, 1);
         b.Audio(good_voice);
         b.Index();
         return std::vector<Frame>{a, c};
       },
       true},
      {"an H.264 file without sequence parameter sets plays from its first record", KVNET_VIDEO_H264,
       [](AlarmBuilder& b) {
         std::vector<Frame> f;
         for (int i = 0; i < 4; ++i) {
           f.push_back({Picture(0x41, 600 + i, uint8_t(i)), 1000 + 40 * uint32_t(i), false});
           b.Video(f.back().data, f.back().time, 1);
         }
         return f;
       }},
  };
  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("crafted.rec");
    AlarmBuilder builder(c.payload);
    const std::vector<Frame> expected = c.build(builder);
    builder.Write(path);
    FilePlayer p(path);
    ASSERT_EQ(p.Open(), 1);
    p.Start();
    ExpectFrames(p.ReadToEnd(1), expected, 0);
    Sleep(120);
    EXPECT_EQ(p.Ends(), 1);
    if (c.sound)
      EXPECT_EQ(p.pcm, DecodeVoice(KVNET_AUDIO_PCMU, {good_voice}));
    else
      EXPECT_TRUE(p.pcm.empty());
  }
}

TEST(CraftedAlarm, ASeekToAnEntryOutsideTheFileIsTheEndAndAnEarlierSeekPlaysAgain) {
  TempDir dir;
  const std::string path = dir.File("bad-entry.rec");
  AlarmBuilder b(KVNET_VIDEO_JPEG);
  const std::vector<Frame> frames = JpegFrames(2, 2000, 1000);
  const uint32_t first = b.Video(frames[0].data, frames[0].time, 0);
  b.Video(frames[1].data, frames[1].time, 0);
  b.Index({{first, frames[0].time, 0}, {0x7FFFFFF0, frames[1].time, 0}});
  b.Write(path);
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  ASSERT_EQ(p.client.replay_total_s, 2u);
  p.Start();
  ExpectFrames(p.ReadToEnd(1), frames, 0);
  ASSERT_EQ(KVNET_ReplaySeek(&p.client, 2), 1);
  ASSERT_TRUE(SeekTaken(p.client));
  EXPECT_TRUE(p.Read(1, 300).empty());
  EXPECT_EQ(p.Ends(), 1);
  ASSERT_EQ(KVNET_ReplaySeek(&p.client, 0), 1);
  ExpectFrames(p.ReadToEnd(2), frames, 0);
}

TEST(FileSourceOpen, RefusesWhatItCannotPlay) {
  TempDir dir;
  const std::string untagged = dir.File("own.avi"), noise = dir.File("noise.bin"), header_only = dir.File("short.rec");
  WriteAvi(untagged, AviPictures(1), 25, /*tag=*/false);
  {
    FILE* f = fopen(noise.c_str(), "wb");
    for (int i = 0; i < 4096; ++i) fputc(i * 37, f);
    fclose(f);
    AlarmBuilder b(KVNET_VIDEO_H264);
    b.Write(header_only);
    Truncate(header_only, 183);
  }
  const std::string too_long = dir.path() + "/" + std::string(300, 'x');
  const struct {
    const char* name;
    std::string path;
  } rows[] = {
      {"missing", dir.File("missing.rec")}, {"a folder", dir.path()},       {"an AVI without the tag", untagged},
      {"neither format", noise},            {"a short header", header_only}, {"a path over 255", too_long},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FilePlayer p(r.path);
    EXPECT_EQ(p.Open(), 0);
    EXPECT_EQ(p.source->Run(), -5);
  }
}

// --- tagged AVI files -------------------------------------------------------------------------------------

// The expected pictures of AviPictures, each with the time of its index position.
std::vector<Frame> AviExpected(const std::vector<AviChunk>& chunks) {
  std::vector<Frame> out;
  for (size_t k = 0; k < chunks.size(); ++k)
    if (chunks[k].video) out.push_back({chunks[k].data, uint32_t((k + 1) * 16 / 1200 * 1000), false});
  return out;
}

std::vector<uint8_t> AviSound(const std::vector<AviChunk>& chunks) {
  std::vector<uint8_t> out;
  for (const AviChunk& c : chunks)
    if (!c.video) out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

TEST(TaggedAviPlayback, PlaysPicturesWithTheirIndexTimeAndSoundAtNormalSpeed) {
  TempDir dir;
  const std::string path = dir.File("tagged.avi");
  // Audio chunks of 3 000 bytes: more than the file client's 2 048-byte audio conduit holds at once.
  for (size_t audio_bytes : {640, 3000}) {
    SCOPED_TRACE(audio_bytes);
    const std::vector<AviChunk> chunks = AviPictures(3, audio_bytes);
    WriteAvi(path, chunks, 25);
    for (const SoundCase& r : kSoundCases) {
      SCOPED_TRACE(r.name);
      FilePlayer p(path);
      r.Apply(&p.client);
      ASSERT_EQ(p.Open(), 1);
      EXPECT_EQ(p.source->kind, CAVSource_File::kAvi);
      EXPECT_EQ(p.client.frame_rate, 25);
      EXPECT_EQ(p.client.video_payload, KVNET_VIDEO_H264);
      EXPECT_EQ(p.client.replay_total_s, 3u);
      p.Start();
      ExpectFrames(p.ReadToEnd(1), AviExpected(chunks), 0);
      EXPECT_EQ(p.pcm, r.sound ? AviSound(chunks) : std::vector<uint8_t>{});
    }
  }
}

TEST(TaggedAviPlayback, ASeekShowsTheSeekPointPictureAndGoesOnWithTheNextPicture) {
  TempDir dir;
  const std::string path = dir.File("tagged.avi");
  const std::vector<AviChunk> chunks = AviPictures(3);
  WriteAvi(path, chunks, 25);
  const std::vector<Frame> pictures = AviExpected(chunks);
  FilePlayer p(path);
  ASSERT_EQ(p.Open(), 1);
  p.Start();
  ASSERT_EQ(p.ReadToEnd(1).size(), pictures.size());
  // Seconds 2 and 1 start at their seek points (pictures 50 and 25); beyond the end is the end, whose
  // last seek point is picture 50.
  struct Row {
    uint32_t request;
    size_t first;
  };
  int ends = 1;
  for (const Row& r : {Row{2, 50}, Row{1, 25}, Row{99, 50}, Row{0, 0}}) {
    SCOPED_TRACE(r.request);
    ASSERT_EQ(KVNET_ReplaySeek(&p.client, r.request), 1);
    ExpectFrames(p.ReadToEnd(++ends), pictures, r.first);
  }
}

TEST(TaggedAviPlayback, DamageEndsPlaybackCleanly) {
  const std::vector<AviChunk> chunks = AviPictures(3);
  const size_t entries = chunks.size();
  const std::vector<Frame> pictures = AviExpected(chunks);
  struct Row {
    const char* name;
    std::function<void(const std::string&)> damage;
    size_t pictures;
    uint32_t total_s;
  };
  const Row rows[] = {
      {"a stream rate of 0", [](const std::string& f) { PatchLe32(f, 132, 0); }, 0, 0},
      {"an entry pointing outside the file",
       [&](const std::string& f) { PatchLe32(f, AviEntryPosition(f, entries, 6) + 8, 0xFFFFFF00); }, 2, 3},
      {"a chunk larger than the frame buffer",
       [&](const std::string& f) { PatchLe32(f, AviEntryPosition(f, entries, 6) + 12, (1u << 20) + 1); }, 2, 3},
      {"a file cut inside its index", [&](const std::string& f) { Truncate(f, FileSize(f) - 16 * 10 - 5); }, 72, 3},
      {"no index where the sizes lead", [](const std::string& f) { PatchLe32(f, 16, 0x7FFFFFF0); }, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string path = dir.File("damaged.avi");
    WriteAvi(path, chunks, 25);
    r.damage(path);
    FilePlayer p(path);
    ASSERT_EQ(p.Open(), 1);
    EXPECT_EQ(p.client.replay_total_s, r.total_s);
    p.Start();
    ExpectFrames(p.ReadToEnd(1), pictures, 0, r.pictures);
    Sleep(120);
    EXPECT_EQ(p.Ends(), 1);
    if (r.total_s == 0) {
      EXPECT_EQ(KVNET_ReplaySeek(&p.client, 1), 0);
    }
  }
}

// --- the SDK's own AVI recordings ------------------------------------------------------------------------

// A recording as the recorder writes it: each picture followed by two sound blocks.
std::vector<AviChunk> OwnChunks(const std::vector<Frame>& pictures) {
  std::vector<AviChunk> chunks;
  for (size_t i = 0; i < pictures.size(); ++i) {
    chunks.push_back({true, pictures[i].data});
    for (int k = 0; k < 2; ++k) chunks.push_back({false, std::vector<uint8_t>(640, uint8_t(i + k))});
  }
  return chunks;
}

// The pictures with the times of their place in the index, period_us apart.
std::vector<Frame> Timed(std::vector<Frame> pictures, uint32_t period_us) {
  for (size_t i = 0; i < pictures.size(); ++i) pictures[i].time = uint32_t(uint64_t(i) * period_us / 1000);
  return pictures;
}

struct OwnAviCase {
  const char* name;
  bool jpeg;
  double rate;         // of the video stream; 0: the file's frame period is avih's
  uint32_t period_us;  // what the pictures are timed by
  uint32_t total_s;
  // seek target (the export keeps it within the total) -> first picture shown: the key picture at or
  // before it
  std::vector<std::pair<uint32_t, size_t>> seeks;
};
void PrintTo(const OwnAviCase& c, std::ostream* os) { *os << c.name; }

class OwnAviPlayback : public ::testing::TestWithParam<OwnAviCase> {};

// 60 pictures, a key picture every 10 for H.264: played to the end with their frame period's times
// and sound, then from each seek's key picture on.
TEST_P(OwnAviPlayback, PlaysWithTheFramePeriodsTimesAndSeeksToAKeyPicture) {
  const OwnAviCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("own.avi");
  const std::vector<Frame> pictures = Timed(c.jpeg ? JpegFrames(60, 40) : H264Frames(60, 10, 40), c.period_us);
  const std::vector<AviChunk> chunks = OwnChunks(pictures);
  WriteAvi(path, chunks, c.rate, /*tag=*/false, c.jpeg ? kAviCompressorJpeg : kAviCompressorH264);

  FilePlayer refused(path);
  EXPECT_EQ(refused.Open(), 0) << "a host that did not ask plays only tagged AVI files";

  FilePlayer p(path, /*play_own_recordings=*/true);
  ASSERT_EQ(p.Open(), 1);
  EXPECT_EQ(p.source->kind, CAVSource_File::kOwnAvi);
  EXPECT_EQ(p.client.video_payload, c.jpeg ? KVNET_VIDEO_JPEG : KVNET_VIDEO_H264);
  EXPECT_EQ(p.client.video_width, 160);
  EXPECT_EQ(p.client.video_height, 120);
  EXPECT_EQ(p.client.replay_total_s, c.total_s);
  p.Start();
  ExpectFrames(p.ReadToEnd(1), pictures, 0);
  EXPECT_EQ(p.pcm, AviSound(chunks));
  int ends = 1;
  for (const auto& [target, first] : c.seeks) {
    SCOPED_TRACE(target);
    ASSERT_EQ(KVNET_ReplaySeek(&p.client, target), 1);
    ExpectFrames(p.ReadToEnd(++ends), pictures, first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, OwnAviPlayback,
    ::testing::Values(OwnAviCase{"H264At25", false, 25, 40000, 2, {{1, 20}, {2, 50}, {99, 50}, {0, 0}}},
                      OwnAviCase{"JpegAt25", true, 25, 40000, 2, {{1, 25}, {2, 50}, {99, 50}, {0, 0}}},
                      // 160 x 120 is a 30 Hz size to avih: 33 366 us a frame.
                      OwnAviCase{"H264WithoutARate", false, 0, 33366, 2, {{1, 20}, {0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
