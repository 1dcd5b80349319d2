// The alarm command against a scripted loopback camera: the exact command lines, the judgement of
// the reply, and the cases that send nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control/camera_fixture.h"
#include "control/scripted_server.h"
#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/control/alarm_command.h"

namespace {

ScriptedServer::Script Mctp(std::string reply) { return {std::move(reply), "END\n"}; }

TEST(AlarmCommand, SendsTheThreeCommandLines) {
  ScriptedServer camera(Mctp("MCTP/1.0 200 OK\n@1@2@1\nEND\n"));
  ClientRecord c;
  PointAt(c, camera.port());
  c.host.profile_number = 1;
  c.http_port = 1;  // the command goes to the address port, not the HTTP port
  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 1);
  const auto requests = camera.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "CMD:ALARM MCTP/1.0 CS\n@1@2@1\nEND\n");
}

TEST(AlarmCommand, GoesToThePortOfTheServerAddress) {
  // Ephemeral ports lie above 32767 on Linux: the port travels as an unsigned 16-bit number.
  ScriptedServer camera(Mctp("A\n@1@2@1\nB\n"));
  ClientRecord c;
  PointAt(c, 1);
  snprintf(c.host.server_address, sizeof c.host.server_address, "127.0.0.1:%u", unsigned(camera.port()));
  c.SplitServerAddress();
  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 1);
  EXPECT_EQ(camera.Connections(), 1);
}

TEST(AlarmCommand, FormatsSignedNumbers) {
  char out[128];
  ASSERT_GT(FormatAlarmCommand(out, sizeof out, -7, 2147483647), 0u);
  EXPECT_STREQ(out, "CMD:ALARM MCTP/1.0 CS\n@1@-7@2147483647\nEND\n");
  EXPECT_EQ(FormatAlarmCommand(out, 10, 1, 1), 0u);
}

TEST(AlarmCommand, ReplyJudgement) {
  const struct {
    const char* reply;
    int32_t expected;
  } cases[] = {
      {"MCTP/1.0 200 OK\n@1@2@1\nEND\n", 1},
      {"A\n@9@-9@1\nB", 1},                    // no final line break: still three lines
      {"A\n@1@2@0\nB\n", 0},                   // third number not 1
      {"A\n@1@2@1\n", 0},                      // two lines
      {"A\n@1@2@1\nB\nC\n", 0},                // four lines
      {"A\n@1@2\nB\n", 0},                     // two numbers
      {"A\n1@2@1\nB\n", 0},                    // no leading '@'
      {"A\n@1@2@ 1\nB\n", 1},                  // a number may follow white space
      {"A\n@1@2@1junk\nB\n", 1},               // what follows the third number is not examined
      {"A\n@1@99999999999@1\nB\n", 0},         // beyond int32
      {"A\n@1@2@4294967297\nB\n", 0},          // beyond int32, low 32 bits 1
      {"\n@1@2@1\n\n", 1},                     // empty first and last lines
      {"", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    EXPECT_EQ(AlarmReplyConfirms(row.reply), row.expected == 1);
    // The same judgement whether the reply arrives in one TCP segment or in three.
    for (int pieces : {1, 3}) {
      SCOPED_TRACE(pieces);
      auto script = Mctp(row.reply);
      script.pieces = pieces;
      ScriptedServer camera(script);
      ClientRecord c;
      PointAt(c, camera.port());
      EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), row.expected);
    }
  }
}

TEST(AlarmCommand, ReplyIsCompleteAtItsThirdLineBreakOrAFullBuffer) {
  const std::string full(kAlarmReplyCapacity, 'x');
  const struct {
    std::string received;
    bool complete;
  } cases[] = {
      {"", false},
      {"A\n@1@2@1\nEND", false},  // the last line may still grow
      {"A\n@1@2@1\nEND\n", true},
      {"A\n@1@2@1\nB\nC\n", true},
      {std::string("A\n\0\n\n", 5), true},  // counted over the bytes, a NUL included
      {full.substr(1), false},
      {full, true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(AlarmReplyComplete(row.received.data(), row.received.size()), row.complete) << row.received;
  }
}

TEST(AlarmCommand, LongAndBinaryRepliesAreJudgedWithinTheBuffer) {
  std::string long_line = "A\n@1@2@1\n" + std::string(3000, 'x') + "\n";  // the third line is cut at 1024 bytes
  std::string nul_inside("A\n@1@2@1\n\0B\nC\n", 14);                    // the text ends at the NUL
  std::string second_too_long = "A\n@1@2@" + std::string(1100, '1') + "\nB\n";
  const struct {
    std::string reply;
    int32_t expected;
  } cases[] = {{long_line, 1}, {nul_inside, 0}, {second_too_long, 0}};
  for (const auto& row : cases) {
    ScriptedServer camera(Mctp(row.reply));
    ClientRecord c;
    PointAt(c, camera.port());
    EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), row.expected) << row.reply.substr(0, 40);
  }
}

TEST(AlarmCommand, NoCameraOrNoClientSendsNothing) {
  EXPECT_EQ(KVNET_ClientStopAlarm(nullptr, 1), 0);

  ScriptedServer camera(Mctp("A\n@1@2@1\nB\n"));
  ClientRecord c;
  PointAt(c, camera.port());
  c.host.source_kind = 2;
  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 0);
  EXPECT_EQ(camera.Connections(), 0);
  c.host.source_kind = 1;  // the same client reaches the camera
  EXPECT_EQ(KVNET_ClientStopAlarm(&c, 2), 1);
  EXPECT_EQ(camera.Connections(), 1);

  ClientRecord refused;
  PointAt(refused, UnusedPort());
  EXPECT_EQ(KVNET_ClientStopAlarm(&refused, 2), 0);
}

}  // namespace
