/*
 * Takes one reply off a stream socket by peeking at what has arrived, looking for the blank line,
 * and then consuming only the bytes up to it. ReadRtspMessage drives the rest: it drops
 * interleaved packets, gathers the header as raw text, then asks Field for the Content-Length that
 * sizes the body read. One absolute deadline, fixed on entry, is handed down through every wait,
 * so a server that trickles bytes cannot extend the time-out. Nothing is kept between calls;
 * unread bytes simply stay in the socket for its next reader.
 */
#include "sdk/stream/rtsp_message.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// The steady clock keeps a change of the system time from stretching or cutting short a deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // One poll lasts at most 60 s, which also keeps the value within int; the loop works out the
    // remaining time again after an expiry or EINTR.
    const int r = poll(&p, 1, int(left > 60000 ? 60000 : left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// recv of up to n bytes (MSG_PEEK when peek) once fd is readable: bytes, or <= 0.
ssize_t ReceiveSome(int fd, char* buffer, size_t n, bool peek, int64_t deadline) {
  for (;;) {
    if (!WaitReadable(fd, deadline)) return -1;
    // Readiness can vanish between poll and recv, so the call must not block; EAGAIN goes back to
    // the wait under the same deadline.
    const ssize_t r = recv(fd, buffer, n, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return r;
  }
}

bool ReceiveExact(int fd, char* buffer, size_t n, int64_t deadline) {
  while (n > 0) {
    const ssize_t r = ReceiveSome(fd, buffer, n, false, deadline);
    // Bytes already taken are gone from the socket by now, so a failure here cannot be retried as
    // if nothing had been read.
    if (r <= 0) return false;
    buffer += r;
    n -= size_t(r);
  }
  return true;
}

// Where the header's blank line ends in text (CRLF CRLF or a bare LF LF), or npos.
size_t HeaderEnd(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

}  // namespace

int32_t ParseStatusLine(const std::string& header) {
  if (header.compare(0, 5, "RTSP/") != 0 && header.compare(0, 5, "HTTP/") != 0) return 0;
  const size_t space = header.find(' ');
  // Three characters must follow the space: in "RTSP/1.0 200 OK" the space is at 8 and the digits
  // at 9 to 11, so at least 12 characters are needed.
  if (space == std::string::npos || space + 4 > header.size()) return 0;
  int32_t code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (header[i] < '0' || header[i] > '9') return 0;
    code = code * 10 + (header[i] - '0');
  }
  return code >= 100 ? code : 0;
}

std::string RtspMessage::Field(const char* name) const {
  const size_t n = strlen(name);
  // The search begins after the first line break, so the status line is never taken for a field.
  size_t at = header.find('\n');
  while (at != std::string::npos && at + 1 < header.size()) {
    const size_t begin = at + 1;
    const size_t end = header.find('\n', begin);
    const std::string line = header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The size test comes first because it makes line[n] readable. The colon right after the name
    // keeps "Content" from matching "Content-Length".
    if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0) {
      size_t b = n + 1, e = line.size();
      while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
      while (e > b && (line[e - 1] == '\r' || line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
      return line.substr(b, e - b);
    }
    at = end;
  }
  return "";
}

std::string RtspMessage::Reason() const {
  const size_t end = header.find_first_of("\r\n");
  const std::string first = header.substr(0, end);
  const size_t space = first.find(' ');
  return space == std::string::npos ? first : first.substr(space + 1);
}

bool ReadRtspMessage(int fd, int32_t timeout_ms, bool with_body, RtspMessage* out, const char** error) {
  const int64_t deadline = NowMs() + timeout_ms;
  *out = RtspMessage();
  std::string& header = out->header;
  char block[2048];
  for (;;) {
    // Peek at what has arrived; take in only the bytes that belong to the header, so that whatever
    // follows the reply (its body, the stream) stays in the socket.
    const ssize_t peeked = ReceiveSome(fd, block, sizeof block, true, deadline);
    if (peeked <= 0) {
      *error = peeked == 0 ? "the server closed the connection" : "no reply in time";
      return false;
    }
    // A '$' marks a packet only where a message would begin; once header text has been collected
    // it is an ordinary character.
    if (header.empty() && block[0] == '$') {
      // An interleaved packet ahead of the reply: '$', channel, 16-bit length, payload.
      char head[4];
      if (!ReceiveExact(fd, head, 4, deadline)) {
        *error = "the connection ended inside a packet";
        return false;
      }
      // The length is big-endian: bytes 0x01 0x02 mean 258 bytes of payload to discard.
      size_t skip = size_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
      while (skip > 0) {
        const size_t step = skip < sizeof block ? skip : sizeof block;
        if (!ReceiveExact(fd, block, step, deadline)) {
          *error = "the connection ended inside a packet";
          return false;
        }
        skip -= step;
      }
      // The deadline is not renewed, so an unbroken run of packets still ends in a time-out.
      continue;
    }
    const size_t before = header.size();
    header.append(block, size_t(peeked));
    // The whole header is searched, not just the new block, because the blank line may be split
    // between two arrivals.
    const size_t end = HeaderEnd(header);
    // With 100 bytes held, 50 peeked and the blank line ending at 120, only 20 are taken and 30
    // stay in the socket.
    const size_t take = end == std::string::npos ? size_t(peeked) : end - before;
    header.resize(before + take);
    // Removes from the socket the bytes that were only peeked at; they are already in header, so
    // overwriting block does no harm.
    if (!ReceiveExact(fd, block, take, deadline)) {
      *error = "the connection ended inside a reply";
      return false;
    }
    if (end != std::string::npos) break;
    if (header.size() > kMaxReplyHeader) {
      *error = "a reply header over 16 KiB";
      return false;
    }
  }
  // An unreadable status line gives status 0 but does not fail the read, so the caller has to
  // check status as well as the result.
  out->status = ParseStatusLine(header);
  if (!with_body) return true;
  const std::string length = out->Field("Content-Length");
  if (length.empty()) return true;
  char* end = nullptr;
  const unsigned long long n = strtoull(length.c_str(), &end, 10);
  // strtoull would accept a minus sign and wrap the value, hence the explicit test. A number too
  // large for it comes back as the maximum and fails the limit below.
  if (end == length.c_str() || *end != '\0' || length[0] == '-') {
    *error = "a Content-Length that is not a number";
    return false;
  }
  if (n > kMaxReplyBody) {
    *error = "a reply body over 64 KiB";
    return false;
  }
  out->body.resize(size_t(n));
  if (n > 0 && !ReceiveExact(fd, out->body.data(), size_t(n), deadline)) {
    *error = "the connection ended inside a reply body";
    return false;
  }
  return true;
}
