// A live client of the real library against tovex-camsim on loopback: the events it raises, in order,
// with a way to wait for one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camsim_process.h"
#include "sdk/exports.h"

namespace tovex::testing {

struct SdkEvent {
  int32_t event, detail;
  std::chrono::steady_clock::time_point at;
};

class EventLog {
 public:
  static EventLog& Get() {
    static EventLog log;
    return log;
  }
  static void Callback(KVNET_HANDLE, int32_t event, int32_t detail, uint32_t) {
    EventLog& l = Get();
    std::lock_guard<std::mutex> g(l.mutex_);
    l.events_.push_back({event, detail, std::chrono::steady_clock::now()});
    l.cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    events_.clear();
  }
  std::vector<SdkEvent> Events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  // Waits until the n-th (from 1) occurrence of (event, detail) has arrived.
  bool WaitFor(int32_t event, int32_t detail, int n = 1, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
      int seen = 0;
      for (const SdkEvent& e : events_)
        if (e.event == event && e.detail == detail) ++seen;
      return seen >= n;
    });
  }
  // The link events (event 1) as "1/1 1/0 ..." for readable assertions.
  std::string LinkSequence() {
    std::lock_guard<std::mutex> g(mutex_);
    std::string s;
    for (const SdkEvent& e : events_)
      if (e.event == KVNET_EVENT_LINK)
        s += (s.empty() ? "" : " ") + std::to_string(e.event) + "/" + std::to_string(e.detail);
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SdkEvent> events_;
};

inline KVNET_HOST_PARAM LiveParams(const CamsimProcess& camsim, int camera = 0, int profile = 1) {
  KVNET_HOST_PARAM p;
  memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = 1;
  p.profile_number = profile;
  snprintf(p.server_address, sizeof p.server_address, "127.0.0.1:%u", camsim.camera(camera).address);
  p.http_port_param = camsim.camera(camera).http;
  return p;
}

}  // namespace tovex::testing
