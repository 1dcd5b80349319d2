// The RTSP session's reply parsing over any bytes: where a reply ends (with and without a body) and
// everything taken from a DESCRIBE or SETUP reply. Input: one byte of options (bit 0: with_body;
// the rest chooses a prefix length), then the reply as the camera would send it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/stream/rtsp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const bool with_body = data[0] & 1;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t n = int32_t(reply.size());

  // Framing: a reply found in a prefix is the same reply found in the whole input, so that reading
  // a reply in any number of pieces ends it at the same byte.
  const int32_t total = rtsp_reply_length(reply.data(), n, with_body);
  if (total == 0 || total < kReplyMalformed) abort();
  const int32_t cut = n ? int32_t((data[0] >> 1) * uint32_t(n) / 127) : 0;
  const int32_t partial = rtsp_reply_length(reply.data(), cut > n ? n : cut, with_body);
  if (partial >= 0 && partial != total) abort();
  if (total == kReplyIncomplete && partial != kReplyIncomplete) abort();
  if (!with_body && total > n) abort();  // without a body the reply ends inside what was given

  // Everything taken from the text, NUL-terminated as the session keeps it.
  const char* text = reply.c_str();
  for (const char* banner : {kVendorBanner, kVendorRtspBanner}) {
    const BannerFigures b = read_banner(text, banner, banner == kVendorBanner ? '_' : '*');
    if (b.has_figures && !b.found) abort();
  }
  char tracks[4];
  read_track_ids(text, tracks);
  for (int k = 0; k < 4; ++k) {
    if (tracks[k] != 0 && tracks[k] != '0' + k) abort();
  }
  const uint8_t payload = read_video_payload(text);
  if (payload != KVNET_VIDEO_JPEG && payload != KVNET_VIDEO_H264) abort();
  const uint8_t audio = read_audio_codec(text);
  if (audio != KVNET_AUDIO_PCMA && audio != KVNET_AUDIO_PCMU &&
      (audio < KVNET_AUDIO_G726_16 || audio > KVNET_AUDIO_G726_40))
    abort();
  auto* id = new char[1][kSessionIdSize];  // exact size on the heap: overruns are caught
  read_session_id(text, *id);
  const size_t id_length = strlen(*id);
  if (id_length > size_t(kSessionIdSize - 1)) abort();
  for (size_t i = 0; i < id_length; ++i) {
    if ((*id)[i] < '0' || (*id)[i] > '9') abort();
  }
  delete[] id;

  // What a failure line quotes: the status text holds no control character (a line stays one line),
  // and a description refused says why.
  auto* status = new char[1][128];
  read_status_text(text, *status);
  for (const char* p = *status; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) abort();
  }
  delete[] status;
  auto* why = new char[1][96];
  if (!read_session_description(text, *why) && (*why)[0] == '\0') abort();
  delete[] why;
  if (total > 0 && total <= n) (void)rtsp_reply_body_until_pause(reply.data(), total);
  return 0;
}
