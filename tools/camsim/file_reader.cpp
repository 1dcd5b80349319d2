/*
 * Reads a media file packet by packet through libavformat and starts over from the beginning when
 * reading fails or ends, so a caller can keep asking for pictures. Open() must succeed before
 * Next() is used.
 */
#include "tools/camsim/file_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace camsim {

FileReader::~FileReader() = default;

bool FileReader::Reopen(std::string* error) {
  context_.reset();
  const AVInputFormat* format = av_find_input_format(format_);
  AVFormatContext* opened = nullptr;
  // On failure libavformat frees the context and sets the pointer to null, so context_ is then
  // empty.
  int rc = avformat_open_input(&opened, path_.c_str(), format, nullptr);
  context_.reset(opened);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    *error = "cannot read '" + path_ + "': " + text;
    return false;
  }
  return true;
}

bool FileReader::Open(const std::string& path, const char* format, int* width, int* height, std::string* error) {
  path_ = path;
  format_ = format;
  packet_.reset(av_packet_alloc());
  if (packet_ == nullptr || !Reopen(error)) return false;
  if (avformat_find_stream_info(context_.get(), nullptr) < 0 || context_->nb_streams < 1 ||
      context_->streams[0]->codecpar->width <= 0) {
    *error = "'" + path + "' holds no " + format + " pictures";
    return false;
  }
  *width = context_->streams[0]->codecpar->width;
  *height = context_->streams[0]->codecpar->height;
  // Reads one packet as proof that the file yields data, then reopens so that the first Next()
  // starts at the beginning again.
  std::string unit;
  bool key = false;
  if (!Next(&unit, &key)) {
    *error = "'" + path + "' holds no " + format + " pictures";
    return false;
  }
  return Reopen(error);
}

bool FileReader::Next(std::string* unit, bool* key) {
  // The second attempt follows a reopen; if that read fails too, the file gives nothing and the
  // loop ends.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int rc = av_read_frame(context_.get(), packet_.get());
    if (rc >= 0) {
      unit->assign(reinterpret_cast<const char*>(packet_->data), packet_->size);
      *key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(packet_.get());
      return true;
    }
    std::string error;
    if (!Reopen(&error)) return false;
  }
  return false;
}

}  // namespace camsim
