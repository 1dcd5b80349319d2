// libavformat's MP4 muxer through dlopen/dlsym. Only the declarations and struct layouts of the
// major-59 headers are used; every call goes through the function pointers of AvformatApi.
//
// The muxer runs with movflags empty_moov (the moov, without samples, is written by the header),
// default_base_moof (fragment offsets count from their moof, as players of fragments expect) and
// frag_custom: each picture is written and its fragment cut at once (av_write_frame with no
// packet), so a fragment leaves the muxer with no picture of delay. The output context is not
// seekable, so the muxer never goes back into what it has handed out.
#include "sdk/record/fmp4_muxer.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "platform/thread/mutex.h"
#include "sdk/core/log.h"
#include "sdk/core/run_time_library.h"
#include "sdk/core/sdk_state.h"
#include "sdk/stream/h264_params.h"

// Writes H.264 or H.265 pictures, with optional AAC sound, as fragmented MP4 through an
// libavformat loaded at run time. Open loads the library, builds the tracks from the first key
// frame's parameter sets and hands the sink the init segment; after that WritePicture cuts one
// fragment per picture, and WriteSound encodes PCM whose packets leave with a later cut or the
// trailer. The library's output lands in pending_ through WriteCallback, and Deliver passes it to
// the sink in one piece. The function table is shared by the process: a mutex guards loading and
// unloading, and a count of open muxers keeps the library mapped while one uses it.
struct AvformatApi {
  decltype(&avformat_version) version;
  decltype(&avutil_version) util_version;
  decltype(&avformat_alloc_output_context2) alloc_output_context;
  decltype(&avformat_new_stream) new_stream;
  decltype(&avformat_write_header) write_header;
  decltype(&av_write_frame) write_frame;
  decltype(&av_write_trailer) write_trailer;
  decltype(&avformat_free_context) free_context;
  decltype(&avio_alloc_context) io_alloc;
  decltype(&avio_context_free) io_free;
  decltype(&avio_flush) io_flush;
  decltype(&av_malloc) malloc;  // libavutil and libavcodec, reached through the loaded library
  decltype(&av_freep) freep;
  decltype(&av_dict_set) dict_set;
  decltype(&av_dict_free) dict_free;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  // The AAC encoder (libavcodec); optional: without them the files carry no sound.
  decltype(&avcodec_version) codec_version;
  decltype(&avcodec_find_encoder) find_encoder;
  decltype(&avcodec_alloc_context3) alloc_codec;
  decltype(&avcodec_open2) open_codec;
  decltype(&avcodec_free_context) free_codec;
  decltype(&avcodec_send_frame) send_frame;
  decltype(&avcodec_receive_packet) receive_packet;
  decltype(&avcodec_parameters_from_context) parameters_from_context;
  decltype(&av_frame_alloc) frame_alloc;
  decltype(&av_frame_free) frame_free;
  decltype(&av_frame_get_buffer) frame_get_buffer;
  decltype(&av_frame_make_writable) frame_make_writable;
  decltype(&av_packet_unref) packet_unref;
  decltype(&av_channel_layout_default) channel_layout_default;
  // Set only when every encoder entry above was found and libavcodec has the expected major;
  // OpenEncoder checks it before it calls through those pointers, which may be null otherwise.
  bool has_encoder = false;
};

