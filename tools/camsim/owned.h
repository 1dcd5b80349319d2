// Owners of the C libraries' objects: each frees its object through the library's own call.
#pragma once

#include <cstdio>
#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct g726_state_s;

namespace camsim {

struct LibraryFree {
  void operator()(AVCodecContext* context) const;
  void operator()(AVFrame* frame) const;
  void operator()(AVPacket* packet) const;
  void operator()(AVIOContext* io) const;  // with its buffer
  void operator()(g726_state_s* state) const;
  void operator()(std::FILE* file) const;
};
// A demuxer's context (avformat_open_input) and a muxer's (avformat_alloc_output_context2) are freed
// by different calls.
struct InputClose {
  void operator()(AVFormatContext* context) const;
};
struct OutputFree {
  void operator()(AVFormatContext* context) const;
};
struct TurboDestroy {
  void operator()(void* handle) const;  // a tjhandle
};

template <typename T, typename Free = LibraryFree>
using Owned = std::unique_ptr<T, Free>;

}  // namespace camsim
