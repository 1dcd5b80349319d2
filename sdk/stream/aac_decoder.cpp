/*
 * Turns compressed AAC frames into 16 kHz mono samples with two libraries loaded at run time. Open
 * takes a reference on libavcodec and on the process-wide libswresample table, then opens a
 * decoder context. Decode feeds that context one frame, and Converter keeps a resampler matched to
 * the format the decoder puts out. Close undoes all this and is also the way out of a
 * half-finished Open.
 */
#include "sdk/stream/aac_decoder.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "sdk/core/avcodec_api.h"
#include "sdk/core/log.h"
#include "sdk/core/run_time_library.h"
#include "sdk/core/sdk_state.h"

// Lives outside the unnamed namespace because the header declares it for AacDecoder's pointer.
// decltype takes the signatures from the library's headers, so calls through the table are
// type-checked like direct ones.
struct SwresampleApi {
  decltype(&swresample_version) version;
  decltype(&swr_alloc_set_opts2) alloc_set_opts2;
  decltype(&swr_init) init;
  decltype(&swr_convert) convert;
  decltype(&swr_get_out_samples) out_samples;
  decltype(&swr_free) free;
};

namespace {

constexpr const char* kStep = "AAC decoder";
constexpr const char* kDefaultSwresample = "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR);

// Loaded once per process by the first decoder that opens; unloaded by KVNET_Cleanup when no decoder
// holds it. g_swr_lock guards the three.
std::mutex g_swr_lock;
void* g_swr_library = nullptr;
int g_swr_users = 0;
SwresampleApi g_swr;

// Does nothing while a decoder holds the library. Clearing the handle is enough: AcquireSwresample
// tests it and refills g_swr on the next load.
void UnloadSwresample() {
  std::lock_guard<std::mutex> g(g_swr_lock);
  if (!g_swr_library || g_swr_users > 0) return;
  dlclose(g_swr_library);
  g_swr_library = nullptr;
}

// A non-null result must be paired with one ReleaseSwresample. Failure leaves the count and g_swr
// as they were, so the next Open tries the load again.
const SwresampleApi* AcquireSwresample(const ClientRecord* client) {
  std::lock_guard<std::mutex> g(g_swr_lock);
  if (!g_swr_library) {
    const char* name = nullptr;
    void* library = OpenRunTimeLibrary("TOVEXLINK_SWRESAMPLE", kDefaultSwresample, client, kStep, &name);
    if (!library) return nullptr;
    SwresampleApi api{};
    if (!Resolve(library, "swresample_version", api.version) ||
        !Resolve(library, "swr_alloc_set_opts2", api.alloc_set_opts2) || !Resolve(library, "swr_init", api.init) ||
        !Resolve(library, "swr_convert", api.convert) || !Resolve(library, "swr_get_out_samples", api.out_samples) ||
        !Resolve(library, "swr_free", api.free)) {
      LogClient(LogLevel::kError, client, kStep, "%s lacks an entry point the SDK calls", name);
      dlclose(library);
      return nullptr;
    }
    // The environment can name another file, and the same entry points can exist in a major
    // version with a different ABI, so this is checked before the table is published.
    if (AV_VERSION_MAJOR(api.version()) != LIBSWRESAMPLE_VERSION_MAJOR) {
      LogClient(LogLevel::kError, client, kStep, "%s is libswresample %u; the SDK needs %d", name,
                AV_VERSION_MAJOR(api.version()), LIBSWRESAMPLE_VERSION_MAJOR);
      dlclose(library);
      return nullptr;
    }
    g_swr_library = library;
    g_swr = api;
    RegisterCleanupHook(&UnloadSwresample);
  }
  ++g_swr_users;
  return &g_swr;
}

void ReleaseSwresample() {
  std::lock_guard<std::mutex> g(g_swr_lock);
  --g_swr_users;
}

}  // namespace

