/*
 * Turns a finished baseline JPEG into RTP packets without encoding it again. ParseJpeg walks the
 * marker segments, has a helper check the tables and the frame header, and fills a JpegScan with
 * size, sampling type, quantisation tables, restart interval and entropy-coded bytes.
 * PacketiseJpeg then cuts those bytes into packets and puts the other values into the payload
 * headers. The receiver rebuilds the JPEG headers from these few fields, which is why parsing
 * accepts just a narrow kind of JPEG. PacketiseJpeg does no checks of its own and relies on a
 * JpegScan that ParseJpeg accepted.
 */
#include "tools/camsim/rfc2435.h"

#include <algorithm>
#include <cstring>

#include "tools/camsim/rtp.h"

namespace camsim {

namespace {

// ITU-T T.81 Annex K.3: code length counts (16 bytes) followed by the symbols, per table.
constexpr uint8_t kLumDc[] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kChmDc[] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts add up to 162, so the whole table is 178 bytes, the size ParseDht computes before
// it compares.
constexpr uint8_t kLumAc[] = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
constexpr uint8_t kChmAc[] = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// Standard table for class/id (Tc << 4 | Th): 0x00 luma DC, 0x10 luma AC, 0x01 chroma DC, 0x11 chroma AC.
std::string_view StandardTable(int class_id) {
  auto view = [](const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); };
  switch (class_id) {
    case 0x00: return view(kLumDc, sizeof kLumDc);
    case 0x10: return view(kLumAc, sizeof kLumAc);
    case 0x01: return view(kChmDc, sizeof kChmDc);
    case 0x11: return view(kChmAc, sizeof kChmAc);
    // An empty view cannot equal a table of 16 or more bytes, so ParseDht refuses an unknown class
    // or id.
    default: return {};
  }
}

// Bytes are read as unsigned, since a signed char would break the shifts and the comparisons with
// values such as 0xFF.
const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One segment may hold several tables, each an id byte followed by 64 values, so two tables take
// 130 bytes. The values are copied in their zigzag order, which is also the order the payload
// carries. A later table with the same id replaces the earlier one.
bool ParseDqt(std::string_view seg, JpegScan* scan, bool seen[2], std::string* error) {
  size_t pos = 0;
  while (pos < seg.size()) {
    const uint8_t pq_tq = U8(seg)[pos++];
    if ((pq_tq >> 4) != 0) {
      *error = "16-bit quantisation tables cannot be sent";
      return false;
    }
    const int id = pq_tq & 0x0F;
    // The length is checked before the copy, so a short segment is never read past its end.
    if (id > 1 || pos + 64 > seg.size()) {
      *error = "quantisation table id above 1 or table cut short";
      return false;
    }
    std::memcpy(scan->tables[id], seg.data() + pos, 64);
    seen[id] = true;
    pos += 64;
  }
  return true;
}

// Components are taken by position, luma first. With c at the first one, c[1], c[4] and c[7] are
// the sampling factors and c[2], c[5] and c[8] the table ids. Both chroma components must share
// one table because the payload has room for one luma and one chroma table.
bool ParseSof(std::string_view seg, JpegScan* scan, int* chroma_table, std::string* error) {
  // P(8) Y(16) X(16) Nf(8), then per component: C(8) H<<4|V(8) Tq(8)
  if (seg.size() < 6 + 9 || U8(seg)[0] != 8 || U8(seg)[5] != 3) {
    *error = "only 8-bit pictures of three components can be sent";
    return false;
  }
  scan->height = ReadBe16(U8(seg) + 1);
  scan->width = ReadBe16(U8(seg) + 3);
  const uint8_t* c = U8(seg) + 6;
  const uint8_t luma = c[1];
  if (c[4] != 0x11 || c[7] != 0x11 || c[2] != 0 || c[5] != c[8] || c[5] > 1) {
    *error = "chroma must be sampled 1x1 on one table, and luma use table 0";
    return false;
  }
  *chroma_table = c[5];
  // The high half of the byte is the horizontal factor, the low half the vertical one. The
  // resulting type, 0 or 1, goes into the payload header.
  if (luma == 0x21) {
    scan->type = 0;
  } else if (luma == 0x22) {
    scan->type = 1;
  } else {
    *error = "luma sampling must be 2x1 (4:2:2) or 2x2 (4:2:0)";
    return false;
  }
  // The payload header counts the size in units of 8 pixels, so a remainder would be lost. Height
  // gets one byte, which limits it to 255 * 8 = 2040; 1080 is sent as 135.
  if (scan->width == 0 || scan->height == 0 || scan->width % 8 != 0 || scan->height % 8 != 0 ||
      scan->height > 2040) {
    *error = "width and height must be non-zero multiples of 8";
    return false;
  }
  return true;
}

// Huffman tables are not transmitted: the receiver supplies the standard ones, so a scan coded
// with others would decode to garbage. The 16 counts give the number of symbols that follow; for
// luma DC they add up to 12, making a table of 28 bytes after the id byte.
bool ParseDht(std::string_view seg, std::string* error) {
  size_t pos = 0;
  while (pos < seg.size()) {
    const int class_id = U8(seg)[pos];
    if (pos + 17 > seg.size()) break;
    size_t count = 0;
    for (int i = 1; i <= 16; ++i) count += U8(seg)[pos + i];
    const size_t table_size = 16 + count;
    std::string_view standard = StandardTable(class_id);
    if (pos + 1 + table_size > seg.size() || standard != seg.substr(pos + 1, table_size)) {
      *error = "only the standard Huffman tables (T.81 Annex K) can be sent";
      return false;
    }
    pos += 1 + table_size;
  }
  return true;
}

}  // namespace

