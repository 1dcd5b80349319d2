// The SOAP client against a scripted HTTP server on loopback: each reply shape a camera may send
// (a chunked SOAP 1.2 fault, a reply past the size bound, no reply at all, an HTTP Digest challenge,
// a Basic-only challenge, an HTML page) ends as it should, with its log line, and the Digest road
// sends the whole request once the challenge is answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/exports.h"
#include "sdk/onvif/soap_client.h"
#include "support/loopback_listener.h"

namespace {

using onvif::CallResult;

// Answers each request (head and Content-Length body) with the next scripted reply; an empty reply
// sends nothing and holds the connection until the client closes it. Records every request.
class ScriptedHttp {
 public:
  // The thread starts in the constructor body, once every member exists: Serve uses mutex_ and
  // requests_, which are declared after thread_. Listening comes first, so a client may connect as
  // soon as the constructor returns, even before accept runs.
  explicit ScriptedHttp(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // Readable sees stop_ after at most one 100 ms poll, so the join is short. The listener is
  // closed only after the join, because Serve still polls and accepts on it until then.
  ~ScriptedHttp() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/onvif/device_service"; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  // Waits in 100 ms slices so that stop_ is noticed between them. False means stopping or out of
  // time; true may also mean that the peer hung up, which the recv that follows reports as 0 or an
  // error.
  bool Readable(int fd) {
    for (int i = 0; i < 100 && !stop_; ++i) {  // at most 10 s
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  // Serves one connection at a time. The script position runs on across connections, so it does
  // not matter whether the client keeps its connection or opens a new one for the next request.
  // The thread ends by itself once the script is used up.
  void Serve() {
    size_t next = 0;
    while (!stop_ && next < replies_.size()) {
      if (!Readable(fd_)) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      while (next < replies_.size() && Readable(c)) {
        char buffer[65536];
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, size_t(n));
        const size_t head_end = in.find("\r\n\r\n");
        // TCP may deliver a request in pieces, so the bytes gather in `in` until the blank line,
        // and then the whole body, have arrived.
        if (head_end == std::string::npos) continue;
        size_t length = 0;
        // Only a match before the blank line counts, so the same text in a body is not taken for
        // the field. The number starts 16 characters on, the length of "Content-Length: "; without
        // the field the body counts as empty.
        if (const size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(in.substr(at + 16));
        if (in.size() < head_end + 4 + length) continue;
        {
          std::lock_guard<std::mutex> g(mutex_);
          // Recorded before the reply goes out, so a client that has its reply can rely on
          // requests() holding the request.
          requests_.push_back(in.substr(0, head_end + 4 + length));
        }
        in.erase(0, head_end + 4 + length);
        const std::string& reply = replies_[next++];
        if (reply.empty()) continue;  // silent: the client times out
        // send may take only part of a long reply, hence the loop. MSG_NOSIGNAL turns a client
        // that hangs up midway into an error return instead of a SIGPIPE that would end the test
        // program.
        for (size_t sent = 0; sent < reply.size();) {
          const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += size_t(n);
        }
      }
      // Closing at once would turn the silent case into a dropped connection, where the test wants
      // a timeout.
      while (Readable(c)) {  // until the client closes
        char buffer[4096];
        if (recv(c, buffer, sizeof buffer, 0) <= 0) break;
      }
      close(c);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Gathers the log text of one case. Take is static to fit the callback's C signature and finds its
// object through the last argument; the lock allows lines from several threads.
struct Lines {
  std::mutex mutex;
  std::string text;
  static void Take(int32_t, KVNET_HANDLE, const char* line, void* self) {
    auto* l = static_cast<Lines*>(self);
    std::lock_guard<std::mutex> g(l->mutex);
    l->text += std::string(line) + "\n";
  }
};

const std::string kEnvelope =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><r:GetProfilesResponse "
    "xmlns:r=\"http://www.onvif.org/ver10/media/wsdl\"/></s:Body></s:Envelope>";

// `fields` goes in between two header lines, so each field in it must bring its own "\r\n"; an
// empty string adds none.
std::string Http(const std::string& status, const std::string& fields, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/soap+xml\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Cuts the body into 37-byte chunks, so that tags are split between chunks and the client has to
// join them before parsing. Sizes are in hex: 80 bytes go out as chunks of 25, 25 and 6, then the
// closing 0.
std::string Chunked(const std::string& status, const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/soap+xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 37) {
    const std::string piece = body.substr(at, 37);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(SoapClient, EachReplyShapeEndsAsItShould) {
  const std::string fault =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ter=\"http://www.onvif.org/ver10/error\">"
      "<env:Body><env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode><env:Value>ter:ActionNotSupported"
      "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">Optional Action Not Implemented"
      "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>";
  const struct Case {
    const char* name;
    std::vector<std::string> replies;
    CallResult result;
    const char* line;  // in the log
    // The number of requests the server must have seen; 3 also marks the Digest case for the extra
    // checks at the end of the loop.
    size_t requests;
  } cases[] = {
      {"a chunked SOAP 1.2 fault", {Chunked("500 Internal Server Error", fault)}, CallResult::kFault,
       "the camera answered a SOAP fault: Optional Action Not Implemented", 1},
      {"a chunked reply", {Chunked("200 OK", kEnvelope)}, CallResult::kOk, "", 1},
      {"a reply past the bound", {Http("200 OK", "", std::string(onvif::SoapClient::kMaxReplyBytes + 10, 'x'))},
       CallResult::kFailed, "the reply is longer than 1048576 bytes", 1},
      {"no reply", {""}, CallResult::kFailed, "timed out", 1},
      {"an HTTP Digest challenge, answered",
       {Http("401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\", qop=\"auth\"\r\n", ""),
        Http("401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\", qop=\"auth\"\r\n", ""),
        Http("200 OK", "", kEnvelope)},
       CallResult::kOk, "", 3},
      {"a Basic challenge only", {Http("401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n", "")},
       CallResult::kRefused, "the camera refused the login", 1},
      {"an HTML page", {Http("200 OK", "", "<html><body>It works</body></html>")}, CallResult::kFailed,
       "HTTP 200: the reply is not a SOAP envelope", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // The callback holds a pointer to `lines`, so it is removed below before `lines` goes out of
    // scope.
    ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_INFO, &Lines::Take, &lines), 1);
    ScriptedHttp server(c.replies);
    onvif::SoapTiming timing;
    // Keeps the silent case short, and far below the 10 s for which the server holds the
    // connection.
    timing.reply_timeout_ms = 500;
    onvif::SoapClient client(nullptr, "user", "pa55", timing);
    onvif::SoapReply reply;
    EXPECT_EQ(client.Call(server.url(), "http://www.onvif.org/ver10/media/wsdl/GetProfiles",
                          "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", &reply),
              c.result);
    KVNET_SetLogCallback(KVNET_LOG_INFO, nullptr, nullptr);
    // An empty expected line is found at position 0 of any text, so the successful cases put no
    // demand on the log here.
    EXPECT_NE(lines.text.find(c.line), std::string::npos) << lines.text;
    // The password must not reach the log, nor, as checked below, travel in clear text in a
    // request.
    EXPECT_EQ(lines.text.find("pa55"), std::string::npos) << lines.text;
    const std::vector<std::string> requests = server.requests();
    // An ASSERT, because front() and requests[2] below depend on the count.
    ASSERT_EQ(requests.size(), c.requests);
    // Every request carries the UsernameToken; the one that answers a Digest challenge carries the
    // whole body as well.
    for (const std::string& r : requests) {
      EXPECT_NE(r.find("Content-Type: application/soap+xml; charset=utf-8; action=\"http://www.onvif.org/ver10/media/wsdl/GetProfiles\""),
                std::string::npos);
      EXPECT_EQ(r.find("pa55"), std::string::npos);
    }
    EXPECT_NE(requests.front().find("<wsse:Username>user</wsse:Username>"), std::string::npos);
    if (c.requests == 3) {
      // The first request cannot answer a challenge it has not seen yet; the third must, and must
      // carry the SOAP body again.
      EXPECT_EQ(requests[0].find("Authorization:"), std::string::npos);
      EXPECT_NE(requests[2].find("Authorization: Digest username=\"user\""), std::string::npos) << requests[2];
      EXPECT_NE(requests[2].find("<GetProfiles"), std::string::npos);
    }
  }
}

}  // namespace
