// The interleaved stream of the tunnel's receive connection: '$'-framed packets (RFC 2326 section 10.12)
// carrying RTP, with RTSP replies in between, and the JPEG header rebuilt from RFC 2435 payloads.
//
//   0        1        2        3
//   +--------+--------+--------+--------+-------- ... --------+
//   |  '$'   |channel |  length (BE16)  |   length bytes       |
//   +--------+--------+--------+--------+-------- ... --------+
#pragma once

#include <cstdint>

constexpr int32_t kReceiveBufferSize = 3096;
// The longest payload a '$' header can announce (its length is an unsigned 16-bit number): the live
// source's buffer, so that a camera's large packets (a whole NAL unit in one) are kept.
constexpr int32_t kLargestInterleavedPayload = 65535;
constexpr int32_t kReadSkipped = 255;  // text between packets, or a payload too long to keep
constexpr int32_t kReadFailed = -1;

// Where read_interleaved takes its bytes from: a socket, or a test's scripted splits.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Like recv(): bytes received (1..n), or <= 0 when the connection closed or failed.
  virtual int32_t Receive(uint8_t* buffer, int32_t n) = 0;
  // Like recv(MSG_PEEK): the bytes that Receive would return next, left in place.
  virtual int32_t Peek(uint8_t* buffer, int32_t n) = 0;
};

// The receive connection, read in blocks: recv takes whatever has arrived (up to kSocketBlockSize
// bytes) and read_interleaved's small reads ('$', channel, length, payload) are served from the
// block, so that a burst of packets costs one system call instead of four per packet. The reader must
// be the socket's only reader from its construction on; blocking, time-outs and failures are recv's.
constexpr int32_t kSocketBlockSize = 16384;
class SocketReader final : public ByteReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  int32_t Receive(uint8_t* buffer, int32_t n) override;
  int32_t Peek(uint8_t* buffer, int32_t n) override;
  // After a read that failed: true when the camera closed the connection; otherwise the errno of
  // the failed recv (EAGAIN: its receive time-out ran out), or 0 when no recv failed.
  bool closed() const { return closed_; }
  int failure_errno() const { return failure_errno_; }

 private:
  // Waits for the next bytes of the socket into the empty block: recv's result.
  int32_t Fill();
  int32_t Note(long r);  // remembers how a recv ended; returns r

  int fd_;
  bool closed_ = false;
  int failure_errno_ = 0;
  int32_t begin_ = 0, end_ = 0;  // the block's unread bytes
  uint8_t block_[kSocketBlockSize];
};

// Reads one unit into buffer (capacity bytes, at least 1 025). Returns the channel (0..15) with the
// payload length in *length; kReadSkipped for a text piece of up to 1 025 bytes (it ends before the
// next '$', so that a packet sent in the same segment as a reply stays whole) or for a payload longer
// than the buffer (read to its end and dropped; *length is then 0 for a payload, the text's length
// for text); kReadFailed when the connection fails or the '$' header is bad (channel > 15, length 0).
int32_t read_interleaved(ByteReader& reader, uint8_t* buffer, int32_t* length,
                         int32_t capacity = kReceiveBufferSize);

// Writes SOI, two DQT, DRI (restart_interval != 0), SOF0, the four standard DHT and SOS in front of an
// RFC 2435 scan. Returns its length: 605 bytes, 611 with DRI.
int32_t build_jpeg_header(uint8_t* destination, int32_t width_units, int32_t height_units, int32_t type,
                          const uint8_t* table0, const uint8_t* table1, int32_t restart_interval);
constexpr int32_t kJpegHeaderMax = 611;

// Big-endian reads.
inline uint32_t ReadBe16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t ReadBe24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
