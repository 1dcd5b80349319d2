// H.264 and H.265 pictures through the run-time loaded libavcodec (sdk/core/avcodec_library.h).
#include "sdk/video/h264_decoder_lib.h"

#include <malloc.h>

#include <cerrno>

#include "sdk/core/avcodec_api.h"
#include "sdk/core/log.h"
#include "sdk/core/sdk_state.h"

namespace {
constexpr const char* kStep = "H.264 decoder";
}  // namespace

bool H264Decoder::Open(const ClientRecord* client, bool hevc) {
  Close();
  api_ = AcquireAvcodec(kStep);
  if (!api_) {
    LogClient(LogLevel::kError, client, kStep, "no usable libavcodec: H.264 pictures are not shown");
    return false;
  }
  const AVCodec* codec = api_->find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) {
    LogClient(LogLevel::kError, client, kStep, "the loaded libavcodec has no %s decoder", hevc ? "H.265" : "H.264");
    Close();
    return false;
  }
  const AvcodecFree release{api_};
  context_ = AvcodecPtr<AVCodecContext>(api_->alloc_context(codec), release);
  picture_ = AvcodecPtr<AVFrame>(api_->frame_alloc(), release);
  packet_ = AvcodecPtr<AVPacket>(api_->packet_alloc(), release);
  if (!context_ || !picture_ || !packet_) {
    LogClient(LogLevel::kError, client, kStep, "out of memory for the decoder");
    Close();
    return false;
  }
  NameAvcodecContext(context_.get(), client);
  // Frame threading holds pictures back by one frame per thread; a single thread returns each
  // picture from the access unit that carries it.
  context_->thread_count = 1;
  context_->thread_type = FF_THREAD_SLICE;
  int result;
  {
    JMutexLock lock(Sdk().h264_decoder_lock);
    result = api_->open(context_.get(), codec, nullptr);
  }
  if (result < 0) {
    LogClient(LogLevel::kError, client, kStep, "avcodec_open2 failed (%d)", result);
    Close();
    return false;
  }
  return true;
}

void H264Decoder::Close() {
  if (!api_) return;
  const bool had_context = context_ != nullptr;
  if (context_) {
    ForgetAvcodecContext(context_.get());
    JMutexLock lock(Sdk().h264_decoder_lock);
    context_.reset();
  }
  picture_.reset();
  packet_.reset();
  // A decoder holds about 3 MiB of libavcodec's blocks, all from malloc's arenas and freed here. A
  // client opens a decoder at every connection, so a host whose cameras reconnect for hours would
  // keep megabytes of free, fragmented arena pages resident. Hand the free pages back; this changes
  // no allocator setting of the host and costs a walk of the arenas, once per connection.
  if (had_context) malloc_trim(0);
  api_ = nullptr;
  ReleaseAvcodec();
}

bool H264Decoder::Decode(const uint8_t* data, int32_t size, H264Picture* picture) {
  if (!context_ || !data || size <= 0 || !picture) return false;
  // Not reference-counted: libavcodec copies the bytes into a padded buffer of its own, so the
  // caller's buffer may be reused at once.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = size;
  packet_->pts = AV_NOPTS_VALUE;
  packet_->dts = AV_NOPTS_VALUE;
  packet_->pos = -1;
  int result = api_->send_packet(context_.get(), packet_.get());
  if (result == AVERROR(EAGAIN)) {
    // A picture of an earlier access unit is still waiting (one unit carried two): drop it.
    while (api_->receive_frame(context_.get(), picture_.get()) == 0) {
    }
    result = api_->send_packet(context_.get(), packet_.get());
  }
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) return false;
  if (api_->receive_frame(context_.get(), picture_.get()) != 0) return false;
  if (picture_->format != AV_PIX_FMT_YUV420P && picture_->format != AV_PIX_FMT_YUVJ420P) return false;
  picture->y = picture_->data[0];
  picture->u = picture_->data[1];
  picture->v = picture_->data[2];
  picture->luma_stride = picture_->linesize[0];
  picture->chroma_stride = picture_->linesize[1];
  picture->width = picture_->width;
  picture->height = picture_->height;
  return true;
}

void H264Decoder::Flush() {
  if (context_) api_->flush_buffers(context_.get());
}

int32_t H264Decoder::width() const { return context_ ? context_->width : 0; }
int32_t H264Decoder::height() const { return context_ ? context_->height : 0; }
