/*
 * Sends one SOAP request over HTTP and sorts the answer into a CallResult. Call wraps the body in
 * an envelope, sets up the libcurl handle that the object keeps between calls, and runs the
 * transfer; meanwhile OnData collects the reply in received_ and OnProgress watches aborted_. The
 * bytes then go through SoapReply::Parse, and the transfer code, the HTTP status and the fault
 * together decide the result. received_, too_long_ and the handle are shared by all calls, so one
 * object must not run two at once.
 */
#include "sdk/onvif/soap_client.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include <curl/curl.h>

#include "sdk/core/log.h"
#include "sdk/onvif/soap_envelope.h"

namespace onvif {

namespace {

// curl_global_init is not thread-safe before libcurl 7.84 and must run once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The step of a log line: the action URI's last path element ("GetProfiles", "PullMessagesRequest").
const char* ShortAction(const char* action) {
  // The result points into action, or is action itself when it has no slash, so nothing needs
  // freeing.
  const char* slash = strrchr(action, '/');
  return slash ? slash + 1 : action;
}

}  // namespace

SoapClient::SoapClient(const ClientRecord* client, std::string user, std::string password, const SoapTiming& timing)
    : client_(client), user_(std::move(user)), password_(std::move(password)), timing_(timing) {
  // Must come before curl_easy_init, which would otherwise do the global set-up itself, outside
  // the call_once.
  GlobalInit();
  curl_ = curl_easy_init();
}

SoapClient::~SoapClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

size_t SoapClient::OnData(char* data, size_t size, size_t count, void* self) {
  auto* s = static_cast<SoapClient*>(self);
  const size_t n = size * count;
  // Checked before appending, so received_ never grows beyond kMaxReplyBytes. too_long_ lets Call
  // tell this from other write errors.
  if (s->received_.size() + n > kMaxReplyBytes) {
    s->too_long_ = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  s->received_.append(data, n);
  return n;
}

int SoapClient::OnProgress(void* self, long long, long long, long long, long long) {
  // A nonzero return makes libcurl end the transfer; this is how an abort from another thread
  // reaches a call that is waiting for the camera.
  return static_cast<SoapClient*>(self)->aborted_ ? 1 : 0;
}

CallResult SoapClient::Call(const std::string& url, const char* action, const std::string& body, SoapReply* reply,
                            bool with_login, LogLevel fault_level) {
  const char* step = ShortAction(action);
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    LogClient(LogLevel::kError, client_, step, "libcurl could not make a handle");
    return CallResult::kFailed;
  }
  if (aborted_) return CallResult::kFailed;
  // The envelope gets the local time moved by clock_offset_, with an offset of -3600 one hour
  // earlier. An empty user stands for a call without login.
  const std::string envelope =
      Envelope(body, with_login ? user_ : std::string(), password_, time(nullptr) + clock_offset_);
  if (envelope.empty()) {
    LogClient(LogLevel::kError, client_, step, "the OS random source gave no nonce");
    return CallResult::kFailed;
  }
  // OnData appends, so what the previous call left must go first.
  received_.clear();
  too_long_ = false;
  const std::string content_type =
      std::string("Content-Type: application/soap+xml; charset=utf-8; action=\"") + action + "\"";
  curl_slist* headers = curl_slist_append(nullptr, content_type.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // Options stay on the handle from call to call, so those that can differ are set again each
  // time.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A URL with another scheme makes the transfer fail.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps the pointer and makes no copy, so envelope must live until curl_easy_perform
  // returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tovexlink");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timing_.connect_timeout_ms));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timing_.reply_timeout_ms));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SoapClient::OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // Progress calls are off by default; without this OnProgress would not run and an abort would go
  // unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SoapClient::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  // HTTP Digest only once the camera asked for it with a 401: libcurl's negotiation sends the first
  // POST of each call without its body, which a camera that checks only the UsernameToken refuses.
  const bool digest = with_login && !user_.empty() && http_digest_;
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(digest ? CURLAUTH_DIGEST : CURLAUTH_NONE));
  // A null pointer clears a login that an earlier call with Digest left on the handle.
  curl_easy_setopt(curl, CURLOPT_USERNAME, digest ? user_.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, digest ? password_.c_str() : nullptr);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(curl);
  // error_text and headers end with this call but the handle does not, so both are detached from
  // it, the headers before they are freed.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (code != CURLE_OK) {
    if (aborted_) return CallResult::kFailed;  // a stop, not a fault of the camera
    if (too_long_)
      LogClient(LogLevel::kError, client_, step, "the reply is longer than %zu bytes", kMaxReplyBytes);
    else
      // libcurl's error text names the host and port, never the login.
      LogClient(LogLevel::kError, client_, step, "%s", error_text[0] ? error_text : curl_easy_strerror(code));
    return CallResult::kFailed;
  }
  std::string error;
  // Parsed before the status is looked at, because SOAP faults usually come with an HTTP error
  // status and their text says more than the number.
  const bool parsed = reply->Parse(received_.data(), received_.size(), &error);
  // Repeats the call once with Digest if the camera offers it. The second time digest is true and
  // this branch is skipped, so the recursion ends there. http_digest_ stays set, which spares
  // later calls the 401.
  if (status == 401 && !digest && with_login && !user_.empty()) {
    long offered = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
    if (offered & CURLAUTH_DIGEST) {
      http_digest_ = true;
      return Call(url, action, body, reply, with_login, fault_level);
    }
  }
  // A refusal can arrive as a plain 401 or as a fault with a login code, and is kept apart from
  // kFailed so that callers can stop trying.
  if (status == 401 || (parsed && reply->fault_is_login())) {
    LogClient(LogLevel::kError, client_, step, "the camera refused the login%s%s",
              parsed && reply->is_fault() ? ": " : "", parsed && reply->is_fault() ? reply->fault_reason().c_str() : "");
    return CallResult::kRefused;
  }
  if (!parsed) {
    LogClient(LogLevel::kError, client_, step, "HTTP %ld: %s", status, error.c_str());
    return CallResult::kFailed;
  }
  // Comes before the status check, so a fault sent with HTTP 500 gives kFault, not kFailed.
  if (reply->is_fault()) {
    LogClient(fault_level, client_, step, "the camera answered a SOAP fault: %s", reply->fault_reason().c_str());
    return CallResult::kFault;
  }
  if (status != 200) {
    LogClient(LogLevel::kError, client_, step, "the camera answered HTTP %ld", status);
    return CallResult::kFailed;
  }
  return CallResult::kOk;
}

}  // namespace onvif