// Closes first, so reopening leaks nothing. Once api_ is set, each failure goes through Close,
// which copes with members that are still null.
bool AacDecoder::Open(const ClientRecord* client) {
  Close();
  client_ = client;
  api_ = AcquireAvcodec(kStep);
  if (!api_) {
    LogClient(LogLevel::kError, client, kStep, "no usable libavcodec: AAC sound is not played or recorded");
    return false;
  }
  swr_ = AcquireSwresample(client);
  if (!swr_) {
    LogClient(LogLevel::kError, client, kStep, "no usable libswresample: AAC sound is not played or recorded");
    Close();
    return false;
  }
  const AVCodec* codec = api_->find_decoder(AV_CODEC_ID_AAC);
  if (!codec) {
    LogClient(LogLevel::kError, client, kStep, "the loaded libavcodec has no AAC decoder");
    Close();
    return false;
  }
  const AvcodecFree release{api_};
  context_ = AvcodecPtr<AVCodecContext>(api_->alloc_context(codec), release);
  samples_ = AvcodecPtr<AVFrame>(api_->frame_alloc(), release);
  packet_ = AvcodecPtr<AVPacket>(api_->packet_alloc(), release);
  if (!context_ || !samples_ || !packet_) {
    LogClient(LogLevel::kError, client, kStep, "out of memory for the decoder");
    Close();
    return false;
  }
  NameAvcodecContext(context_.get(), client);
  context_->thread_count = 1;
  // The lock's block ends before the failure path, since Close takes the same lock itself.
  int result;
  {
    JMutexLock lock(Sdk().h264_decoder_lock);  // avcodec_open2 and the context's freeing, as for pictures
    result = api_->open(context_.get(), codec, nullptr);
  }
  if (result < 0) {
    LogClient(LogLevel::kError, client, kStep, "avcodec_open2 failed (%d)", result);
    Close();
    return false;
  }
  return true;
}

// The converter is freed through swr_, and the context, frame and packet through api_, so they
// must go before their library is released. A second call finds null pointers and releases
// nothing.
void AacDecoder::Close() {
  if (converter_) swr_->free(&converter_);
  converter_ = nullptr;
  // If the old format stayed, a reopened decoder's first frame could match it while converter_ is
  // null, and Converter would report it as unconvertible.
  in_rate_ = in_channels_ = 0;
  in_format_ = -1;
  if (swr_) ReleaseSwresample();
  swr_ = nullptr;
  if (!api_) return;
  if (context_) {
    ForgetAvcodecContext(context_.get());
    JMutexLock lock(Sdk().h264_decoder_lock);
    context_.reset();
  }
  samples_.reset();
  packet_.reset();
  api_ = nullptr;
  ReleaseAvcodec();
}

bool AacDecoder::Converter(const AVFrame& frame) {
  const int32_t channels = frame.ch_layout.nb_channels;
  if (frame.sample_rate == in_rate_ && frame.format == in_format_ && channels == in_channels_)
    return converter_ != nullptr;  // a format that could not be converted is not tried again
  if (converter_) swr_->free(&converter_);
  converter_ = nullptr;
  AVChannelLayout mono{};
  mono.order = AV_CHANNEL_ORDER_NATIVE;
  mono.nb_channels = 1;
  mono.u.mask = AV_CH_LAYOUT_MONO;
  AVChannelLayout in = frame.ch_layout;  // a shallow copy: the call takes no const layout, reads only
  const int r = swr_->alloc_set_opts2(&converter_, &mono, AV_SAMPLE_FMT_S16, kOutputRate, &in,
                                      AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr);
  if (r < 0 || !converter_ || swr_->init(converter_) < 0) {
    if (converter_) swr_->free(&converter_);
    converter_ = nullptr;
    LogClient(LogLevel::kWarning, client_, kStep, "no conversion from %d Hz, %d channels to 16 kHz mono",
              frame.sample_rate, channels);
  }
  // Stored after a failure too, which keeps the warning to one per format change.
  in_rate_ = frame.sample_rate;
  in_format_ = frame.format;
  in_channels_ = channels;
  return converter_ != nullptr;
}

bool AacDecoder::Decode(const uint8_t* frame, int32_t length, std::vector<int16_t>* pcm) {
  pcm->clear();
  if (!context_ || !frame || length <= 0) return false;
  packet_->data = const_cast<uint8_t*>(frame);  // copied by libavcodec: not reference-counted
  packet_->size = length;
  packet_->pts = packet_->dts = AV_NOPTS_VALUE;
  int result = api_->send_packet(context_.get(), packet_.get());
  // The caller's buffer is only lent for this call, so the reused packet must not keep pointing at
  // it.
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) return false;
  bool any = false;
  while (api_->receive_frame(context_.get(), samples_.get()) == 0) {
    if (samples_->nb_samples <= 0 || samples_->sample_rate <= 0 || !Converter(*samples_)) continue;
    // An upper bound that counts samples still held in the resampler: 1024 samples at 48000 Hz
    // become about 341, plus that remainder. The vector is cut to the real count after the
    // conversion.
    const int room = swr_->out_samples(converter_, samples_->nb_samples);
    if (room <= 0) continue;
    const size_t before = pcm->size();
    pcm->resize(before + size_t(room));
    uint8_t* out = reinterpret_cast<uint8_t*>(pcm->data() + before);
    const int n = swr_->convert(converter_, &out, room, const_cast<const uint8_t**>(samples_->extended_data),
                                samples_->nb_samples);
    pcm->resize(before + size_t(n > 0 ? n : 0));
    any = any || n > 0;
  }
  return any;
}
