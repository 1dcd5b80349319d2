// The RTP adapter of standard RTSP cameras over any packets: each input is a series of units
// | channel (8) | length (16) | bytes |; whatever comes out has a 12-byte RTP header of version 2, goes
// to channel 0 or 2 and is wholly readable. Byte 0 chooses H.264, H.265 (the H.265 depacketiser:
// aggregation and fragmentation units) or JPEG, and whether the audio channel carries AAC (RFC 3640
// AU headers, fragments; with or without the optional fields), which must come out as whole ADTS frames.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sdk/stream/rtp_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  RtpMediaAdapter adapter;
  const VideoCodec codecs[] = {VideoCodec::kH264, VideoCodec::kH265, VideoCodec::kJpeg};
  adapter.Start(codecs[data[0] % 3], 0, 2, {});
  const int aac = data[0] / 3 % 3;
  if (aac > 0) {
    AacRtpConfig c;
    c.size_length = 13, c.index_length = 3, c.index_delta_length = 3, c.profile = 1, c.frequency_index = 3,
    c.channels = 2;
    if (aac == 2) c.cts_delta_length = 7, c.dts_delta_length = 5, c.random_access = true, c.stream_state_length = 2,
                  c.auxiliary_size_length = 9;
    adapter.StartAac(c);
  }
  const RtpMediaAdapter::Sink sink = [aac](int32_t channel, uint8_t* p, int32_t n) {
    if ((channel != 0 && channel != 2) || n < 12 || p[0] != 0x80) abort();
    // An ADTS frame: its own length field says how long it is.
    if (aac > 0 && channel == 2 && (n < 19 || p[12] != 0xFF || ((p[15] & 3) << 11 | p[16] << 3 | p[17] >> 5) != n - 12))
      abort();
    volatile uint8_t last = p[n - 1];  // the whole packet is readable
    (void)last;
  };
  size_t at = 1;
  uint32_t now = 0;
  while (at + 3 <= size) {
    const int32_t channel = data[at];
    const size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) break;
    std::vector<uint8_t> packet(data + at, data + at + n);  // exact size: overreads are caught
    adapter.OnPacket(channel % 4, packet.data(), int32_t(n), now += 40, sink);
    at += n;
  }
  adapter.ReceiverReports(now, 1);
  return 0;
}
