/*
 * Lets a unique_ptr release C library objects: the pointer's type picks the overload, and that
 * overload calls the library's matching free function.
 */
#include "tools/camsim/owned.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}
#include <spandsp.h>
#include <turbojpeg.h>

namespace camsim {

void LibraryFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void LibraryFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void LibraryFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }
// The context does not own its buffer, so avio_context_free alone would leak it. The buffer is
// read from the field because libavformat may have replaced the one given at creation.
void LibraryFree::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);
  avio_context_free(&io);
}
void LibraryFree::operator()(g726_state_s* state) const { g726_free(state); }
void LibraryFree::operator()(std::FILE* file) const { std::fclose(file); }
void InputClose::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void OutputFree::operator()(AVFormatContext* context) const { avformat_free_context(context); }
void TurboDestroy::operator()(void* handle) const { tjDestroy(handle); }

}  // namespace camsim
