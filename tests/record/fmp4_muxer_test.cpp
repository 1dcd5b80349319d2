// The fragmented-MP4 muxer over the run-time loaded libavformat: what it hands its sink (an init
// segment, then one moof+mdat per picture), read back by ffprobe whole and cut after any fragment;
// H.264 from libx264 and H.265 from libx265; the parameter sets it takes from a key frame; its
// refusals (no parameter sets, a sink that fails, no library).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "record/record_test_util.h"
#include "sdk/exports.h"
#include "sdk/record/fmp4_muxer.h"
#include "support/shell.h"

namespace {

using rectest::EncodedFrame;
using rectest::ProbeStreams;
using rectest::TempDir;

struct Piece {
  std::vector<uint8_t> bytes;
  bool init = false, key = false;
};

class CollectingSink : public IFragmentSink {
 public:
  bool OnInitSegment(const uint8_t* data, size_t size) override {
    pieces.push_back({{data, data + size}, true, false});
    return accept;
  }
  bool OnFragment(const uint8_t* data, size_t size, bool key) override {
    pieces.push_back({{data, data + size}, false, key});
    return accept && --fragments_left != 0;
  }
  std::vector<Piece> pieces;
  bool accept = true;
  int fragments_left = -1;  // the sink fails at this fragment (-1: never)
};

// The top-level box types of an MP4 byte run, or "?" where a box's size does not fit.
std::vector<std::string> Boxes(const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= b.size()) {
    const uint32_t size = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    if (size < 8 || at + size > b.size()) {
      out.push_back("?");
      return out;
    }
    out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    at += size;
  }
  if (at != b.size()) out.push_back("?");
  return out;
}

void WriteFile(const std::string& path, const std::vector<Piece>& pieces, size_t count) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < count; ++i)
    out.write(reinterpret_cast<const char*>(pieces[i].bytes.data()), std::streamsize(pieces[i].bytes.size()));
}

// H.265 access units from libx265: an IDR picture every gop, parameter sets in front of each.
std::vector<EncodedFrame> EncodeH265(int width, int height, int count, int gop) {
  std::vector<EncodedFrame> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "x265-params",
             ("log-level=error:bframes=0:repeat-headers=1:scenecut=0:min-keyint=1:keyint=" + std::to_string(gop) +
              ":frame-threads=1:pools=none")
                 .c_str(),
             0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* picture = av_frame_alloc();
  picture->format = ctx->pix_fmt;
  picture->width = width;
  picture->height = height;
  av_frame_get_buffer(picture, 0);
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      out.push_back({{packet->data, packet->data + packet->size}, (packet->flags & AV_PKT_FLAG_KEY) != 0, 0});
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(picture);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? height / 2 : height); ++y)
        memset(picture->data[p] + y * picture->linesize[p], (p * 50 + y + 5 * i) & 0xff, size_t(p ? width / 2 : width));
    picture->pts = i;
    avcodec_send_frame(ctx, picture);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&picture);
  avcodec_free_context(&ctx);
  return out;
}

struct CodecCase {
  const char* name;
  bool hevc;
  const char* codec_name;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class Fmp4Stream : public ::testing::TestWithParam<CodecCase> {};

// 30 pictures, a key frame every 10: the init segment is ftyp+moov, then one moof+mdat per picture
// flagged as its picture is; the whole stream, and the stream cut after any fragment (a file whose
// writer died), read in ffprobe with every picture, none after the cut, at the pictures' times.
TEST_P(Fmp4Stream, HandsOutAnInitSegmentThenOneFragmentPerPictureReadableAfterAnyFragment) {
  const CodecCase& c = GetParam();
  const std::vector<EncodedFrame> frames = c.hevc ? EncodeH265(320, 240, 30, 10) : rectest::EncodeH264(320, 240, 30, 10);
  if (frames.empty()) GTEST_SKIP() << "libavcodec has no libx265 encoder";
  ASSERT_EQ(frames.size(), 30u);
  ASSERT_TRUE(frames[0].idr);
  TempDir dir;
  CollectingSink sink;
  Fmp4Muxer muxer;
  Fmp4VideoFormat format;
  format.hevc = c.hevc;
  format.width = 320;
  format.height = 240;
  format.frame_rate = 25;
  ASSERT_TRUE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink));
  ASSERT_EQ(sink.pieces.size(), 1u);
  EXPECT_TRUE(sink.pieces[0].init);
  EXPECT_EQ(Boxes(sink.pieces[0].bytes), (std::vector<std::string>{"ftyp", "moov"}));
  uint32_t t = 0xFFFFF000u;  // the tick wraps during the stream
  for (size_t i = 0; i < frames.size(); ++i, t += 40)
    ASSERT_TRUE(muxer.WritePicture(frames[i].data.data(), frames[i].data.size(), t, frames[i].idr)) << i;
  EXPECT_EQ(muxer.pictures(), 30);
  ASSERT_EQ(sink.pieces.size(), 31u) << "one fragment per picture, none held back";
  for (size_t i = 1; i < sink.pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(sink.pieces[i].init);
    EXPECT_EQ(sink.pieces[i].key, frames[i - 1].idr);
    EXPECT_EQ(Boxes(sink.pieces[i].bytes), (std::vector<std::string>{"moof", "mdat"}));
  }
  ASSERT_TRUE(muxer.Close());
  EXPECT_FALSE(muxer.IsOpen());

  std::string path;
  for (size_t cut : {size_t(2), size_t(14), sink.pieces.size()}) {
    SCOPED_TRACE("pieces " + std::to_string(cut));
    path = dir.File("cut" + std::to_string(cut) + ".mp4");
    WriteFile(path, sink.pieces, cut);
    const auto streams = ProbeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), c.codec_name);
    EXPECT_EQ(streams[0].at("width"), "320");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(std::min<size_t>(cut - 1, 30)));
    EXPECT_EQ(rectest::DecodeWarnings(path), "");
  }
  // Packet times: 40 ms apart from 0, across the tick's wrap.
  const std::string times = tovex::testing::ShellOutput(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + path +
      "' | sed -n '1p;2p;30p'");
  EXPECT_EQ(times, "0.000000\n0.040000\n1.160000\n");
}

