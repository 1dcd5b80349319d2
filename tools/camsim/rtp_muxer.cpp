/*
 * Turns encoded units into RTP packets by letting libavformat write into memory. Open wires a
 * custom I/O context to OnPacket and writes the header. After that, Write points sink_ at the
 * caller's vector, passes one unit through the muxer and flushes, while OnPacket copies what
 * arrives into that vector. Write needs an Open that returned true.
 */
#include "tools/camsim/rtp_muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace camsim {

namespace {
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}
constexpr int kIoBufferSize = 65536;
}  // namespace

RtpMuxer::~RtpMuxer() {
  // The trailer is due only if the header was written. sink_ is null by now, so OnPacket discards
  // whatever the muxer still emits.
  if (format_ != nullptr && header_written_) av_write_trailer(format_.get());
  format_.reset();  // before the output it writes to
  io_.reset();
}

int RtpMuxer::OnPacket(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<RtpMuxer*>(opaque);
  if (self->sink_ != nullptr && size > 0) self->sink_->emplace_back(reinterpret_cast<const char*>(buf), size);
  return size;
}

bool RtpMuxer::Open(const RtpMuxerSettings& s, std::string* error) {
  AVFormatContext* allocated = nullptr;
  int rc = avformat_alloc_output_context2(&allocated, nullptr, "rtp", nullptr);
  // Owned before the checks, so the error paths release it too.
  format_.reset(allocated);
  if (rc < 0 || format_ == nullptr) {
    *error = "RTP muxer: " + AvError(rc);
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer != nullptr) {
    io_.reset(avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &RtpMuxer::OnPacket, nullptr));
    // Without an I/O context nothing else owns the buffer yet.
    if (io_ == nullptr) av_free(buffer);
  }
  if (io_ == nullptr) {
    *error = "RTP muxer: out of memory";
    return false;
  }
  // Has to precede the header, because the muxer takes its packet size from here at that point.
  io_->max_packet_size = s.max_packet_size;
  format_->pb = io_.get();
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVStream* stream = avformat_new_stream(format_.get(), nullptr);
  if (stream == nullptr) {
    *error = "RTP muxer: no stream";
    return false;
  }
  AVCodecParameters* par = stream->codecpar;
  par->codec_id = s.codec;
  if (s.sample_rate > 0) {
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->sample_rate = s.sample_rate;
    av_channel_layout_default(&par->ch_layout, 1);
  } else {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = s.width;
    par->height = s.height;
  }

  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtpflags", "skip_rtcp", 0);
  if (s.payload_type >= 0) av_dict_set_int(&options, "payload_type", s.payload_type, 0);
  // The option is a signed int; the cast keeps the bits, so 0xFFFFFFFF is passed as -1.
  if (s.ssrc != 0) av_dict_set_int(&options, "ssrc", static_cast<int32_t>(s.ssrc), 0);
  rc = avformat_write_header(format_.get(), &options);
  av_dict_free(&options);
  if (rc < 0) {
    *error = "RTP muxer: " + AvError(rc);
    return false;
  }
  header_written_ = true;
  return true;
}

bool RtpMuxer::Write(const uint8_t* data, int size, int64_t pts, AVRational time_base,
                     std::vector<std::string>* packets) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return false;
  // The muxer only reads the data; the packet does not own it.
  pkt->data = const_cast<uint8_t*>(data);
  pkt->size = size;
  pkt->stream_index = 0;
  // Reads the stream's time base after the header, when the muxer has settled it: at 1/90000, a
  // pts of 1 in units of 1/25 second becomes 3600.
  pkt->pts = pkt->dts = av_rescale_q(pts, time_base, format_->streams[0]->time_base);
  sink_ = packets;
  int rc = av_write_frame(format_.get(), pkt);
  avio_flush(io_.get());
  sink_ = nullptr;
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free(&pkt);
  return rc >= 0;
}

}  // namespace camsim