namespace {

// With the major-59 headers this becomes "libavformat.so.59", so the default name already asks for
// the matching release.
constexpr const char* kDefaultLibrary = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kLibraryVariable = "TOVEXLINK_AVFORMAT";
constexpr const char* kStep = "MP4 muxer";
// The muxer's write buffer; a fragment larger than this reaches the callback in pieces.
constexpr int kIoBufferBytes = 64 * 1024;

Mutex g_library_mutex;
// Null while no library is loaded, otherwise the address of g_entry_points. It is stored only
// under the mutex, and only once the table is complete.
std::atomic<const AvformatApi*> g_api{nullptr};
void* g_library GUARDED_BY(g_library_mutex) = nullptr;
// Raised in Open and lowered in Free, once each per muxer; UnloadMuxerLibrary does nothing while
// it is above zero.
int g_open_muxers GUARDED_BY(g_library_mutex) = 0;
AvformatApi g_entry_points GUARDED_BY(g_library_mutex);

// Fills the entries without which no file can be written; the first one missing ends the chain and
// fails the load. The encoder's entries are left to LoadLocked, because their absence costs only
// the sound.
bool ResolveAll(void* library, AvformatApi& api) {
  return Resolve(library, "avformat_version", api.version) && Resolve(library, "avutil_version", api.util_version) &&
         Resolve(library, "avformat_alloc_output_context2", api.alloc_output_context) &&
         Resolve(library, "avformat_new_stream", api.new_stream) &&
         Resolve(library, "avformat_write_header", api.write_header) &&
         Resolve(library, "av_write_frame", api.write_frame) &&
         Resolve(library, "av_write_trailer", api.write_trailer) &&
         Resolve(library, "avformat_free_context", api.free_context) &&
         Resolve(library, "avio_alloc_context", api.io_alloc) && Resolve(library, "avio_context_free", api.io_free) &&
         Resolve(library, "avio_flush", api.io_flush) && Resolve(library, "av_malloc", api.malloc) &&
         Resolve(library, "av_freep", api.freep) && Resolve(library, "av_dict_set", api.dict_set) &&
         Resolve(library, "av_dict_free", api.dict_free) && Resolve(library, "av_packet_alloc", api.packet_alloc) &&
         Resolve(library, "av_packet_free", api.packet_free);
}

// Loads the library on the first call and returns at once on later ones. A failed attempt leaves
// the globals as they were, so the next call tries again.
bool LoadLocked() REQUIRES(g_library_mutex) {
  if (g_api.load(std::memory_order_acquire)) return true;
  const char* name = nullptr;
  void* library = OpenRunTimeLibrary(kLibraryVariable, kDefaultLibrary, nullptr, kStep, &name);
  if (!library) return false;
  // Resolved into a local table first: the shared one is touched only after every check has
  // passed.
  AvformatApi api{};
  if (!ResolveAll(library, api)) {
    LogClient(LogLevel::kError, nullptr, kStep, "%s lacks an entry point the SDK calls", name);
    dlclose(library);
    return false;
  }
  // The struct layouts compiled in are those of these majors; any other release would be misread.
  if (AV_VERSION_MAJOR(api.version()) != LIBAVFORMAT_VERSION_MAJOR ||
      AV_VERSION_MAJOR(api.util_version()) != LIBAVUTIL_VERSION_MAJOR) {
    LogClient(LogLevel::kError, nullptr, kStep, "%s is libavformat %u (libavutil %u); the SDK needs %d (%d)", name,
              AV_VERSION_MAJOR(api.version()), AV_VERSION_MAJOR(api.util_version()), LIBAVFORMAT_VERSION_MAJOR,
              LIBAVUTIL_VERSION_MAJOR);
    dlclose(library);
    return false;
  }
  // The order of the chain matters: avcodec_version is called only after it was resolved, and the
  // remaining entries are looked up only if its major fits. A miss here does not fail the load.
  api.has_encoder =
      Resolve(library, "avcodec_version", api.codec_version) &&
      AV_VERSION_MAJOR(api.codec_version()) == LIBAVCODEC_VERSION_MAJOR &&
      Resolve(library, "avcodec_find_encoder", api.find_encoder) &&
      Resolve(library, "avcodec_alloc_context3", api.alloc_codec) && Resolve(library, "avcodec_open2", api.open_codec) &&
      Resolve(library, "avcodec_free_context", api.free_codec) && Resolve(library, "avcodec_send_frame", api.send_frame) &&
      Resolve(library, "avcodec_receive_packet", api.receive_packet) &&
      Resolve(library, "avcodec_parameters_from_context", api.parameters_from_context) &&
      Resolve(library, "av_frame_alloc", api.frame_alloc) && Resolve(library, "av_frame_free", api.frame_free) &&
      Resolve(library, "av_frame_get_buffer", api.frame_get_buffer) &&
      Resolve(library, "av_frame_make_writable", api.frame_make_writable) &&
      Resolve(library, "av_packet_unref", api.packet_unref) &&
      Resolve(library, "av_channel_layout_default", api.channel_layout_default);
  g_library = library;
  g_entry_points = api;
  // Published last, with release order, so that whoever loads a non-null pointer with acquire
  // order also sees the filled table.
  g_api.store(&g_entry_points, std::memory_order_release);
  RegisterCleanupHook(&UnloadMuxerLibrary);
  return true;
}

// The NAL unit type of the unit that begins at nal (its header byte(s) included).
int NalType(const uint8_t* nal, bool hevc) { return hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f; }

// H.265 types 32 to 34 are the video, sequence and picture parameter sets; H.264 has the sequence
// set as 7 and the picture set as 8. For example, a first byte of 0x67 gives H.264 type 7, and
// 0x42 gives H.265 type 33.
bool IsParameterSet(int type, bool hevc) { return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8; }

// The picture size that the sequence parameter set among sets (AnnexBParameterSets' form) says.
bool SizeFromParameterSets(const std::vector<uint8_t>& sets, bool hevc, int32_t* width, int32_t* height) {
  // at stands on a four-byte start code, the only form AnnexBParameterSets writes; the unit itself
  // begins four bytes later.
  size_t at = 0;
  while (at + 4 < sets.size()) {
    size_t end = at + 4;
    while (end + 4 <= sets.size() && !(sets[end] == 0 && sets[end + 1] == 0 && sets[end + 2] == 0 && sets[end + 3] == 1))
      ++end;
    // No further start code: the unit runs to the end. With a 20-byte and a 4-byte set (32 bytes
    // in all), the first pass gives end = 24 and n = 20; in the second the search stops at 29, end
    // becomes 32 and n is 4.
    if (end + 4 > sets.size()) end = sets.size();
    const uint8_t* nal = sets.data() + at + 4;
    const size_t n = end - at - 4;
    H264SpsInfo info;
    if (NalType(nal, hevc) == (hevc ? 33 : 7) &&
        (hevc ? ParseH265Sps(nal, n, &info) : ParseH264Sps(nal, n, &info)) && info.width > 0 && info.height > 0) {
      *width = info.width;
      *height = info.height;
      // The first sequence set that parses to a positive size decides; one that does not is passed
      // over and the search goes on.
      return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

// Loads ahead of the first Open, so a caller can learn whether MP4 writing is possible; true as
// well when the library is already there.
bool LoadMuxerLibrary() {
  MutexLock g(g_library_mutex);
  return LoadLocked();
}

void UnloadMuxerLibrary() {
  MutexLock g(g_library_mutex);
  // An open muxer still holds pointers into the library, so unmapping it now would crash its next
  // call. Nothing is remembered: the unload has to be asked for again once the muxers are closed.
  if (!g_library || g_open_muxers > 0) return;
  // Cleared before dlclose, so that the next LoadLocked opens the library afresh instead of
  // returning a table of dead pointers.
  g_api.store(nullptr, std::memory_order_release);
  dlclose(g_library);
  g_library = nullptr;
}

// Copies the parameter sets out of an Annex B picture, in their order there, each behind a
// four-byte start code whatever form the input used. The result is empty for null data or a
// picture without any.
std::vector<uint8_t> AnnexBParameterSets(const uint8_t* data, size_t size, bool hevc) {
  std::vector<uint8_t> out;
  if (!data) return out;
  // Start codes: 00 00 01, or 00 00 00 01 (the extra zero belongs to the start code).
  size_t i = 0;
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= size; ++k)
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
    // size stands for "no more start codes"; it ends the loop below and also serves as the end of
    // the last unit.
    return size;
  };
  i = next_start(0);
  while (i < size) {
    const size_t begin = i + 3;
    // The search matches the three-byte form, so for 00 00 00 01 it stops on the second zero; the
    // first is then still counted in this unit until the loop below trims it.
    size_t end = next_start(begin);
    const size_t next = end;
    while (end > begin && data[end - 1] == 0) --end;  // trailing zeros: the next start code's
    // The length is checked first because the type is read from the header, one byte in H.264 and
    // two in H.265; an empty unit between two start codes is skipped here.
    if (end - begin >= (hevc ? 2u : 1u) && IsParameterSet(NalType(data + begin, hevc), hevc)) {
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), data + begin, data + end);
    }
    i = next;
  }
  return out;
}

