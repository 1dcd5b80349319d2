// The camera control pages of a camera that asks for a login (HTTP 401): nothing is sent with a
// login until asked; the request then goes once more with the answer to the strongest challenge; a
// refused answer fails the call and says so, with no third request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/http_socket.h"
#include "sdk/net/http_auth.h"
#include "support/loopback_listener.h"

namespace {

// One request per connection, answered by the test's function, then closed.
class LoginCamera {
 public:
  explicit LoginCamera(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    int port = 0;
    listener_ = ListenOnLoopback(&port);
    port_ = uint16_t(port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t r = recv(fd, buf, sizeof buf, 0);
          if (r <= 0) break;
          request.append(buf, size_t(r));
        }
        {
          std::lock_guard<std::mutex> g(mutex_);
          requests_.push_back(request);
        }
        const std::string reply = answer_(request);
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(fd);
      }
    });
  }
  ~LoginCamera() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n\r\n";

TEST(CgiLogin, ADigestChallengeIsAnsweredOnce) {
  LoginCamera camera([](const std::string& request) {
    return request.find("Authorization: Digest") == std::string::npos ? std::string(kChallenge)
                                                                        : std::string("HTTP/1.1 200 OK\r\n\r\nOK!");
  });
  CHttpSocket http(camera.port(), "127.0.0.1");
  http.SetLogin("admin", "pw");
  EXPECT_EQ(http.PtzControl(1, 0, 0, 3), 1);
  EXPECT_FALSE(http.login_refused());
  const auto requests = camera.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);  // nothing before it is asked for
  // The answer: the same request, its URI in the digest, the header line still last.
  const std::string uri = "/goform/ptz.cgi?action=1&AddrID=0&Speed=3&PresetName=0";
  EXPECT_EQ(requests[1].rfind("GET " + uri + " HTTP/1.1\r\nAuthorization: Digest username=\"admin\"", 0), 0u)
      << requests[1];
  EXPECT_NE(requests[1].find("uri=\"" + uri + "\""), std::string::npos);
  EXPECT_NE(requests[1].find("qop=auth, nc=00000001"), std::string::npos);
  EXPECT_EQ(requests[1].substr(requests[1].size() - 4), "\r\n\r\n");
}

TEST(CgiLogin, ARefusedLoginFailsAfterTwoRequestsAndABasicOnlyCameraGetsBasic) {
  LoginCamera refusing([](const std::string&) { return std::string(kChallenge); });
  CHttpSocket http(refusing.port(), "127.0.0.1");
  http.SetLogin("admin", "wrong");
  uint8_t params[kImageParamsSize] = {};
  EXPECT_EQ(http.GetImageParams(params), 0);
  EXPECT_TRUE(http.login_refused());
  EXPECT_EQ(refusing.requests().size(), 2u);

  LoginCamera basic([](const std::string& request) {
    return request.find("Authorization: Basic YWRtaW46cHc=\r\n") != std::string::npos
               ? std::string("HTTP/1.1 200 OK\r\n\r\nOK!")
               : std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
  });
  CHttpSocket b(basic.port(), "127.0.0.1");
  b.SetLogin("admin", "pw");
  EXPECT_EQ(b.SetMdSensitivity(3), 1);

  // Without a user name the camera's question cannot be answered: one request, refused.
  LoginCamera again([](const std::string&) { return std::string(kChallenge); });
  CHttpSocket none(again.port(), "127.0.0.1");
  EXPECT_EQ(none.SetMdSensitivity(3), 0);
  EXPECT_TRUE(none.login_refused());
  EXPECT_EQ(again.requests().size(), 1u);
}

}  // namespace
