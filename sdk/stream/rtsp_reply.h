// What the RTSP session takes from the camera's replies: where a reply ends on the tunnel's GET
// connection, the camera's banners, the tracks and codecs of the session description, and the
// session identifier. Pure functions over the reply text, so that they are tested and fuzzed apart
// from the sockets.
#pragma once

#include <cstdint>

// The reply at the start of data[0, n) is not complete yet: its blank line has not arrived.
constexpr int32_t kReplyIncomplete = -1;
// Its Content-Length cannot be read, or the reply would not fit an int32.
constexpr int32_t kReplyMalformed = -2;

// Length of the reply that starts at data[0]: the header up to and including its blank line
// (CRLF CRLF, or a bare LF LF), and, when with_body is set, the Content-Length bytes after it
// (none when the header has no Content-Length; without with_body the header is not looked at, as
// for the tunnel's own HTTP reply, whose body is the tunnel). The result may exceed n: the body is
// still to come.
// For a complete header the result depends only on the header, never on what follows it.
int32_t rtsp_reply_length(const char* data, int32_t n, bool with_body);

// True when the complete header data[0, header_length) has a Content-Type and no Content-Length:
// a body follows whose end only the camera's pause shows (some cameras send their description so).
bool rtsp_reply_body_until_pause(const char* data, int32_t header_length);

// The reply's status line without its protocol version ("401 Unauthorized" of "RTSP/1.0 401
// Unauthorized"), control characters replaced, cut to fit; "" when the reply has no text line.
void read_status_text(const char* reply, char (&out)[128]);

// Whether a DESCRIBE reply carries a usable session description: a body after the header that
// begins with SDP's "v=" line (RFC 4566 section 5). false with the reason in why.
bool read_session_description(const char* reply, char (&why)[96]);

// Banners of the camera maker's server in a DESCRIBE reply. The short one is a prefix of the long one.
inline constexpr char kVendorBanner[] = "\r\nServer: Vantrolux ";
inline constexpr char kVendorRtspBanner[] = "\r\nServer: Vantrolux Rtsp Server ";

// A banner and the stream figures that follow it: width, height, frame rate, bit rate in 1 024 bit/s.
struct BannerFigures {
  bool found = false;        // the banner is in the reply
  bool has_figures = false;  // and four numbers follow it
  int32_t figures[4] = {};
};

// Looks for `banner` in reply; the text right after it must read as "%d<sep>%d<sep>%d<sep>%d"
// (scanf rules for %d: leading white space, an optional sign, at least one digit; a number outside
// the int32 range does not read).
BannerFigures read_banner(const char* reply, const char* banner, char separator);

// track_ids[k] = '0' + k when the reply names "trackID=k", else 0; k = 0 .. 3.
void read_track_ids(const char* reply, char (&track_ids)[4]);

// 26 for an "a=rtpmap:26 JPEG/90000" line, else 96 (H.264).
uint8_t read_video_payload(const char* reply);

// The audio code of the first rtpmap line found in the order G726-32, -24, -16, -40, PCMU, PCMA;
// 2 (PCMU) when there is none.
uint8_t read_audio_codec(const char* reply);

constexpr int32_t kSessionIdSize = 32;

// The digits that start after "Session:" and one separating character, up to the first non-digit,
// at most 31 of them (a longer identifier keeps its first 31). session_id is cleared first and
// stays empty without "Session:".
void read_session_id(const char* reply, char (&session_id)[kSessionIdSize]);
