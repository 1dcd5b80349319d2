// RTP packets as the camera sends them (RFC 3550 section 5.1), and the '$' framing of RTSP
// interleaved data (RFC 2326 section 10.12).
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   |                           timestamp                           |
//   |                             SSRC                              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace camsim {

constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;

inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A 12-byte header (no CSRC, no extension) followed by the payload.
std::string MakeRtpPacket(uint8_t payload_type, bool marker, uint16_t seq, uint32_t timestamp,
                          uint32_t ssrc, std::string_view payload);

// Replaces every STAP-A packet (RFC 6184 section 5.7.1) by one single NAL unit packet per
// aggregated unit, with the aggregate's timestamp; only the last keeps the marker bit. A STAP-A
// whose unit sizes overrun the packet is kept as it is.
void SplitStapA(std::vector<std::string>* packets);

// Rewrites the sequence numbers of the packets, in order, from *next_seq on.
void Renumber(std::vector<std::string>* packets, uint16_t* next_seq);

// An RTCP compound packet of a sender report and a CNAME (RFC 3550 sections 6.4.1 and 6.5.1):
// wall_us is the host's wall clock (microseconds since 1970), rtp_timestamp the stream's RTP time of
// that same instant; packets and octets count what the sender has sent (octets: payload only).
std::string MakeSenderReport(uint32_t ssrc, int64_t wall_us, uint32_t rtp_timestamp, uint32_t packets,
                             uint32_t octets, std::string_view cname);

// Appends '$', the channel, the 16-bit length and the payload.
void AppendInterleaved(std::string* out, uint8_t channel, std::string_view payload);

}  // namespace camsim