INSTANTIATE_TEST_SUITE_P(Codecs, Fmp4Stream,
                         ::testing::Values(CodecCase{"H264", false, "h264"}, CodecCase{"H265", true, "hevc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnnexBParameterSets, KeepsOnlyTheParameterSetsEachBehindAFourByteStartCode) {
  struct Case {
    const char* name;
    bool hevc;
    std::vector<uint8_t> unit, expected;
  };
  const std::vector<Case> cases = {
      {"h264 3- and 4-byte start codes, SEI and IDR left out", false,
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 9, 0, 0, 0, 1, 0x65, 7, 7},
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}},
      {"h264 trailing zeros belong to the next start code", false,
       {0, 0, 1, 0x67, 5, 0, 0, 0, 0, 1, 0x68, 6, 0, 0},
       {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6}},
      {"h264 a P picture alone", false, {0, 0, 0, 1, 0x41, 9, 9}, {}},
      {"h264 no start code", false, {0x67, 1, 2, 3}, {}},
      {"h264 start code at the very end", false, {0, 0, 1}, {}},
      {"h265 VPS, SPS, PPS kept; prefix SEI and IDR left out", true,
       {0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 0, 1, 0x42, 1, 0xBB, 0, 0, 0, 1, 0x44, 1, 0xCC, 0, 0, 0, 1, 0x4E, 1, 5, 0, 0,
        0, 1, 0x26, 1, 0xDD},
       {0, 0, 0, 1, 0x40, 1, 0xAA, 0, 0, 0, 1, 0x42, 1, 0xBB, 0, 0, 0, 1, 0x44, 1, 0xCC}},
      {"h265 a one-byte unit is no NAL unit", true, {0, 0, 1, 0x40}, {}},
      {"h264 bytes read as h265 hold none", true, {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnnexBParameterSets(c.unit.data(), c.unit.size(), c.hevc), c.expected);
  }
  EXPECT_TRUE(AnnexBParameterSets(nullptr, 10, false).empty());
}

// The SDK's log lines while this lives.
class LogCapture {
 public:
  LogCapture() { KVNET_SetLogCallback(KVNET_LOG_DEBUG, &LogCapture::Take, this); }
  ~LogCapture() { KVNET_SetLogCallback(KVNET_LOG_WARNING, nullptr, nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
  }

 private:
  static void Take(int32_t, KVNET_HANDLE, const char* line, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> g(capture->mutex_);
    capture->text_ += std::string(line) + "\n";
  }
  std::mutex mutex_;
  std::string text_;
};

const std::vector<EncodedFrame>& H264Frames() {
  static const std::vector<EncodedFrame> frames = rectest::EncodeH264(160, 120, 12, 6);
  return frames;
}

TEST(Fmp4Muxer, RefusesAFirstFrameWithoutParameterSetsAndStopsWhenTheSinkFails) {
  LogCapture log;
  const auto& frames = H264Frames();
  Fmp4VideoFormat format;
  format.width = 160;
  format.height = 120;
  format.frame_rate = 25;
  {
    CollectingSink sink;
    Fmp4Muxer muxer;
    EXPECT_FALSE(muxer.Open(nullptr, format, frames[1].data.data(), frames[1].data.size(), &sink));
    EXPECT_FALSE(muxer.IsOpen());
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_NE(log.Text().find("the first key frame carries no H.264 parameter sets"), std::string::npos) << log.Text();
    EXPECT_FALSE(muxer.WritePicture(frames[0].data.data(), frames[0].data.size(), 0, true)) << "not open";
  }
  {
    CollectingSink sink;
    sink.accept = false;
    Fmp4Muxer muxer;
    EXPECT_FALSE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink));
    EXPECT_FALSE(muxer.IsOpen());
  }
  {
    CollectingSink sink;
    sink.fragments_left = 3;  // the third fragment is refused (a full disk, a closed socket)
    Fmp4Muxer muxer;
    ASSERT_TRUE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink));
    EXPECT_TRUE(muxer.WritePicture(frames[0].data.data(), frames[0].data.size(), 0, true));
    EXPECT_TRUE(muxer.WritePicture(frames[1].data.data(), frames[1].data.size(), 40, false));
    EXPECT_FALSE(muxer.WritePicture(frames[2].data.data(), frames[2].data.size(), 80, false));
    EXPECT_TRUE(muxer.failed());
    EXPECT_FALSE(muxer.WritePicture(frames[3].data.data(), frames[3].data.size(), 120, false)) << "nothing after";
    EXPECT_EQ(sink.pieces.size(), 4u);
    EXPECT_FALSE(muxer.Close()) << "a failed stream does not end well";
    EXPECT_EQ(sink.pieces.size(), 4u) << "no trailer behind the failed fragment";
  }
}

