#include "tools/camsim/control.h"

#include <cstdio>

#include "tools/camsim/log.h"
#include "tools/camsim/rtsp_session.h"
#include "tools/camsim/server.h"
#include "tools/camsim/text.h"

namespace camsim {

const char* const kControlHelp =
    "Control commands (one per line on the control port; replies \"ok ...\" or \"error: ...\"):\n"
    "  help                               the command list\n"
    "  status                             JSON: cameras, ports, sessions, faults, settings\n"
    "  fault [camera=I] FAULT [count=N]   switch a fault on (every camera unless camera=I)\n"
    "  clear [camera=I] NAME|all          switch a fault off\n"
    "  motion [camera=I] [R:L,T,R,B ...|none]\n"
    "                                     send a camera message now (default: --motion-region)\n"
    "  quit                               close the control connection\n";

// The %c after the fifth number catches trailing text: "3:0,0,100,50" converts 5 items and passes,
// "3:0,0,100,50x" converts 6 and is refused. The range check covers the index alone; the edges
// pass as read.
std::optional<MotionRegion> ParseMotionRegion(const std::string& text) {
  MotionRegion r;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d:%d,%d,%d,%d%c", &r.index, &r.left, &r.top, &r.right, &r.bottom, &tail) != 5 ||
      r.index < 0 || r.index > 15) {
    return std::nullopt;
  }
  return r;
}

namespace {
// Takes a "camera=I" word out of words; -1 for every camera; -2 when I is bad.
int TakeCamera(std::vector<std::string>& words, int cameras) {
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (StartsWith(*it, "camera=")) {
      // The number is parsed before the erase because the view points into the word being removed.
      // Only the first camera= word is taken; a second stays in words and is judged as an ordinary
      // argument.
      auto n = ParseInt(std::string_view(*it).substr(7), 0, cameras - 1);
      words.erase(it);
      return n ? static_cast<int>(*n) : -2;
    }
  }
  return -1;
}
}  // namespace

std::string Server::Control(const std::string& line) {
  std::vector<std::string> words = SplitWords(line);
  Log("control", {{"command", line}});
  if (words.empty()) return "error: empty command";
  const std::string command = words[0];
  words.erase(words.begin());
  if (command == "help") {
    // A reply is a single line, so the line breaks of the help text become spaces.
    std::string help = kControlHelp;
    for (char& c : help) {
      if (c == '\n') c = ' ';
    }
    return "ok " + help;
  }
  if (command == "status") return "ok " + Status();
  if (command == "fault") return ControlFault(std::move(words), false);
  if (command == "clear") return ControlFault(std::move(words), true);
  if (command == "motion") return ControlMotion(std::move(words));
  return "error: unknown command '" + command + "' (try help)";
}

std::string Server::ControlFault(std::vector<std::string> words, bool clear) {
  const int which = TakeCamera(words, camera_count());
  if (which == -2) return "error: camera=I needs I in 0.." + std::to_string(camera_count() - 1);
  if (words.empty()) return clear ? "error: clear needs a fault name or all" : "error: fault needs a fault";
  // Only switching on depends on the codec; a clear passes for any stream.
  if (!clear && IsJpegOnly(words) && config_.video.codec != VideoCodec::kJpeg) {
    return "error: " + words[0] + " needs a JPEG stream (--video jpeg)";
  }
  std::string error;
  // Checked on a copy first, so that a bad command changes no camera.
  FaultSet probe;
  // Groups as clear ? (A || B) : C. When the name is good but more words follow, error stays
  // empty, which is how the next line tells the two refusals of a clear apart.
  if (clear ? !ClearFault(words[0], &probe, &error) || words.size() > 1 : !ApplyFault(words, &probe, &error)) {
    return "error: " + (error.empty() ? "clear takes one name" : error);
  }
  for (auto& camera : cameras_) {
    if (which >= 0 && camera->index != which) continue;
    if (clear) ClearFault(words[0], &camera->faults, &error);
    else ApplyFault(words, &camera->faults, &error);
    // Cuts off a value, so drop-after=5 compares as drop-after. The name all can only come from a
    // clear and touches both timers.
    const std::string name = words[0].substr(0, words[0].find('='));
    const bool drop = name == "drop-after" || name == "all";
    const bool stall = name == "stall-after" || name == "all";
    if (drop || stall) {
      for (RtspSession* session : camera->sessions) session->ArmTimedFaults(drop, stall, true);
    }
    Log(clear ? "fault_cleared" : "fault_set", {{"cam", camera->index}, {"fault", words}, {"faults", camera->faults.Describe()}});
  }
  return "ok";
}

std::string Server::ControlMotion(std::vector<std::string> words) {
  const int which = TakeCamera(words, camera_count());
  if (which == -2) return "error: camera=I needs I in 0.." + std::to_string(camera_count() - 1);
  // No words keep the configured regions, a lone none gives an empty list, and anything else must
  // parse word by word, so none beside a region is refused.
  std::vector<MotionRegion> regions = config_.motion_regions;
  if (!words.empty()) {
    regions.clear();
    if (!(words.size() == 1 && words[0] == "none")) {
      for (const std::string& w : words) {
        auto r = ParseMotionRegion(w);
        if (!r) return "error: '" + w + "' is not R:L,T,R,B with R in 0..15";
        regions.push_back(*r);
      }
    }
  }
  const std::string text = MotionMessage(regions);
  int sent = 0;
  for (auto& camera : cameras_) {
    if (which >= 0 && camera->index != which) continue;
    // changes counts switches between motion and no motion, not messages: two commands with
    // regions in a row add at most 1, and a none after them adds 1 more.
    if (camera->onvif_events.motion != !regions.empty()) {
      camera->onvif_events.motion = !regions.empty();
      ++camera->onvif_events.changes;
    }
    for (RtspSession* session : camera->sessions) {
      // The reply counts the sessions whose media is running, though the message is handed to each
      // session of the chosen cameras.
      if (session->media_running()) ++sent;
      session->SendMotion(text);
    }
  }
  return "ok " + std::to_string(sent);
}

std::string Server::Status() {
  nlohmann::json cameras = nlohmann::json::array();
  for (const auto& camera : cameras_) {
    nlohmann::json image = nlohmann::json::object();
    for (const ImageSetting& s : camera->image) image[s.name] = s.value;
    nlohmann::json regions = nlohmann::json::array();
    for (const MdRegion& r : camera->md_regions) regions.push_back({r.left, r.top, r.right, r.bottom});
    int playing = 0;
    for (RtspSession* s : camera->sessions) playing += s->media_running();
    cameras.push_back({{"index", camera->index},
                       {"http", camera->http_port},
                       {"address", camera->address_port},
                       {"rtsp", camera->rtsp_port},
                       {"sessions", camera->sessions.size()},
                       {"playing", playing},
                       {"faults", camera->faults.Describe()},
                       {"image", image},
                       {"md_regions", regions},
                       {"md_sensitivity", camera->md_sensitivity},
                       {"ptz", {{"action", camera->ptz.action}, {"address", camera->ptz.address},
                                {"speed", camera->ptz.speed}, {"preset", camera->ptz.preset},
                                {"commands", camera->ptz.commands}}}});
  }
  nlohmann::json streams = nlohmann::json::array();
  for (const auto& [key, stream] : streams_) {
    streams.push_back({{"key", key}, {"name", stream->name()}, {"subscribers", stream->subscribers()}});
  }
  // Without an indent argument dump() writes everything on one line, as the reply format needs.
  return nlohmann::json{{"cameras", cameras}, {"streams", streams}, {"connections", connections_.size()}}.dump();
}

}  // namespace camsim