// Success is returned from the SOS case alone, once the scan is found to end in EOI. On failure
// the error text is set and the scan may be partly filled, so it must not be used. A picture
// without any DHT segment is accepted, as the standard tables are assumed anyway.
bool ParseJpeg(std::string_view data, JpegScan* scan, std::string* error) {
  *scan = JpegScan{};
  const uint8_t* p = U8(data);
  if (data.size() < 4 || p[0] != 0xFF || p[1] != 0xD8) {
    *error = "not a JPEG picture (no SOI)";
    return false;
  }
  bool tables_seen[2] = {false, false};
  bool sof_seen = false;
  int chroma_table = 1;
  size_t pos = 2;
  // Four bytes must remain, enough for the marker and its length field.
  while (pos + 4 <= data.size()) {
    if (p[pos] != 0xFF) {
      *error = "JPEG marker expected";
      return false;
    }
    const uint8_t marker = p[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // The length counts its own two bytes but not the marker. A segment with one quantisation
    // table has length 67: its content is 65 bytes from pos + 4, and the next marker is 69 bytes
    // on.
    const size_t length = ReadBe16(p + pos + 2);
    if (length < 2 || pos + 2 + length > data.size()) {
      *error = "JPEG segment runs past the end";
      return false;
    }
    std::string_view seg = data.substr(pos + 4, length - 2);
    switch (marker) {
      case 0xDB:
        if (!ParseDqt(seg, scan, tables_seen, error)) return false;
        break;
      case 0xC0:
        if (!ParseSof(seg, scan, &chroma_table, error)) return false;
        sof_seen = true;
        break;
      case 0xC4:
        if (!ParseDht(seg, error)) return false;
        break;
      case 0xDD:
        if (seg.size() < 2) {
          *error = "short DRI segment";
          return false;
        }
        scan->restart_interval = ReadBe16(U8(seg));
        break;
      case 0xDA: {
        // Only the tables the picture uses are required, so one table is enough when chroma shares
        // table 0.
        if (!sof_seen || !tables_seen[0] || !tables_seen[chroma_table]) {
          *error = "JPEG without SOF0 or without its quantisation tables before the scan";
          return false;
        }
        // The receiver takes table 1 for chroma: a picture whose chroma uses table 0 sends it twice.
        if (chroma_table == 0) std::memcpy(scan->tables[1], scan->tables[0], 64);
        // The scan ends at the first marker that is neither a stuffed 00 nor RSTn.
        const size_t start = pos + 2 + length;
        size_t end = start;
        // The loop compares byte pairs, so it stops one short of the end; the test after it tells
        // running out of data from finding a marker.
        while (end + 1 < data.size()) {
          if (p[end] == 0xFF && p[end + 1] != 0x00 && (p[end + 1] < 0xD0 || p[end + 1] > 0xD7)) break;
          ++end;
        }
        // Any marker other than EOI, such as another SOS, is refused here. Bytes after EOI are
        // ignored.
        if (end + 1 >= data.size() || p[end + 1] != 0xD9) {
          *error = "JPEG scan not ended by EOI (one scan only)";
          return false;
        }
        scan->scan = data.substr(start, end - start);
        return true;
      }
      default:
        // The other values in this range are frame headers of progressive, lossless or
        // arithmetic-coded pictures. C4, C8 and CC lie among them but do not start a frame.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
          *error = "only baseline JPEG (SOF0) can be sent";
          return false;
        }
        break;  // APPn, COM and others are not sent
    }
    pos += 2 + length;
  }
  *error = "JPEG without a scan";
  return false;
}