// Sound: 16 kHz PCM handed on between the pictures becomes an AAC track as long as the pictures
// (what comes before the first picture is not kept); a sound format the encoder cannot take leaves
// the file with its pictures and one log line.
TEST(Fmp4Muxer, SoundBesideThePicturesBecomesAnAacTrackOrIsLeftOutWithALine) {
  LogCapture log;
  const auto& frames = H264Frames();
  Fmp4VideoFormat format;
  format.frame_rate = 25;
  std::vector<uint8_t> pcm(1280);  // 40 ms of a 500 Hz tone, 16 kHz mono, little-endian
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto v = int16_t(8000 * ((i / 16) % 2 ? 1 : -1));
    pcm[2 * i] = uint8_t(v & 0xff);
    pcm[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
  }
  TempDir dir;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    CollectingSink sink;
    Fmp4Muxer muxer;
    Fmp4AudioFormat sound;
    sound.sample_rate = 16000;
    sound.channels = channels;
    ASSERT_TRUE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink, sound));
    EXPECT_EQ(muxer.HasSound(), channels == 1);
    EXPECT_TRUE(muxer.WriteSound(pcm.data(), pcm.size())) << "before the first picture: not kept, no failure";
    for (int k = 0; k < 2; ++k)  // 24 pictures, 0.96 s
      for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(muxer.WritePicture(frames[i].data.data(), frames[i].data.size(), uint32_t(40 * (k * 12 + i)),
                                       frames[i].idr));
        ASSERT_TRUE(muxer.WriteSound(pcm.data(), pcm.size()));
      }
    ASSERT_TRUE(muxer.Close());
    const std::string path = dir.File("sound" + std::to_string(channels) + ".mp4");
    WriteFile(path, sink.pieces, sink.pieces.size());
    EXPECT_EQ(rectest::DecodeWarnings(path), "");
    const auto streams = ProbeStreams(path);
    if (channels != 1) {
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_NE(log.Text().find("no usable AAC encoder in the loaded libavcodec: the file holds the pictures only"),
                std::string::npos)
          << log.Text();
      continue;
    }
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "16000");
    const std::string seconds = tovex::testing::ShellOutput(
        "ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 '" + path + "'");
    EXPECT_NEAR(std::atof(seconds.c_str()), 0.96, 0.07) << seconds;
  }
}

// Without a loadable libavformat (here a name that does not exist) the muxer does not open and says
// why; a later open with the library there succeeds (a failed load is tried again).
TEST(Fmp4Muxer, WithoutLibavformatItFailsWithALogLineAndTriesAgainLater) {
  LogCapture log;
  const auto& frames = H264Frames();
  Fmp4VideoFormat format;  // no size given: the sequence parameter set's
  CollectingSink sink;
  Fmp4Muxer muxer;
  UnloadMuxerLibrary();  // loaded by an earlier test of this process
  setenv("TOVEXLINK_AVFORMAT", "/nonexistent/libavformat.so.59", 1);
  EXPECT_FALSE(LoadMuxerLibrary());
  EXPECT_FALSE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink));
  unsetenv("TOVEXLINK_AVFORMAT");
  const std::string text = log.Text();
  EXPECT_NE(text.find("MP4 muxer: cannot load /nonexistent/libavformat.so.59"), std::string::npos) << text;
  EXPECT_NE(text.find("no usable libavformat: MP4 files cannot be written"), std::string::npos) << text;
  EXPECT_TRUE(sink.pieces.empty());
  ASSERT_TRUE(muxer.Open(nullptr, format, frames[0].data.data(), frames[0].data.size(), &sink));
  ASSERT_TRUE(muxer.WritePicture(frames[0].data.data(), frames[0].data.size(), 0, true));
  EXPECT_TRUE(muxer.Close());
  TempDir dir;
  WriteFile(dir.File("sized.mp4"), sink.pieces, sink.pieces.size());
  const auto streams = ProbeStreams(dir.File("sized.mp4"));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("width"), "160");
  EXPECT_EQ(streams[0].at("height"), "120");
}

}  // namespace
