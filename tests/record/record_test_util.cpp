#include "record/record_test_util.h"

#include "support/shell.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace rectest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovex-record-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool LoadAlarmPath(const std::string& path, AlarmFileInfo* info, bool append) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool ok = LoadAlarmFile(f, append ? path.c_str() : nullptr, info);
  fclose(f);
  return ok;
}

namespace {

// Splits an Annex B stream into NAL units (without their start codes).
std::vector<std::vector<uint8_t>> SplitNalUnits(const uint8_t* d, size_t n) {
  std::vector<size_t> starts;  // first byte of each unit
  for (size_t i = 0; i + 3 <= n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    while (end > starts[k] && d[end - 1] == 0) --end;  // the leading zero of a 4-byte start code
    units.emplace_back(d + starts[k], d + end);
  }
  return units;
}

EncodedFrame FromPacket(const AVPacket* pkt) {
  EncodedFrame f;
  for (const auto& u : SplitNalUnits(pkt->data, size_t(pkt->size))) {
    if (u.empty()) continue;
    const uint8_t type = u[0] & 0x1F;
    if (f.data.empty()) f.first_nal = type;
    if (type == 5) f.idr = true;
    f.data.insert(f.data.end(), {0, 0, 0, 1});
    f.data.insert(f.data.end(), u.begin(), u.end());
  }
  return f;
}

}  // namespace

std::vector<EncodedFrame> EncodeH264(int width, int height, int frames, int gop) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("libx264 encoder not available");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "x264-params", "keyint_min=1:scenecut=0", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("libx264 did not open");
  AVFrame* pic = av_frame_alloc();
  pic->format = ctx->pix_fmt;
  pic->width = width;
  pic->height = height;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> out;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.push_back(FromPacket(pkt));
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(pic);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pic->data[0][y * pic->linesize[0] + x] = uint8_t(x + y + 3 * i);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        pic->data[1][y * pic->linesize[1] + x] = uint8_t(128 + y + i);
        pic->data[2][y * pic->linesize[2] + x] = uint8_t(64 + x + 2 * i);
      }
    pic->pts = i;
    avcodec_send_frame(ctx, pic);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&pic);
  avcodec_free_context(&ctx);
  return out;
}

std::vector<uint8_t> EncodeJpeg(int width, int height, int seed) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      p[0] = uint8_t(x * 2 + seed);
      p[1] = uint8_t(y * 3 + seed * 5);
      p[2] = uint8_t((x ^ y) + seed);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0) != 0)
    throw std::runtime_error("JPEG encoding failed");
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& path) {
  // The path comes from mkdtemp and the test's own file names; it holds no quote.
  const std::string cmd =
      "ffprobe -v error -count_frames -show_entries "
      "stream=index,codec_type,codec_name,codec_tag_string,width,height,nb_read_frames,sample_rate,channels,"
      "sample_fmt -of default=noprint_wrappers=0 '" +
      path + "' 2>/dev/null";
  int status = 0;
  const std::string text = tovex::testing::ShellOutput(cmd, &status);
  std::vector<std::map<std::string, std::string>> streams;
  if (status != 0) return streams;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "[STREAM]") {
      streams.emplace_back();
    } else if (const size_t eq = line.find('='); eq != std::string::npos && !streams.empty()) {
      streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return streams;
}

}  // namespace rectest
