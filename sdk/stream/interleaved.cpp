/*
 * Cuts the receive connection's byte stream into units and rebuilds the JPEG header that RTP
 * payloads leave out. SocketReader refills its block only once every byte in it was handed out, so
 * the stream's order holds across block and direct reads. read_interleaved takes one byte through
 * it and decides by that byte between text and a packet. Units may be split over several recv
 * calls, which the two loops below join. build_jpeg_header is independent of the reading and only
 * appends segments at a moving pointer.
 */
#include "sdk/stream/interleaved.h"

#include "sdk/stream/jpeg_tables.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

// errno is read straight after the recv, before another call can overwrite it.
int32_t SocketReader::Note(long r) {
  if (r == 0) closed_ = true;
  if (r < 0) failure_errno_ = errno;
  return int32_t(r);
}

int32_t SocketReader::Fill() {
  // Discards whatever the block held, so callers come here only when begin_ == end_. After a
  // failed recv the block stays empty and the next read tries the socket again.
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t r = recv(fd_, block_, sizeof block_, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) end_ = int32_t(r);
    return Note(r);
  }
}

int32_t SocketReader::Receive(uint8_t* buffer, int32_t n) {
  if (n <= 0) return 0;
  if (begin_ == end_) {
    if (n >= kSocketBlockSize) {  // nothing gained by the block: straight into the caller's buffer
      for (;;) {
        const ssize_t r = recv(fd_, buffer, size_t(n), 0);
        if (r < 0 && errno == EINTR) continue;
        return Note(r);
      }
    }
    const int32_t r = Fill();
    if (r <= 0) return r;
  }
  // May return less than asked: with 40 bytes left, a request for 100 gets 40. Callers that need
  // all of them loop.
  const int32_t take = n < end_ - begin_ ? n : end_ - begin_;
  memcpy(buffer, block_ + begin_, size_t(take));
  begin_ += take;
  return take;
}

// A block with even one unread byte is not topped up, so the answer can be shorter than what has
// arrived.
int32_t SocketReader::Peek(uint8_t* buffer, int32_t n) {
  if (n <= 0) return 0;
  if (begin_ == end_) {
    const int32_t r = Fill();
    if (r <= 0) return r;
  }
  const int32_t take = n < end_ - begin_ ? n : end_ - begin_;
  memcpy(buffer, block_ + begin_, size_t(take));
  return take;
}

namespace {

bool ReceiveExact(ByteReader& reader, uint8_t* buffer, int32_t n) {
  while (n > 0) {
    const int32_t r = reader.Receive(buffer, n);
    if (r <= 0) return false;
    buffer += r;
    n -= r;
  }
  return true;
}

// Reads and drops n bytes.
bool Discard(ByteReader& reader, int32_t n) {
  uint8_t sink[1024];
  while (n > 0) {
    const int32_t r = reader.Receive(sink, n < int32_t(sizeof sink) ? n : int32_t(sizeof sink));
    if (r <= 0) return false;
    n -= r;
  }
  return true;
}

}  // namespace

int32_t read_interleaved(ByteReader& reader, uint8_t* buffer, int32_t* length, int32_t capacity) {
  *length = 0;
  uint8_t first;
  if (reader.Receive(&first, 1) <= 0) return kReadFailed;
  if (first != '$') {
    // Text between packets (the camera's reply to a keep-alive): skipped in pieces. A piece stops
    // before the next '$': a packet that follows the reply in the same segment stays whole.
    buffer[0] = first;
    // The first byte is already consumed, so text needs 1 + 1024 bytes of buffer. With the block
    // empty this waits for the socket.
    const int32_t seen = reader.Peek(buffer + 1, 1024);
    if (seen <= 0) return kReadFailed;
    const void* dollar = memchr(buffer + 1, '$', size_t(seen));
    // For "RTSP$" the first byte is 'R' and the '$' lies 3 bytes on: take is 3, *length 4.
    const int32_t take = dollar ? int32_t(static_cast<const uint8_t*>(dollar) - (buffer + 1)) : seen;
    if (take > 0 && !ReceiveExact(reader, buffer + 1, take)) return kReadFailed;
    *length = take + 1;
    return kReadSkipped;
  }
  uint8_t header[3];
  // The channel is checked before the length is read, so a stray '$' fails without waiting for two
  // more bytes.
  if (!ReceiveExact(reader, header, 1) || header[0] > 15) return kReadFailed;
  if (!ReceiveExact(reader, header + 1, 2)) return kReadFailed;
  const int32_t n = int32_t(ReadBe16(header + 1));
  if (n == 0) return kReadFailed;
  // Reading the payload to its end keeps the next read on a unit boundary.
  if (n > capacity) return Discard(reader, n) ? kReadSkipped : kReadFailed;
  if (!ReceiveExact(reader, buffer, n)) return kReadFailed;
  *length = n;
  return header[0];
}

