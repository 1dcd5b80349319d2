// Reading the RTP the simulator sends, for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "camsim/camsim_client.h"

namespace camsim_test {

// Splits a raw RTP packet into header fields and a copied payload, which is then read either as
// H.264 NAL bytes or as a JPEG header.
struct Rtp {
  bool marker = false;
  int payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  std::string payload;

  // The low five bits hold the type: 0x7C gives 28, an FU-A, and only then do the fu_ methods mean
  // anything.
  int nal_type() const { return payload.empty() ? -1 : static_cast<uint8_t>(payload[0]) & 0x1F; }
  // FU-A: the fragment's NAL type, start and end bits.
  int fu_type() const { return payload.size() < 2 ? -1 : static_cast<uint8_t>(payload[1]) & 0x1F; }
  bool fu_start() const { return payload.size() >= 2 && (static_cast<uint8_t>(payload[1]) & 0x80); }
  bool fu_end() const { return payload.size() >= 2 && (static_cast<uint8_t>(payload[1]) & 0x40); }
};

inline std::optional<Rtp> ParseRtp(const std::string& packet) {
  // The cast keeps the shift unsigned: a first byte of 0x80 gives version 2.
  if (packet.size() < 12 || (static_cast<uint8_t>(packet[0]) >> 6) != 2) return std::nullopt;
  Rtp rtp;
  rtp.marker = (static_cast<uint8_t>(packet[1]) & 0x80) != 0;
  rtp.payload_type = static_cast<uint8_t>(packet[1]) & 0x7F;
  rtp.seq = Be16(packet, 2);
  // Big-endian halves: 0x0001 and 0x5F90 make 90000.
  rtp.timestamp = static_cast<uint32_t>(Be16(packet, 4)) << 16 | Be16(packet, 6);
  rtp.payload = packet.substr(12);
  return rtp;
}

// RFC 2435 main header fields of a JPEG payload.
struct JpegHeader {
  uint32_t offset = 0;
  int type = 0, q = 0, width = 0, height = 0;
};
// The caller must pass at least 8 bytes.
inline JpegHeader ParseJpegHeader(const std::string& p) {
  JpegHeader h;
  h.offset = static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 | Be16(p, 2);
  h.type = static_cast<uint8_t>(p[4]);
  h.q = static_cast<uint8_t>(p[5]);
  // Counted in 8-pixel units, so 80 means 640 pixels.
  h.width = static_cast<uint8_t>(p[6]);
  h.height = static_cast<uint8_t>(p[7]);
  return h;
}

}  // namespace camsim_test
