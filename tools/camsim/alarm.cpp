/*
 * Answers one alarm command per connection. OnInput waits until enough text has gathered, then
 * hands it to Answer, which parses it, logs it, queues a reply and has the connection closed once
 * that is sent. The answered_ flag ties the steps together: after it is set, further input is
 * dropped and a closing peer is no longer logged as incomplete.
 */
#include "tools/camsim/alarm.h"

#include <cstdio>

#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/server.h"
#include "tools/camsim/text.h"

namespace camsim {

namespace {
constexpr size_t kMaxCommand = 1024;
}

void AlarmHandler::OnInput(Connection& c, std::string& in) {
  if (answered_) {
    in.clear();
    return;
  }
  // Complete once the END line (or a third line) is in, or when the peer stops sending.
  size_t lines = 0;
  for (char ch : in) lines += ch == '\n';
  // Returning without touching the buffer keeps a partial command for the next call; the size
  // limit ends the wait for a peer that sends no line breaks.
  if (lines < 3 && in.size() < kMaxCommand) return;
  std::string text = in;
  in.clear();
  Answer(c, text);
}

void AlarmHandler::OnPeerClosed(Connection& c) {
  if (!answered_) {
    Log("alarm", {{"cam", c.camera()}, {"conn", c.id()}, {"status", "incomplete"}});
  }
  c.Close("peer closed");
}

void AlarmHandler::Answer(Connection& c, const std::string& text) {
  answered_ = true;
  std::vector<std::string> lines;
  for (std::string_view line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  int one = 0, alarm = 0, profile = 0;
  char tail = 0;
  // The size test comes first because it guards lines[0] to lines[2]. The trailing %c catches
  // extra text: "@1@5@2" converts 3 items and passes, "@1@5@2x" converts 4 and is malformed.
  const bool ok = lines.size() >= 3 && lines[0] == "CMD:ALARM MCTP/1.0 CS" && lines[2] == "END" &&
                  std::sscanf(lines[1].c_str(), "@%d@%d@%d%c", &one, &alarm, &profile, &tail) == 3;
  const Camera& camera = server_.camera(c.camera());
  std::string reply;
  bool accepted = false;
  if (!ok) {
    reply = "MCTP/1.0 400 Bad Request\n@0@0@0\nEND\n";
  } else {
    accepted = !camera.faults.alarm_refuse;
    if (!accepted) Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "alarm-refuse"}});
    reply = "MCTP/1.0 200 OK\n@1@" + std::to_string(alarm) + "@" + (accepted ? "1" : "0") + "\nEND\n";
  }
  Log("alarm", {{"cam", c.camera()},
                {"conn", c.id()},
                {"status", ok ? "command" : "malformed"},
                {"alarm", alarm},
                {"profile", profile},
                {"accepted", accepted},
                {"text", text}});
  server_.SendReply(c, std::move(reply));
  c.CloseAfterFlush();
}

}  // namespace camsim
