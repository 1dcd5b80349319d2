// The camera's CGI channel: the HTTP pages under /goform/ that steer the pan/tilt/zoom head and read
// and write the picture and motion-detection settings.
//
// One CHttpSocket serves one exchange, on the caller's thread: Connect, send one request, read the
// reply to its end (the Content-Length after its header, else the camera's close; at most 2048 bytes),
// close, all within one deadline for the exchange. HTTP/1.1 without a
// Host header and without credentials: the request texts below are what cameras expect byte for byte.
// The object keeps its 2 KiB buffer inline; nothing is allocated.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sdk/exports.h"
#include <string>

#include "sdk/control/cgi_reply.h"

struct ClientRecord;

// How long Connect waits for the TCP connection: TOVEXLINK_CGI_CONNECT_WAIT_MS (1 to 60000), else 10.
// The short default suits cameras on the local network and keeps the host's thread responsive.
int32_t CgiConnectWaitMs();

class CHttpSocket {
 public:
  static constexpr int kBufferSize = 2048;
  static constexpr int32_t kDefaultConnectWaitMs = 10;
  static constexpr int32_t kIoTimeoutMs = 6000;
  // The longest an exchange waits for its reply, from the send to the reply's last byte, however the
  // camera trickles it: a silent or slow camera cannot hold the caller's thread longer.
  static constexpr int32_t kReplyDeadlineMs = 10000;

  // `host` is cut to 255 characters. client (not owned; may be null) names the failure lines: each
  // failed exchange writes one, with the page and the cause.
  CHttpSocket(uint16_t port, const char* host, const ClientRecord* client = nullptr,
              int32_t reply_deadline_ms = kReplyDeadlineMs);
  virtual ~CHttpSocket();
  CHttpSocket(const CHttpSocket&) = delete;
  CHttpSocket& operator=(const CHttpSocket&) = delete;

  // 1 when connected within CgiConnectWaitMs(), 0 otherwise (an opened socket stays for the
  // destructor to close).
  int Connect();
  // Reads the reply into the buffer in blocks until it is whole: its header and the Content-Length
  // bytes after it, else everything until the camera closes (or an error); at most 2048 bytes.
  // Returns the number of bytes read; 0 for an empty reply, and when the deadline (reply_deadline_ms
  // from the call) passes before the reply is whole, even after some bytes.
  int ReceiveReply();

  // The request operations: 1 / 0. Set operations pass when the reply contains "OK!"; get operations
  // pass whenever a reply arrived, filling only what the reply holds in the expected form.
  int PtzControl(int32_t action, int32_t address, int32_t preset, int32_t speed);
  int SetImageParams(uint8_t brightness, uint8_t contrast, uint8_t saturation, uint8_t sharpness,
                     int32_t use_default);
  int GetImageParams(uint8_t (&params)[kImageParamsSize]);
  int SetMdSensitivity(int32_t sensitivity);
  // Sends all sixteen regions, empty ones as four zeros; the sensitivity is not sent.
  int SetMdRegions(const KVNET_MD_INFO& info);
  int GetMdInfo(KVNET_MD_INFO* info);

  // The buffer: the last request text, then the reply text; always NUL-terminated.
  const char* buffer() const { return buffer_; }

  // The login a camera that answers 401 is given: nothing is sent with a request until the camera
  // asks; then the request goes once more with the answer to its strongest challenge (Digest or, when
  // it is all that is offered, Basic). login_refused() is true when that answer was refused too (or
  // there was no user name to answer with).
  void SetLogin(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
  }
  bool login_refused() const { return login_refused_; }

 private:
  // Appends to the text in buffer_; false (text cut) when it does not fit.
  bool Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Connect, then send the request line(s) in buffer_ followed by the header line, then receive the
  // reply, the send and the receive within one reply_deadline_ms. 1 when a reply arrived.
  int Exchange();
  // Milliseconds left of the exchange's deadline (0 when it has passed).
  int32_t LeftMs() const;
  int SetExchange();
  void CloseSocket();
  // The failure line of the request in buffer_ (its page names the step); returns 0.
  int Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int FailErrno(const char* what, int error);

  // Sends text and receives its reply into buffer_ (text may be buffer_ itself). 1 when a reply arrived.
  int SendAndReceive(const std::string& text, bool first);

  uint16_t port_;
  const ClientRecord* const client_;  // not owned: for log lines only
  const int32_t reply_deadline_ms_;
  char host_[256]{};
  char page_[48]{};                   // "ptz.cgi": the page of the request in buffer_
  std::string user_, password_;
  bool login_refused_ = false;
  // One byte beyond the 2048 of the reply keeps it a NUL-terminated text whatever arrives.
  char buffer_[kBufferSize + 1]{};
  int socket_ = -1;
  uint32_t exchange_start_ = 0;  // tick of the exchange's send (or of ReceiveReply's call)
  bool exchange_started_ = false;
  // The first IPv4 address of the host from the last Connect.
  sockaddr_in address_{};
};
