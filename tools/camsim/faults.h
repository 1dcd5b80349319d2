// Faults on demand: what a misbehaving camera does, switched on from the command line (--fault) or
// while running (the control interface). A fault is written "name[=value]", optionally followed by
// "count=N" for the one-shot kinds. See kFaultHelp for the list.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace camsim {

extern const char* const kFaultHelp;

enum class Malformed { kOversize, kTruncatedRtp, kBadFuA, kJpegZeroWidth, kJpegZeroHeight, kRandomBytes };

struct PendingMalformed {
  Malformed kind;
  int size = 0;  // '$' length for oversize, byte count for random-bytes
};

// How the standard RTSP mode's description names its tracks (a=control).
enum class ControlUrls { kRelative, kAbsolute, kStar };

struct FaultSet {
  std::optional<double> drop_after_s;
  std::optional<double> stall_after_s;
  int drop_mid_frame = 0;  // streams still to be cut in the middle of a frame
  bool refuse_tunnel = false;
  bool describe_fail = false;
  bool tunnel_not_found = false;  // the tunnel's GET answered 404
  bool describe_unauthorized = false;  // DESCRIBE answered 401 with a login challenge
  bool tunnel_login = false;      // the tunnel's GET and POST need Basic credentials (--user/--password)
  bool sdp_no_length = false;     // the description sent without Content-Length
  bool sdp_malformed = false;     // DESCRIBE answered 200 with a body that is no description
  bool accept_close = false;      // connections to the HTTP port closed as soon as accepted
  int split_replies = 0;  // pieces per reply; below 2: replies leave whole
  bool cgi_hold = false;
  bool cgi_long = false;
  bool alarm_refuse = false;
  bool talk_refuse = false;
  // The standard RTSP mode's:
  int stale_nonce = 0;  // Digest answers still to be refused with stale=true and a new nonce
  bool redirect = false;  // DESCRIBE of the path answered "302 Moved Temporarily" to /moved<path>
  ControlUrls control = ControlUrls::kRelative;
  std::deque<PendingMalformed> malformed;  // injected one per video frame sent, in order

  nlohmann::json Describe() const;
};

// Applies one fault, e.g. {"oversize=32767", "count=2"}. false with a message for anything unknown
// or out of range (the set is then unchanged).
bool ApplyFault(const std::vector<std::string>& tokens, FaultSet* set, std::string* error);
// Switches one fault off by name, or every fault with "all".
bool ClearFault(const std::string& name, FaultSet* set, std::string* error);
bool IsJpegOnly(const std::vector<std::string>& tokens);

std::vector<std::string> SplitWords(const std::string& text);

}  // namespace camsim
