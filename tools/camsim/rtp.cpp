/*
 * Builds and rewrites RTP packets held as plain byte strings. MakeRtpPacket lays down the fixed
 * header, and SplitStapA unpacks aggregated H.264 units into separate packets that all carry the
 * aggregate's sequence number, so Renumber has to run after it. AppendInterleaved frames a packet
 * for the RTSP connection, and MakeSenderReport builds the RTCP side. No state is kept here: the
 * sequence counter belongs to the caller.
 */
#include "tools/camsim/rtp.h"

#include <algorithm>

namespace camsim {

std::string MakeRtpPacket(uint8_t payload_type, bool marker, uint16_t seq, uint32_t timestamp,
                          uint32_t ssrc, std::string_view payload) {
  std::string packet(kRtpHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(packet.data());
  p[0] = 0x80;
  // The marker shares this byte with the 7-bit payload type: type 96 with the marker gives 0xE0.
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  WriteBe16(p + 2, seq);
  WriteBe32(p + 4, timestamp);
  WriteBe32(p + 8, ssrc);
  packet.append(payload);
  return packet;
}

void SplitStapA(std::vector<std::string>* packets) {
  std::vector<std::string> out;
  out.reserve(packets->size() + 4);
  for (std::string& packet : *packets) {
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    const size_t size = packet.size();
    if (size <= kRtpHeaderSize || (p[kRtpHeaderSize] & 0x1F) != kNalStapA) {
      out.push_back(std::move(packet));
      continue;
    }
    // | RTP header | STAP-A NAL HDR | NALU 1 size (16) | NALU 1 | NALU 2 size | NALU 2 | ...
    std::vector<std::string_view> units;
    size_t pos = kRtpHeaderSize + 1;
    bool ok = true;
    while (pos < size) {
      if (pos + 2 > size) {
        ok = false;
        break;
      }
      const size_t n = ReadBe16(p + pos);
      pos += 2;
      // One bad size leaves the whole aggregate as it was, so no unit is lost or sent twice.
      if (n == 0 || pos + n > size) {
        ok = false;
        break;
      }
      // The units are views into packet, which must not be moved or changed until they are copied
      // out below.
      units.emplace_back(packet.data() + pos, n);
      pos += n;
    }
    if (!ok || units.empty()) {
      out.push_back(std::move(packet));
      continue;
    }
    const bool marker = (p[1] & 0x80) != 0;
    for (size_t i = 0; i < units.size(); ++i) {
      std::string single(packet.data(), kRtpHeaderSize);
      single[1] = static_cast<char>((p[1] & 0x7F) | (marker && i + 1 == units.size() ? 0x80 : 0));
      single.append(units[i]);
      out.push_back(std::move(single));
    }
  }
  packets->swap(out);
}

void Renumber(std::vector<std::string>* packets, uint16_t* next_seq) {
  for (std::string& packet : *packets) {
    // A packet too short for a header takes no number. After 65535 the counter wraps to 0.
    if (packet.size() < kRtpHeaderSize) continue;
    WriteBe16(reinterpret_cast<uint8_t*>(packet.data()) + 2, (*next_seq)++);
  }
}

void AppendInterleaved(std::string* out, uint8_t channel, std::string_view payload) {
  const size_t n = payload.size();
  out->push_back('$');
  out->push_back(static_cast<char>(channel));
  out->push_back(static_cast<char>((n >> 8) & 0xFF));
  out->push_back(static_cast<char>(n & 0xFF));
  out->append(payload);
}

}  // namespace camsim

namespace camsim {

std::string MakeSenderReport(uint32_t ssrc, int64_t wall_us, uint32_t rtp_timestamp, uint32_t packets,
                             uint32_t octets, std::string_view cname) {
  // |V=2|P|RC=0|PT=200|length=6| SSRC | NTP seconds | NTP fraction | RTP time | packets | octets |
  std::string out(28, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = 0x80;
  p[1] = 200;
  // RTCP lengths count 32-bit words less one: 28 / 4 - 1 = 6.
  WriteBe16(p + 2, 6);
  WriteBe32(p + 4, ssrc);
  constexpr uint64_t kNtpFromUnix = 2208988800ULL;  // seconds from 1900 to 1970
  const uint64_t seconds = static_cast<uint64_t>(wall_us / 1000000) + kNtpFromUnix;
  // Microseconds become units of 1/2^32 second: 500000 gives 0x80000000.
  const uint64_t fraction = (static_cast<uint64_t>(wall_us % 1000000) << 32) / 1000000;
  WriteBe32(p + 8, static_cast<uint32_t>(seconds));
  WriteBe32(p + 12, static_cast<uint32_t>(fraction));
  WriteBe32(p + 16, rtp_timestamp);
  WriteBe32(p + 20, packets);
  WriteBe32(p + 24, octets);
  // |V=2|P|SC=1|PT=202|length| SSRC | CNAME=1 | len | text | 0 ... to a 32-bit boundary
  const size_t text = std::min<size_t>(cname.size(), 255);
  // SSRC, item type and length, text, and at least one zero to end the item list. A 6-byte name
  // needs 13 bytes, padded to 16; with the 4-byte header that is 20, so the length field is 4.
  const size_t chunk = 4 + 2 + text + 1;
  const size_t padded = (chunk + 3) / 4 * 4;
  std::string sdes(4 + padded, '\0');
  auto* q = reinterpret_cast<uint8_t*>(sdes.data());
  q[0] = 0x81;
  q[1] = 202;
  WriteBe16(q + 2, static_cast<uint16_t>(sdes.size() / 4 - 1));
  WriteBe32(q + 4, ssrc);
  q[8] = 1;
  q[9] = static_cast<uint8_t>(text);
  sdes.replace(10, text, cname.substr(0, text));
  return out + sdes;
}

}  // namespace camsim
