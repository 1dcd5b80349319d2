// SOAP over HTTP with libcurl: one easy handle per camera, so that its connection is kept alive from
// call to call; chunked replies and HTTP Digest (answered only when the camera replies 401) are
// libcurl's. Each call is bounded in size (kMaxReplyBytes) and time (SoapTiming); Abort() from any
// thread ends the call in progress within about a second and fails every later one.
//
// Threads: Call on one thread at a time; Abort on any.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "sdk/core/log.h"
#include "sdk/onvif/onvif_reply.h"

struct ClientRecord;

namespace onvif {

struct SoapTiming {
  int32_t connect_timeout_ms = 5000;
  int32_t reply_timeout_ms = 10000;  // the whole exchange, from the request on
};

enum class CallResult {
  kOk,       // a reply that is no fault
  kFault,    // a SOAP fault (its reason logged)
  kRefused,  // the camera refused the login (HTTP 401 after the Digest answer, or a NotAuthorized fault)
  kFailed,   // no usable reply: unreachable, timed out, too long, not SOAP (its cause logged)
};

class SoapClient {
 public:
  static constexpr size_t kMaxReplyBytes = 1 << 20;

  // client: not owned, for log lines only (may be null).
  SoapClient(const ClientRecord* client, std::string user, std::string password, const SoapTiming& timing = {});
  ~SoapClient();
  SoapClient(const SoapClient&) = delete;
  SoapClient& operator=(const SoapClient&) = delete;

  // The camera's clock minus ours, in seconds, for the UsernameToken's Created.
  void set_clock_offset(time_t offset) { clock_offset_ = offset; }
  void set_reply_timeout_ms(int32_t ms) { timing_.reply_timeout_ms = ms; }
  // Whether calls carry the UsernameToken (GetSystemDateAndTime goes without).
  // fault_level: the level of a SOAP fault's line (a call with a fallback logs its fault as info).
  CallResult Call(const std::string& url, const char* action, const std::string& body, SoapReply* reply,
                  bool with_login = true, LogLevel fault_level = LogLevel::kError);
  void Abort() { aborted_ = true; }
  void Reset() { aborted_ = false; }
  bool aborted() const { return aborted_; }

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, long long, long long, long long, long long);

  const ClientRecord* const client_;  // not owned
  const std::string user_, password_;
  SoapTiming timing_;
  void* curl_ = nullptr;  // CURL*
  std::string received_;
  bool too_long_ = false;
  time_t clock_offset_ = 0;
  bool http_digest_ = false;  // the camera asked for HTTP Digest: every later call answers it
  std::atomic<bool> aborted_{false};
};

}  // namespace onvif