namespace {

uint8_t* Put(uint8_t* p, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) *p++ = b;
  return p;
}

uint8_t* PutBytes(uint8_t* p, const uint8_t* src, size_t n) {
  memcpy(p, src, n);
  return p + n;
}

uint8_t* PutHuffman(uint8_t* p, uint8_t table_class_id, const uint8_t* lens, const uint8_t* symbols,
                    size_t nsymbols) {
  // The segment length counts its own two bytes, the table id and the 16 code counts: 12 symbols
  // give 31.
  const size_t len = 3 + 16 + nsymbols;
  p = Put(p, {0xFF, 0xC4, uint8_t(len >> 8), uint8_t(len), table_class_id});
  p = PutBytes(p, lens, 16);
  return PutBytes(p, symbols, nsymbols);
}

}  // namespace

int32_t build_jpeg_header(uint8_t* destination, int32_t width_units, int32_t height_units, int32_t type,
                          const uint8_t* table0, const uint8_t* table1, int32_t restart_interval) {
  uint8_t* p = destination;
  p = Put(p, {0xFF, 0xD8});
  // 0x43 is 67: two length bytes, the table id and 64 entries.
  p = Put(p, {0xFF, 0xDB, 0x00, 0x43, 0x00});
  p = PutBytes(p, table0, 64);
  p = Put(p, {0xFF, 0xDB, 0x00, 0x43, 0x01});
  p = PutBytes(p, table1, 64);
  if (restart_interval != 0)
    p = Put(p, {0xFF, 0xDD, 0x00, 0x04, uint8_t(restart_interval >> 8), uint8_t(restart_interval)});
  // Sizes come in blocks of 8 pixels: 80 gives 640, written as 0x02 0x80.
  const uint32_t w = uint32_t(width_units) * 8, h = uint32_t(height_units) * 8;
  p = Put(p, {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 0x03});
  // Types 0 and 64 are 4:2:2, types 1 and 65 4:2:0 (RFC 2435 section 4.1): luma sampled 2x1 or 2x2.
  p = Put(p, {0x00, uint8_t((type & 0x3F) == 0 ? 0x21 : 0x22), 0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01});
  p = PutHuffman(p, 0x00, jpeg_tables::kDcLuminanceBits, jpeg_tables::kDcValues, sizeof jpeg_tables::kDcValues);
  p = PutHuffman(p, 0x10, jpeg_tables::kAcLuminanceBits, jpeg_tables::kAcLuminanceValues, sizeof jpeg_tables::kAcLuminanceValues);
  p = PutHuffman(p, 0x01, jpeg_tables::kDcChrominanceBits, jpeg_tables::kDcValues, sizeof jpeg_tables::kDcValues);
  p = PutHuffman(p, 0x11, jpeg_tables::kAcChrominanceBits, jpeg_tables::kAcChrominanceValues, sizeof jpeg_tables::kAcChrominanceValues);
  // Components 2 and 3 select tables 0x01 and 0x11 written above; the scan data must follow
  // directly.
  p = Put(p, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00});
  return int32_t(p - destination);
}
