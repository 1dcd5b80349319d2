/*
 * Answers one HTTP GET per connection with a control page of the camera. OnInput waits for a whole
 * request head, picks the page by path and gets an Outcome back, which it wraps in a reply, logs
 * and sends. The page functions read and change the Camera itself, so a setting outlives the
 * connection that made it. They check a whole request before they store any of it. The camera's
 * faults act last, on the finished Outcome: one pads the reply, the other leaves the connection
 * open.
 */
#include "tools/camsim/cgi.h"

#include <cstdio>

#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/server.h"
#include "tools/camsim/text.h"

namespace camsim {

namespace {

constexpr size_t kLongReply = 5000;

// What a page function hands back to OnInput: the HTTP status and the body, without any header. An
// Outcome left as it is means 200 with an empty body.
struct Outcome {
  int status = 200;
  std::string body;
};

Outcome Error(int status, const std::string& why) { return {status, "ERROR: " + why + "\r\n"}; }

// "(l,t)(r,b)" with four decimal numbers.
bool ParseRegion(const std::string& text, MdRegion* region) {
  int l = 0, t = 0, r = 0, b = 0;
  char tail = 0;
  // The %c catches text after the closing bracket: "(1,2)(3,4)x" converts five items instead of
  // four and is refused. *region is written only after this test.
  if (std::sscanf(text.c_str(), "(%d,%d)(%d,%d)%c", &l, &t, &r, &b, &tail) != 4) return false;
  *region = MdRegion{l, t, r, b};
  return true;
}

Outcome Ptz(Camera& camera, const Query& q) {
  const char* names[4] = {"action", "AddrID", "Speed", "PresetName"};
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::string* v = q.Find(names[i]);
    // A missing parameter and one that is no number end the same way, in a 400 that names it. The
    // limits keep the later cast to int from losing anything.
    auto n = v != nullptr ? ParseInt(*v, -0x7FFFFFFF, 0x7FFFFFFF) : std::nullopt;
    if (!n) return Error(400, std::string("ptz.cgi needs a number for ") + names[i]);
    values[i] = static_cast<int>(*n);
  }
  // The four values replace the last command together, after all were read; commands counts the
  // accepted calls and is carried over by hand because the whole struct is assigned.
  camera.ptz = {values[0], values[1], values[2], values[3], camera.ptz.commands + 1};
  return {200, "OK!\r\n"};
}

Outcome Image(Camera& camera, const Query& q) {
  const std::string* action = q.Find("action");
  if (action != nullptr && *action == "get") {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Image>\r\n";
    for (const ImageSetting& s : camera.image) {
      body += std::string("<") + s.name + ">" + std::to_string(s.value) + "[" + std::to_string(s.min) + "," +
              std::to_string(s.max) + "]</" + s.name + ">\r\n";
    }
    body += "</Image>\r\n";
    return {200, body};
  }
  if (action == nullptr || *action != "set") return Error(400, "image.cgi needs action=get or action=set");
  // Every value is checked before any is taken: a refused set changes nothing.
  std::array<ImageSetting, 4> next = camera.image;
  for (ImageSetting& s : next) {
    const std::string* v = q.Find(s.name);
    // A setting that the request leaves out keeps its current value, so a set may name just one of
    // the four.
    if (v == nullptr) continue;
    auto n = ParseInt(*v, s.min, s.max);
    if (!n) return Error(400, std::string(s.name) + " must be a number in " + std::to_string(s.min) + ".." + std::to_string(s.max));
    s.value = static_cast<int>(*n);
  }
  if (const std::string* d = q.Find("Default"); d != nullptr && !ParseInt(*d, -0x7FFFFFFF, 0x7FFFFFFF)) {
    return Error(400, "Default must be a number");
  }
  camera.image = next;
  return {200, "OK!\r\n"};
}

Outcome MdRegions(Camera& camera, const Query& q) {
  const std::string* action = q.Find("action");
  if (action != nullptr && *action == "get") {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MdRegion>\r\n";
    for (int i = 0; i < 16; ++i) {
      const MdRegion& r = camera.md_regions[i];
      const std::string name = "Region" + std::to_string(i);
      body += "<" + name + ">(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")(" +
              std::to_string(r.right) + "," + std::to_string(r.bottom) + ")</" + name + ">\r\n";
    }
    body += "<Sensitive>" + std::to_string(camera.md_sensitivity) + "</Sensitive>\r\n</MdRegion>\r\n";
    return {200, body};
  }
  if (action == nullptr || *action != "set") return Error(400, "mdregion.cgi needs action=get or action=set");
  // Work on copies, as a bad parameter further on may still refuse the request; the camera is
  // written after the loop.
  auto regions = camera.md_regions;
  int sensitivity = camera.md_sensitivity;
  bool any = false;
  for (const auto& [name, value] : q.params) {
    if (name == "action") continue;
    if (name == "Sensitive") {
      auto n = ParseInt(value, -0x7FFFFFFF, 0x7FFFFFFF);
      if (!n) return Error(400, "Sensitive must be a number");
      sensitivity = static_cast<int>(*n);
      any = true;
      continue;
    }
    // "Region12" gives index 12; "Region16" is out of range and, like a name without the prefix,
    // is answered as an unknown parameter.
    auto index = StartsWith(name, "Region") ? ParseInt(std::string_view(name).substr(6), 0, 15) : std::nullopt;
    if (!index) return Error(400, "unknown parameter " + name);
    if (!ParseRegion(value, &regions[static_cast<size_t>(*index)])) {
      return Error(400, name + " must read (left,top)(right,bottom)");
    }
    any = true;
  }
  // A set that carries nothing but the action is refused instead of being answered with "OK!".
  if (!any) return Error(400, "mdregion.cgi set without Sensitive or Region values");
  camera.md_regions = regions;
  camera.md_sensitivity = sensitivity;
  return {200, "OK!\r\n"};
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

void CgiHandler::OnInput(Connection& c, std::string& in) {
  // One request is answered per connection. Later input is thrown away, so that it does not pile
  // up towards the connection's limit on unconsumed input while a held connection stays open.
  if (answered_) {
    in.clear();
    return;
  }
  RequestHead head;
  const HeadResult result = ParseHead(in, &head);
  // Nothing is erased here: the next call sees the same bytes with the new ones behind them.
  if (result == HeadResult::kIncomplete) return;
  // Copied for the log before the input is cleared; a malformed request is logged with empty text,
  // as it has no known size.
  const std::string text = in.substr(0, result == HeadResult::kComplete ? head.size : 0);
  in.clear();
  answered_ = true;
  Camera& camera = server_.camera(c.camera());
  Outcome outcome;
  Query query;
  if (result == HeadResult::kMalformed) {
    outcome = Error(400, "malformed request");
  } else if (head.method != "GET") {
    outcome = Error(400, "only GET is served");
  } else {
    query = ParseQuery(head.target);
    if (query.path == "/goform/ptz.cgi") outcome = Ptz(camera, query);
    else if (query.path == "/goform/image.cgi") outcome = Image(camera, query);
    else if (query.path == "/goform/mdregion.cgi") outcome = MdRegions(camera, query);
    else outcome = Error(404, "no page " + query.path);
  }
  std::string body = outcome.body;
  std::string reply_head = "HTTP/1.1 " + std::to_string(outcome.status) + " " + Reason(outcome.status) +
                           "\r\nServer: tovex-camsim\r\nContent-Type: text/xml\r\nConnection: close\r\n";
  const FaultSet& faults = camera.faults;
  if (faults.cgi_long) {
    // The values stay at the front; the padding follows them.
    const size_t fixed = reply_head.size() + std::string("Content-Length: 0000\r\n\r\n").size() + body.size();
    if (fixed + 9 < kLongReply) body += "<!--" + std::string(kLongReply - fixed - 9, 'x') + "-->\r\n";
    Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "cgi-long"}});
  }
  std::string reply = reply_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [k, v] : query.params) params[k] = v;
  Log("cgi", {{"cam", c.camera()},
              {"conn", c.id()},
              {"page", query.path},
              {"params", params},
              {"status", outcome.status},
              {"text", text},
              {"reply_bytes", reply.size()}});
  server_.SendReply(c, std::move(reply));
  if (faults.cgi_hold) {
    Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "cgi-hold"}});
    return;  // closed when the client gives up
  }
  c.CloseAfterFlush();
}

}  // namespace camsim
