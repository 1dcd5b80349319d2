// The camera's CGI channel: the HTTP pages under /goform/ that steer the pan/tilt/zoom head and read
// and write the picture and motion-detection settings.
//
// One CHttpSocket serves one exchange, on the caller's thread: Connect, send one request, read the
// reply until the camera closes the connection (or 2048 bytes have arrived), close. HTTP/1.1 without a
// Host header and without credentials: the request texts below are what cameras expect byte for byte.
// The object keeps its 2 KiB buffer inline; nothing is allocated.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "sdk/exports.h"
#include <string>

#include "sdk/control/cgi_reply.h"

// How long Connect waits for the TCP connection: TOVEXLINK_CGI_CONNECT_WAIT_MS (1 to 60000), else 10.
// The short default suits cameras on the local network and keeps the host's thread responsive.
int32_t CgiConnectWaitMs();

class CHttpSocket {
 public:
  static constexpr int kBufferSize = 2048;
  static constexpr int32_t kDefaultConnectWaitMs = 10;
  static constexpr int32_t kIoTimeoutMs = 6000;

  // `host` is cut to 255 characters.
  CHttpSocket(uint16_t port, const char* host);
  virtual ~CHttpSocket();
  CHttpSocket(const CHttpSocket&) = delete;
  CHttpSocket& operator=(const CHttpSocket&) = delete;

  // 1 when connected within CgiConnectWaitMs(), 0 otherwise (an opened socket stays for the
  // destructor to close).
  int Connect();
  // Reads the reply into the buffer one byte per receive until the camera closes, an error, or 2048
  // bytes. Returns the number of bytes read; 0 for an empty reply or a receive time-out (6 s), even
  // after some bytes.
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
  // reply. 1 when a reply arrived.
  int Exchange();
  int SetExchange();
  void CloseSocket();

  // Sends text and receives its reply into buffer_ (text may be buffer_ itself). 1 when a reply arrived.
  int SendAndReceive(const std::string& text);

  uint16_t port_;
  char host_[256]{};
  std::string user_, password_;
  bool login_refused_ = false;
  // One byte beyond the 2048 of the reply keeps it a NUL-terminated text whatever arrives.
  char buffer_[kBufferSize + 1]{};
  int socket_ = -1;
  // The first IPv4 address of the host from the last Connect.
  sockaddr_in address_{};
};
