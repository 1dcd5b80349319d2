// The entry points of the loaded libavcodec (sdk/core/avcodec_library.h), each typed from its
// declaration in the major-59 headers. Only files that call the library include this.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

struct AvcodecApi {
  decltype(&avcodec_version) version;
  decltype(&avutil_version) util_version;
  decltype(&avcodec_find_decoder) find_decoder;
  decltype(&avcodec_alloc_context3) alloc_context;
  decltype(&avcodec_open2) open;
  decltype(&avcodec_send_packet) send_packet;
  decltype(&avcodec_receive_frame) receive_frame;
  decltype(&avcodec_flush_buffers) flush_buffers;
  decltype(&avcodec_free_context) free_context;
  decltype(&av_frame_alloc) frame_alloc;  // libavutil, reached through the loaded library
  decltype(&av_frame_free) frame_free;
  decltype(&av_packet_alloc) packet_alloc;
  decltype(&av_packet_free) packet_free;
  // libavutil's message handler; optional (the log works without it).
  decltype(&av_log_set_callback) log_set_callback;
  decltype(&av_log_default_callback) log_default_callback;
};
