/*
 * Wraps a libavcodec encoder that turns one raw picture into one H.264 or H.265 access unit. Open
 * must succeed before Encode is called; it fixes the size and rate for the life of the stream.
 * Encode then reuses the same frame and packet objects for each picture.
 */
#include "tools/camsim/h264_encoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "tools/camsim/picture.h"

namespace camsim {

H264Encoder::~H264Encoder() = default;

bool H264Encoder::Open(const H264Settings& s, std::string* error) {
  const char* name = s.hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    *error = std::string("libavcodec has no ") + name + " encoder";
    return false;
  }
  codec_.reset(avcodec_alloc_context3(codec));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (codec_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    *error = "H.264 encoder: out of memory";
    return false;
  }
  codec_->width = s.width;
  codec_->height = s.height;
  codec_->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one picture, which is why Encode can use the picture's index as its timestamp.
  codec_->time_base = AVRational{1, s.fps};
  codec_->framerate = AVRational{s.fps, 1};
  codec_->gop_size = s.gop;
  codec_->max_b_frames = 0;
  codec_->slices = s.slices;
  codec_->thread_count = s.threads;
  // 2048 gives 2097152 bit/s; the cast keeps the product in 64 bits.
  const int64_t bit_rate = static_cast<int64_t>(s.kbps) * 1024;
  codec_->bit_rate = bit_rate;
  codec_->rc_max_rate = bit_rate;
  // The rate buffer holds half a second of the stream, which limits how far a large key frame can
  // exceed the average rate.
  codec_->rc_buffer_size = static_cast<int>(bit_rate / 2);
  av_opt_set(codec_->priv_data, "preset", s.preset.c_str(), 0);
  av_opt_set(codec_->priv_data, "tune", "zerolatency", 0);
  av_opt_set(codec_->priv_data, "forced-idr", "1", 0);
  if (s.hevc) {
    // Closed GOPs, so that key frames are IDR pictures; one worker thread per stream, as with H.264.
    const std::string params = "repeat-headers=1:scenecut=0:open-gop=0:log-level=error:frame-threads=1:pools=" +
                               std::to_string(s.threads) + ":slices=" + std::to_string(s.slices);
    av_opt_set(codec_->priv_data, "x265-params", params.c_str(), 0);
  } else {
    // Slices are counted, not threaded, so that the number of slices per picture is the configured one.
    av_opt_set(codec_->priv_data, "x264-params", "repeat-headers=1:sliced-threads=0:scenecut=0", 0);
  }
  // Private options take effect at open, so they must all be set before this call.
  int rc = avcodec_open2(codec_.get(), codec, nullptr);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    *error = std::string(s.hevc ? "H.265" : "H.264") + " encoder: " + text;
    return false;
  }
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = s.width;
  frame_->height = s.height;
  return true;
}

// Sends one picture and collects what the encoder returns. The picture must have the size given to
// Open, since only the plane pointers and line sizes are updated here. On false, access_unit may
// hold partial data.
bool H264Encoder::Encode(const Picture& picture, int64_t index, bool force_idr, std::string* access_unit,
                         bool* key) {
  access_unit->clear();
  *key = false;
  // The frame does not own the planes: libavcodec copies a frame without buffers before it keeps it.
  frame_->data[0] = const_cast<uint8_t*>(picture.y.data());
  frame_->data[1] = const_cast<uint8_t*>(picture.u.data());
  frame_->data[2] = const_cast<uint8_t*>(picture.v.data());
  frame_->linesize[0] = picture.width;
  frame_->linesize[1] = picture.chroma_width();
  frame_->linesize[2] = picture.chroma_width();
  frame_->pts = index;
  // Set on every call because the frame is reused; otherwise one forced key frame would force all
  // later ones.
  frame_->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(codec_.get(), frame_.get()) < 0) return false;
  while (true) {
    int rc = avcodec_receive_packet(codec_.get(), packet_.get());
    // EAGAIN is the normal end: the encoder wants the next picture before it gives more.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return false;
    access_unit->append(reinterpret_cast<const char*>(packet_->data), packet_->size);
    if (packet_->flags & AV_PKT_FLAG_KEY) *key = true;
    av_packet_unref(packet_.get());
  }
  return true;
}

}  // namespace camsim
