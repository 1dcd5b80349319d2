// A reply of an RTSP server (or the HTTP reply of its tunnel), read from a socket whole and never a
// byte past its end: the header up to its blank line, then exactly its Content-Length bytes. The
// interleaved packets a server may send before a reply are skipped.
#pragma once

#include <cstdint>
#include <string>

struct RtspMessage {
  int32_t status = 0;   // the status code of the first line, 0 when it does not read as one
  std::string header;   // the first line and the header fields, the blank line included
  std::string body;

  // The value of the first header field of that name (case-insensitive), trimmed; "" without one.
  std::string Field(const char* name) const;
  // The status code and reason phrase ("404 Not Found"), for log lines.
  std::string Reason() const;
};

// Reads the status code from a header's first line ("RTSP/1.0 200 OK", "HTTP/1.1 401 ..."); 0 when it
// is not a status line.
int32_t ParseStatusLine(const std::string& header);

// Header at most this long; a longer one fails the read.
constexpr size_t kMaxReplyHeader = 16384;
// Body at most this long (a session description is a few kilobytes).
constexpr size_t kMaxReplyBody = 65536;

// Reads one reply from fd within timeout_ms. with_body: read the Content-Length bytes after the
// header (the tunnel's own HTTP reply has none to read: its body is the tunnel). false with *error set
// to a short cause on a time-out, a closed connection, a header or body over its limit.
bool ReadRtspMessage(int fd, int32_t timeout_ms, bool with_body, RtspMessage* out, const char** error);
