// Cameras that hold a control call: one that sends a reply without a length and keeps the connection
// open, and one that trickles its reply a byte a second. Every control export gives up at the
// exchange's 10 s deadline, counted over the whole reply. A reply that says its length ends there,
// open connection or not. A camera that trickles its alarm reply is judged once the 3 s alarm
// time-out, counted over all its pieces, runs out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "control/camera_fixture.h"
#include "control/scripted_server.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each control export once, against a camera of its own.
struct ControlCall {
  const char* name;
  std::function<int32_t(ClientRecord*)> call;
};
const ControlCall kControlCalls[] = {
    {"PTZCtrl", [](ClientRecord* c) { return KVNET_ClientPTZCtrl(c, 1, 1, 1, 1); }},
    {"SetVideoParam", [](ClientRecord* c) { return KVNET_ClientSetVideoParam(c, 1, 2, 3, 4, 0); }},
    {"GetVideoParam",
     [](ClientRecord* c) {
       uint8_t b[3], k[3], s[3], h[3];
       return KVNET_ClientGetVideoParam(c, b, k, s, h);
     }},
    {"SaveMDSensitive", [](ClientRecord* c) { return KVNET_ClientSaveMDSensitive(c, 5); }},
    {"SaveMDInfo",
     [](ClientRecord* c) {
       KVNET_MD_INFO info{};
       return KVNET_ClientSaveMDInfo(c, &info);
     }},
    {"GetMDInfo",
     [](ClientRecord* c) {
       KVNET_MD_INFO info{};
       return KVNET_ClientGetMDInfo(c, &info);
     }},
};

struct SlowCamera {
  const char* what;
  ScriptedServer::Script script;
  int32_t result;           // of every export
  int64_t at_least_ms, below_ms;  // how long each call takes
};

ScriptedServer::Script Held(std::string reply) {
  ScriptedServer::Script s{std::move(reply)};
  s.keep_open = true;
  return s;
}
ScriptedServer::Script Trickled(std::string reply) {
  ScriptedServer::Script s{std::move(reply)};
  s.pieces = int(s.reply.size());
  s.gap_ms = 1000;
  s.keep_open = true;
  return s;
}

TEST(CgiSlow, EveryControlExportEndsAtTheDeadlineOfItsExchange) {
  char dir[] = "/tmp/tovexcgiXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/sdk.log";
  setenv("TOVEXLINK_LOG", log.c_str(), 1);
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  const std::string ok_with_length = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nOK!";
  const SlowCamera cameras[] = {
      {"a reply without a length on a connection that stays open", Held(HttpReply("200 OK", "OK!")), 0, 9500, 13000},
      // 46 bytes a second apart would take 46 s; the deadline counts over the whole reply.
      {"a reply of one byte a second", Trickled(HttpReply("200 OK", "OK! <Region1>(1,2)(3,4)</Region1>")), 0, 9500,
       13000},
      {"a reply whose Content-Length has arrived, the connection open", Held(ok_with_length), 1, 0, 3000},
  };
  // All calls at once, each on its own thread against its own camera: the whole table takes one
  // deadline.
  struct Run {
    const char* camera;
    const char* call;
    int32_t expected, result = -1;
    int64_t at_least_ms, below_ms, took_ms = 0;
    std::unique_ptr<ScriptedServer> server;
    ClientRecord client;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const SlowCamera& camera : cameras) {
    for (const ControlCall& call : kControlCalls) {
      auto run = std::make_unique<Run>();
      run->camera = camera.what;
      run->call = call.name;
      // A get operation passes whenever a whole reply arrived; a set one needs its "OK!".
      run->expected = camera.result;
      run->at_least_ms = camera.at_least_ms;
      run->below_ms = camera.below_ms;
      run->server = std::make_unique<ScriptedServer>(camera.script);
      PointAt(run->client, run->server->port());
      runs.push_back(std::move(run));
    }
  }
  std::vector<std::thread> threads;
  size_t k = 0;
  for (auto& run : runs) {
    const ControlCall& call = kControlCalls[k++ % std::size(kControlCalls)];
    threads.emplace_back([&run, &call] {
      const auto t0 = Clock::now();
      run->result = call.call(&run->client);
      run->took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run->camera) + ": " + run->call);
    EXPECT_EQ(run->result, run->expected);
    EXPECT_GE(run->took_ms, run->at_least_ms);
    EXPECT_LT(run->took_ms, run->below_ms);
    EXPECT_EQ(run->server->Requests().size(), 1u);
  }
  // Each failure says why in one line that names the camera.
  KVNET_Cleanup();
  unsetenv("TOVEXLINK_LOG");
  std::ifstream in(log);
  size_t deadline_lines = 0, lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    if (line.find(": no whole reply within 10000 ms") != std::string::npos &&
        line.find("camera 127.0.0.1:") != std::string::npos)
      ++deadline_lines;
  }
  EXPECT_EQ(deadline_lines, 2 * std::size(kControlCalls));
  EXPECT_EQ(lines, deadline_lines);
  remove(log.c_str());
  rmdir(dir);
}

TEST(AlarmSlow, TrickledReplyIsJudgedAtTheOverallTimeOut) {
  // One byte every 250 ms for 10 s: a time-out counted per receive would wait past the last byte;
  // the time-out counted from the first receive ends the wait at 3 s.
  const struct {
    std::string reply;
    int32_t expected;
  } cases[] = {
      {"A\n@1@2@1\nB" + std::string(29, 'x'), 1},  // three lines by the time-out, the last without '\n'
      {"A\n@1@2@1" + std::string(32, 'x'), 0},      // still the second line
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    ScriptedServer::Script script{row.reply, "END\n"};
    script.pieces = 40;
    script.gap_ms = 250;
    script.keep_open = true;
    ScriptedServer camera(script);
    ClientRecord c;
    PointAt(c, camera.port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), row.expected);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
  }
}

}  // namespace
