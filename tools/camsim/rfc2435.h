// JPEG over RTP as RFC 2435 describes it: the camera strips the JPEG headers, sends the scan data
// with an 8-byte main header, a restart marker header for types 64..127 and, on the first fragment
// of every picture, the quantisation tables; the receiver rebuilds the headers from these fields.
//
// Main JPEG header (section 3.1):
//    0                   1                   2                   3
//   | Type-specific |              Fragment Offset                  |
//   |      Type     |       Q       |     Width     |     Height    |
// Restart marker header (3.1.7):  | Restart Interval (16) |F|L| Restart Count (14) |
// Quantization table header (3.1.8): | MBZ | Precision | Length (16) | table data ... |
//
// Type 0 is 4:2:2 (luma sampling 2x1), type 1 is 4:2:0 (2x2); +64 when a restart interval is set.
// Q is 255: the tables always travel in-band.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace camsim {

struct JpegScan {
  int width = 0;
  int height = 0;
  int type = 1;  // 0 or 1; the restart interval adds 64 when packetised
  int restart_interval = 0;
  uint8_t tables[2][64] = {};  // zig-zag order, as in the DQT segments
  std::string_view scan;       // entropy-coded data after SOS, up to the EOI marker (excluded)
};

// Parses a baseline JPEG (SOF0, 8-bit tables, three components with luma sampling 2x1 or 2x2 and
// chroma 1x1, luma on table 0 and chroma on table 1 or 0 (then sent as table 1 too), the standard
// Huffman tables). `data` must
// outlive the result's scan. false with a reason for anything RFC 2435 cannot carry.
bool ParseJpeg(std::string_view data, JpegScan* scan, std::string* error);

struct Rfc2435Settings {
  int max_packet_size = 1400;  // whole RTP packet
  bool one_table = false;      // send only table 0, with table length 64
  bool include_eoi = true;     // end the last fragment with FF D9
  uint8_t payload_type = 26;
};

struct RtpState {
  uint16_t seq = 0;
  uint32_t ssrc = 0;
};

// Appends the RTP packets of one picture; the last has the marker bit.
void PacketiseJpeg(const JpegScan& scan, const Rfc2435Settings& settings, uint32_t timestamp,
                   RtpState* rtp, std::vector<std::string>* packets);

}  // namespace camsim