// Called by libavformat whenever its buffer fills or is flushed; opaque is the muxer given to
// avio_alloc_context. It only collects, as one call may hold just part of a fragment.
int Fmp4Muxer::WriteCallback(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<Fmp4Muxer*>(opaque);
  if (size <= 0) return 0;
  try {
    self->pending_.insert(self->pending_.end(), data, data + size);
  } catch (...) {
    // An exception must not travel through the library's C frames, so lack of memory is turned
    // into an error code.
    return AVERROR(ENOMEM);
  }
  return size;
}

// Hands everything gathered since the last call to the sink as one block. Finding nothing to hand
// over counts as success, and the sink is not called.
bool Fmp4Muxer::Deliver(bool init, bool key) {
  // Up to 64 KiB may still sit in the I/O buffer; without the flush the tail of a fragment would
  // reach the sink with the next one.
  api_->io_flush(io_);
  if (pending_.empty()) return true;
  const bool ok = init ? sink_->OnInitSegment(pending_.data(), pending_.size())
                       : sink_->OnFragment(pending_.data(), pending_.size(), key);
  // Emptied even when the sink refused the block, so no bytes are delivered twice.
  pending_.clear();
  return ok;
}

bool Fmp4Muxer::Open(const ClientRecord* client, const Fmp4VideoFormat& format, const uint8_t* key_frame, size_t size,
                     IFragmentSink* sink, const Fmp4AudioFormat& audio) {
  // Finishes a file still open, with its own sink and client, before any member is replaced.
  Close();
  client_ = client;
  if (!sink) return false;
  // Only the parameter sets are taken from key_frame; the picture itself is not written here and
  // has to come in through WritePicture.
  const std::vector<uint8_t> parameter_sets = AnnexBParameterSets(key_frame, size, format.hevc);
  if (parameter_sets.empty()) {
    LogClient(LogLevel::kError, client, kStep, "the first key frame carries no %s parameter sets",
              format.hevc ? "H.265" : "H.264");
    return false;
  }
  {
    // The lock covers only the load and the count. It is released before the set-up below, because
    // Free, called on each failure there, takes the same mutex.
    MutexLock g(g_library_mutex);
    if (!LoadLocked()) {
      LogClient(LogLevel::kError, client, kStep, "no usable libavformat: MP4 files cannot be written");
      return false;
    }
    // Relaxed order is enough, since the mutex held here also guards every store.
    api_ = g_api.load(std::memory_order_relaxed);
    ++g_open_muxers;
  }
  sink_ = sink;
  failed_ = false;
  pictures_ = 0;
  position_ms_ = 0;
  // The frame period in ms, rounded to nearest: 30 frames per second give 1015 / 30 = 33 and 15
  // give 1007 / 15 = 67. An unknown rate counts as 25 per second, 40 ms.
  frame_ms_ = format.frame_rate > 0 ? (1000 + format.frame_rate / 2) / format.frame_rate : 40;
  // Rates above 2000 round to 0, which would give pictures no length.
  if (frame_ms_ < 1) frame_ms_ = 1;
  pending_.clear();

  // For use only after g_open_muxers was raised: Free releases whatever has been built so far and
  // lowers the count again. The returns further up need no Free, since api_ is still null there.
  auto fail = [&](const char* what, int code) {
    LogClient(LogLevel::kError, client, kStep, "%s failed (%d)", what, code);
    Free();
    return false;
  };
  if (api_->alloc_output_context(&context_, nullptr, "mp4", nullptr) < 0 || !context_)
    return fail("setting up the mp4 muxer", -1);
  AVStream* stream = api_->new_stream(context_, nullptr);
  if (!stream) return fail("adding the video track", -1);
  // A wish in milliseconds only; write_header may choose another base, which is read back after
  // it.
  stream->time_base = AVRational{1, 1000};
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = format.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  par->width = format.width;
  par->height = format.height;
  // If either dimension is missing, both are replaced by those of the sequence parameter set, so
  // the two cannot come from different sources.
  if ((par->width <= 0 || par->height <= 0) &&
      !SizeFromParameterSets(parameter_sets, format.hevc, &par->width, &par->height)) {
    LogClient(LogLevel::kError, client, kStep, "no picture size given, and the sequence parameter set does not say it");
    Free();
    return false;
  }
  // Allocated with the library's own allocator because free_context releases it along with the
  // stream. The zeroed padding is there for FFmpeg's bitstream readers, which may read past the
  // end; extradata_size leaves it out.
  par->extradata = static_cast<uint8_t*>(api_->malloc(parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return fail("allocating the track's configuration", AVERROR(ENOMEM));
  memcpy(par->extradata, parameter_sets.data(), parameter_sets.size());
  memset(par->extradata + parameter_sets.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  par->extradata_size = int(parameter_sets.size());
  if (format.frame_rate > 0) stream->avg_frame_rate = AVRational{format.frame_rate, 1};

  auto* buffer = static_cast<uint8_t*>(api_->malloc(kIoBufferBytes));
  if (!buffer) return fail("allocating the output buffer", AVERROR(ENOMEM));
  // On success the buffer belongs to the I/O context. The null seek callback is what makes the
  // output unseekable.
  io_ = api_->io_alloc(buffer, kIoBufferBytes, 1, this, nullptr, &Fmp4Muxer::WriteCallback, nullptr);
  if (!io_) {
    // The context was not created, so the buffer still has no other owner.
    api_->freep(&buffer);
    return fail("setting up the output", AVERROR(ENOMEM));
  }
  context_->pb = io_;
  // Tells libavformat that pb is the caller's and is not to be closed by it.
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (audio.sample_rate > 0 && !OpenEncoder(audio)) {
    // These calls also null the members. A null encoder_ is the mark of a file without sound:
    // WriteSound then accepts and ignores its input, and Close has nothing to flush.
    if (sound_packet_) api_->packet_free(&sound_packet_);
    if (sound_frame_) api_->frame_free(&sound_frame_);
    if (encoder_) api_->free_codec(&encoder_);
    // A track cannot be taken back from the context. If OpenEncoder failed after adding it, going
    // on would leave a sound track without a usable configuration, so the whole Open fails.
    if (context_->nb_streams > 1) return fail("adding the sound track", -1);
    LogClient(LogLevel::kWarning, client, kStep, "no usable AAC encoder in the loaded libavcodec: the file holds the "
              "pictures only");
  }
  packet_ = api_->packet_alloc();
  if (!packet_) return fail("allocating a packet", AVERROR(ENOMEM));

  AVDictionary* options = nullptr;
  api_->dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
  const int result = api_->write_header(context_, &options);
  // write_header leaves the options it did not recognise in the dictionary, so it has to be freed
  // on success and failure alike.
  api_->dict_free(&options);
  if (result < 0) return fail("avformat_write_header", result);
  // The header picks the track's own time base (a timescale of the MP4 file).
  time_num_ = stream->time_base.num > 0 ? stream->time_base.num : 1;
  time_den_ = stream->time_base.den > 0 ? stream->time_base.den : 1000;
  if (encoder_) {
    // Stream 1 is the sound: the video track was added first and is stream 0.
    const AVRational tb = context_->streams[1]->time_base;
    sound_num_ = tb.num > 0 ? tb.num : 1;
    sound_den_ = tb.den > 0 ? tb.den : encoder_->sample_rate;
  }
  // The init segment goes out here, before any picture is accepted, so the sink sees it ahead of
  // the first fragment.
  if (!Deliver(true, false)) {
    LogClient(LogLevel::kError, client, kStep, "the init segment was not taken");
    Free();
    return false;
  }
  return true;
}

bool Fmp4Muxer::WritePicture(const uint8_t* data, size_t size, uint32_t time_ms, bool key) {
  // The packet's size is an int, which sets the upper limit. After one failure each later call is
  // refused too, as the file would have a gap.
  if (!context_ || failed_ || !data || size == 0 || size > size_t(INT32_MAX)) return false;
  if (pictures_ > 0) {
    // Ticks wrap at 2^32 ms; a time that does not rise is moved just past the previous picture.
    const int32_t step = int32_t(time_ms - last_tick_);
    // Ticks 1000, 1040, 1030, 1070 give positions 0, 40, 41 and 81: the backward step counts as 1
    // ms, and the next one is measured from 1030. Across the wrap, 4294967290 followed by 34 is a
    // step of 40.
    position_ms_ += step > 0 ? step : 1;
  }
  last_tick_ = time_ms;
  // The muxer stores the data as its own copy (Annex B turned into length-prefixed units).
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = int(size);
  packet_->pts = ToStreamTime(position_ms_);
  packet_->dts = packet_->pts;
  // The picture's length until the next one comes: the stream's frame period. The next fragment's
  // decode time comes from its own time stamp, so an estimate does not accumulate.
  packet_->duration = ToStreamTime(position_ms_ + frame_ms_) - packet_->pts;
  packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
  packet_->stream_index = 0;
  int result = api_->write_frame(context_, packet_);
  // The packet only borrowed the caller's bytes; no pointer to them is kept once the call returns.
  packet_->data = nullptr;
  packet_->size = 0;
  if (result >= 0) result = api_->write_frame(context_, nullptr);  // cut the fragment here
  if (result < 0) {
    LogClient(LogLevel::kError, client_, kStep, "writing picture %d failed (%d)", int(pictures_ + 1), result);
    failed_ = true;
    return false;
  }
  ++pictures_;
  // A sink that refuses a fragment is treated like a write error, since later fragments would
  // follow a hole.
  if (!Deliver(false, key)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Sets up encoder, frame and packet, and adds the track last, so that most failures leave a
// context that can still carry pictures alone. On false the caller frees what was created.
bool Fmp4Muxer::OpenEncoder(const Fmp4AudioFormat& audio) {
  if (!api_->has_encoder || audio.channels < 1 || audio.channels > 2) return false;
  const AVCodec* codec = api_->find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return false;
  encoder_ = api_->alloc_codec(codec);
  sound_frame_ = api_->frame_alloc();
  sound_packet_ = api_->packet_alloc();
  if (!encoder_ || !sound_frame_ || !sound_packet_) return false;
  encoder_->sample_rate = audio.sample_rate;
  encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  api_->channel_layout_default(&encoder_->ch_layout, audio.channels);
  encoder_->bit_rate = 24000 * audio.channels;
  encoder_->time_base = AVRational{1, audio.sample_rate};
  encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // MP4 keeps the configuration in the track
  if (api_->open_codec(encoder_, codec, nullptr) < 0) return false;
  sound_frame_->format = AV_SAMPLE_FMT_FLTP;
  // The encoder's own frame length where it names one. This number is also how many samples per
  // channel EncodeAndWrite waits for.
  sound_frame_->nb_samples = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
  sound_frame_->sample_rate = audio.sample_rate;
  api_->channel_layout_default(&sound_frame_->ch_layout, audio.channels);
  if (api_->frame_get_buffer(sound_frame_, 0) < 0) return false;
  AVStream* stream = api_->new_stream(context_, nullptr);
  if (!stream || api_->parameters_from_context(stream->codecpar, encoder_) < 0) return false;
  stream->time_base = encoder_->time_base;
  sound_pending_.clear();
  sound_samples_ = 0;
  return true;
}

// Moves all finished packets from the encoder to the muxer. No fragment is cut here: the sound
// stays in the muxer until the next picture's cut or the trailer.
bool Fmp4Muxer::DrainEncoder() {
  int result;
  while ((result = api_->receive_packet(encoder_, sound_packet_)) == 0) {
    // Encoder time (1/sample rate) into the track's time base.
    const int64_t rate = encoder_->sample_rate;
    // At 8000 samples per second and a track base of 1/16000, time 1024 becomes 1024 * 16000 /
    // 8000 = 2048.
    sound_packet_->pts = sound_packet_->pts * sound_den_ / (rate * sound_num_);
    sound_packet_->dts = sound_packet_->dts * sound_den_ / (rate * sound_num_);
    sound_packet_->duration = sound_packet_->duration * sound_den_ / (rate * sound_num_);
    sound_packet_->stream_index = 1;
    const int written = api_->write_frame(context_, sound_packet_);
    api_->packet_unref(sound_packet_);
    if (written < 0) return false;
  }
  // Wanting more input, or having been flushed to the end, is the normal way out; any other code
  // is an error.
  return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
}

// Encodes the first count samples per channel of sound_pending_, which must hold that many; count
// must not exceed the frame's nb_samples, the room in its planes.
bool Fmp4Muxer::SendSamples(size_t count) {
  const int channels = encoder_->ch_layout.nb_channels;
  // The encoder may still hold a reference to the buffer from the previous call; writing into it
  // directly could change sound not yet encoded.
  if (api_->frame_make_writable(sound_frame_) < 0) return false;
  // Planar float: one plane per channel.
  for (int ch = 0; ch < channels; ++ch) {
    float* plane = reinterpret_cast<float*>(sound_frame_->data[ch]);
    // Interleaved to planar: with two channels, sample 2 of channel 1 is read from index 2 * 2 + 1
    // = 5.
    for (size_t i = 0; i < count; ++i) plane[i] = sound_pending_[i * size_t(channels) + size_t(ch)];
  }
  sound_pending_.erase(sound_pending_.begin(), sound_pending_.begin() + long(count * size_t(channels)));
  const int whole = sound_frame_->nb_samples;
  sound_frame_->nb_samples = int(count);
  // Sound time is the number of samples sent so far, counted from 0 like the position of the first
  // picture.
  sound_frame_->pts = sound_samples_;
  const bool sent = api_->send_frame(encoder_, sound_frame_) >= 0;
  // Put back after a short last frame, because EncodeAndWrite takes the full frame length from
  // this field.
  sound_frame_->nb_samples = whole;
  sound_samples_ += int64_t(count);
  return sent && DrainEncoder();
}

bool Fmp4Muxer::EncodeAndWrite(bool flush) {
  const size_t channels = size_t(encoder_->ch_layout.nb_channels);
  const size_t per_frame = size_t(sound_frame_->nb_samples);
  // With 1024 samples per frame and one channel, 2500 waiting samples make two frames; the other
  // 452 stay for the next block or the flush.
  while (sound_pending_.size() >= per_frame * channels)
    if (!SendSamples(per_frame)) return false;
  if (!flush) return true;
  // The last samples as a shorter frame (the encoder takes one at the end), then what it holds back.
  if (!sound_pending_.empty() && !SendSamples(sound_pending_.size() / channels)) return false;
  sound_pending_.clear();
  // A null frame starts the encoder's draining; after that it takes no more input, so flush is
  // meant for Close alone.
  return api_->send_frame(encoder_, nullptr) >= 0 && DrainEncoder();
}

bool Fmp4Muxer::WriteSound(const uint8_t* pcm, size_t bytes) {
  if (!context_ || failed_) return false;
  // Sound that cannot be used is no error: true lets the caller go on with the pictures.
  if (!encoder_ || !pcm || bytes < 2 || pictures_ == 0) return true;  // sound follows the first picture
  try {
    // Two little-endian bytes make one signed sample scaled to -1 up to just under 1: 00 40 is
    // 16384 and becomes 0.5. An odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes; i += 2)
      sound_pending_.push_back(float(int16_t(uint16_t(pcm[i] | pcm[i + 1] << 8))) / 32768.0f);
  } catch (...) {
    return true;  // no memory: this block is left out
  }
  if (!EncodeAndWrite(false)) {
    LogClient(LogLevel::kError, client_, kStep, "encoding the sound as AAC failed");
    failed_ = true;
    return false;
  }
  return true;
}

// Multiplies before it divides, to keep the precision; the result is rounded toward zero.
int64_t Fmp4Muxer::ToStreamTime(int64_t ms) const { return ms * time_den_ / (1000 * time_num_); }

// Ends the file and releases everything. False means the file is incomplete: an earlier write
// failed, or the last sound, the trailer or its delivery did.
bool Fmp4Muxer::Close() {
  if (!context_) {
    Free();
    return true;
  }
  bool ok = !failed_;
  // Has to come before the trailer, which closes the last fragment; packets written after it would
  // have no place in the file.
  if (ok && encoder_) ok = EncodeAndWrite(true);  // the encoder's last packets
  if (ok) {
    // The trailer adds the random-access boxes behind the last fragment.
    const int result = api_->write_trailer(context_);
    if (result < 0) {
      LogClient(LogLevel::kError, client_, kStep, "av_write_trailer failed (%d)", result);
      ok = false;
    } else {
      // What the trailer produced, any sound still waiting included, reaches the sink as a last
      // fragment that is not marked as key.
      ok = Deliver(false, false);
    }
  }
  Free();
  return ok;
}

void Fmp4Muxer::Free() {
  // A null api_ means that nothing is held and the count was not raised, so a second Free does not
  // lower it twice.
  if (!api_) return;
  if (packet_) api_->packet_free(&packet_);
  if (sound_packet_) api_->packet_free(&sound_packet_);
  if (sound_frame_) api_->frame_free(&sound_frame_);
  if (encoder_) api_->free_codec(&encoder_);
  sound_pending_.clear();
  sound_pending_.shrink_to_fit();
  if (context_) {
    api_->free_context(context_);  // frees the track and its configuration; not our I/O context
    context_ = nullptr;
  }
  if (io_) {
    // Freed through the context rather than the pointer Open allocated, since libavformat may have
    // replaced the buffer; avio_context_free does not release it.
    api_->freep(&io_->buffer);
    api_->io_free(&io_);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  api_ = nullptr;
  sink_ = nullptr;
  // The count drops last: from here on the library may be unloaded, so every call through api_ has
  // to be done by now.
  MutexLock g(g_library_mutex);
  --g_open_muxers;
}