// Packets are appended to the list without clearing it. Those of one picture share the timestamp,
// while the sequence number runs on through rtp from picture to picture.
void PacketiseJpeg(const JpegScan& scan, const Rfc2435Settings& settings, uint32_t timestamp, RtpState* rtp,
                   std::vector<std::string>* packets) {
  std::string data(scan.scan);
  if (settings.include_eoi) data.append("\xFF\xD9", 2);
  const size_t total = data.size();
  const bool restart = scan.restart_interval > 0;
  // Adding 64 to the type tells the receiver that a restart header follows the main header.
  const int type = scan.type + (restart ? 64 : 0);
  size_t offset = 0;
  // The body runs at least once, so even an empty scan yields a packet with the marker bit set.
  do {
    std::string payload;
    payload.resize(8);
    auto* h = reinterpret_cast<uint8_t*>(payload.data());
    h[0] = 0;
    // The 24-bit offset counts scan bytes, not headers, so the data must stay below 16 MiB. An
    // offset of 70000 is sent as 0x01, 0x11, 0x70.
    h[1] = static_cast<uint8_t>(offset >> 16);
    h[2] = static_cast<uint8_t>(offset >> 8);
    h[3] = static_cast<uint8_t>(offset);
    h[4] = static_cast<uint8_t>(type);
    // Q = 255 announces tables in the packets that may change with each picture, so they are sent
    // again for every one.
    h[5] = 255;
    // Widths of 2 048 and 2 560 pixels do not fit the byte; receivers read 0 and 64 as those.
    h[6] = static_cast<uint8_t>((scan.width / 8) & 0xFF);
    h[7] = static_cast<uint8_t>(scan.height / 8);
    if (restart) {
      uint8_t r[4];
      WriteBe16(r, static_cast<uint16_t>(scan.restart_interval));
      // F = L = 1, count 0x3FFF: the packets carry the whole picture, not restart intervals.
      r[2] = 0xFF;
      r[3] = 0xFF;
      payload.append(reinterpret_cast<const char*>(r), 4);
    }
    // Only the first packet carries the tables. The zero precision byte means 8-bit values, which
    // ParseDqt ensured, and the length of 64 or 128 fits in the last byte.
    if (offset == 0) {
      const int tables = settings.one_table ? 1 : 2;
      uint8_t q[4] = {0, 0, 0, static_cast<uint8_t>(64 * tables)};
      payload.append(reinterpret_cast<const char*>(q), 4);
      for (int t = 0; t < tables; ++t) payload.append(reinterpret_cast<const char*>(scan.tables[t]), 64);
    }
    // Headers can take up to 8 + 4 + 4 + 128 = 144 bytes in the first packet. max_packet_size must
    // exceed that plus kRtpHeaderSize, because the subtraction is unsigned and the loop needs room
    // to advance.
    const size_t room = static_cast<size_t>(settings.max_packet_size) - kRtpHeaderSize - payload.size();
    const size_t n = std::min(room, total - offset);
    payload.append(data, offset, n);
    offset += n;
    // The marker bit goes on the final packet, which tells the receiver that the picture is
    // complete.
    const bool last = offset >= total;
    packets->push_back(MakeRtpPacket(settings.payload_type, last, rtp->seq++, timestamp, rtp->ssrc, payload));
  } while (offset < total);
}

}  // namespace camsim
