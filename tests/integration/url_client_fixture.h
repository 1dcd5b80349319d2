// The SDK's clients of camera URLs (rtsp://, rtspu://, onvif://) under test: the SDK started with the
// tests' event log, its lines in a log file of the test's own folder, stalls noticed after 5 s and
// retries 1 s apart.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "integration/live_client_fixture.h"
#include "sdk/exports.h"

namespace tovex::testing {

// A live client of `url`; the record's user name and password fill in what the URL leaves out.
inline KVNET_HANDLE StartUrlClient(const std::string& url, const char* user = "", const char* password = "") {
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = 1;
  snprintf(p.server_address, sizeof p.server_address, "%s", url.c_str());
  snprintf(p.user_name, sizeof p.user_name, "%s", user);
  snprintf(p.password, sizeof p.password, "%s", password);
  return KVNET_ClientStart(&p);
}

class UrlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/url_clientXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ / "sdk.log";
    setenv("TOVEXLINK_LOG", log_path_.c_str(), 1);
    EventLog::Get().Clear();
    ASSERT_EQ(KVNET_Startup(0, 0, &EventLog::Callback, 0), 1);
    KVNET_SetWaitTime(5, 1, 1);
  }
  void TearDown() override {
    KVNET_Cleanup();
    unsetenv("TOVEXLINK_LOG");
    std::filesystem::remove_all(dir_);
  }
  static KVNET_HANDLE Start(const std::string& url, const char* user = "", const char* password = "") {
    return StartUrlClient(url, user, password);
  }
  // The SDK's log lines so far.
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (bounded) for text to appear in the log.
  bool WaitForLog(const std::string& text, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::filesystem::path dir_, log_path_;
};

}  // namespace tovex::testing
