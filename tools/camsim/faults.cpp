/*
 * Translates fault words into changes of a FaultSet and back into JSON. ApplyFault switches one
 * fault on, ClearFault switches one or all off, and Describe reports what differs from the
 * defaults. The faults come in four shapes: plain flags, settings with a value, counters of
 * one-shot events, and the malformed queue, which holds one entry per packet to inject. Nothing
 * here acts on a fault; the set is only state for other code to read. A new fault needs its name
 * in all three functions and in the help text.
 */
#include "tools/camsim/faults.h"

#include <sstream>

#include "tools/camsim/text.h"

namespace camsim {

const char* const kFaultHelp =
    "Faults (FAULT is name[=value], one-shot kinds also take count=N, default 1):\n"
    "  drop-after=S        close the stream's connections S seconds after PLAY (or after the\n"
    "                      command, for streams already playing)\n"
    "  stall-after=S       stop sending (connection kept open) S seconds after PLAY\n"
    "  drop-mid-frame      one-shot: the next video frame is cut in the middle, then the\n"
    "                      connections are closed\n"
    "  refuse-tunnel       the tunnel's GET is answered \"HTTP/1.0 403 Forbidden\" and closed\n"
    "  describe-fail       DESCRIBE is answered \"RTSP/1.0 503 Service Unavailable\" (banner kept)\n"
    "  tunnel-not-found    the tunnel's GET is answered \"HTTP/1.0 404 Not Found\" and closed\n"
    "  describe-unauthorized  DESCRIBE is answered \"RTSP/1.0 401 Unauthorized\" with a Basic\n"
    "                      login challenge (banner kept)\n"
    "  tunnel-login        the tunnel's GET and POST need a Basic login with --user/--password (a\n"
    "                      Digest login with --auth digest-md5|digest-sha256|digest-both): without\n"
    "                      it, or with other credentials, \"HTTP/1.0 401 Unauthorized\"\n"
    "  sdp-no-length       the description is sent with its Content-Type but no Content-Length\n"
    "  sdp-malformed       DESCRIBE is answered 200 with a body that is no session description\n"
    "  accept-close        connections to the HTTP port are accepted and closed at once\n"
    "  split-replies=N     every reply (HTTP, RTSP, CGI, alarm, talk) leaves in N TCP segments,\n"
    "                      --split-gap ms apart (2..16)\n"
    "  cgi-hold            CGI replies are sent but the connection is never closed\n"
    "  cgi-long            CGI replies are padded to 5 000 bytes\n"
    "  alarm-refuse        the alarm command is answered @1@<alarm>@0\n"
    "  talk-refuse         the talk request is answered \"HTTP/1.0 403 Forbidden\"\n"
    "  oversize[=LEN]      one-shot: a '$' packet of LEN bytes (3097..32767, default 4000) on the\n"
    "                      video channel\n"
    "  truncated-rtp       one-shot: an 8-byte RTP packet on the video channel\n"
    "  bad-fua             one-shot: an FU-A with start and end bits both set, the reserved bit\n"
    "                      set and NAL type 0\n"
    "  jpeg-zero-width     one-shot: the next JPEG picture says width 0\n"
    "  jpeg-zero-height    one-shot: the next JPEG picture says height 0\n"
    "  random-bytes[=N]    one-shot: N random bytes (1..4096, default 64) outside the '$' framing\n"
    "Faults of the standard RTSP mode (--rtsp-path):\n"
    "  stale-nonce         one-shot: the next right Digest answer gets 401 with stale=true and a\n"
    "                      new nonce\n"
    "  redirect            DESCRIBE of the path is answered \"302 Moved Temporarily\" to\n"
    "                      /moved<path>, which serves the same stream\n"
    "  control=KIND        the description's track controls: relative (default; trackID=N under\n"
    "                      Content-Base), absolute (whole rtsp:// URLs) or star (the video's is\n"
    "                      a=control:*, the aggregate URL itself)\n";

namespace {
// A missing value and an empty one differ: "oversize" has no value and gets its default, while
// "oversize=" has an empty value that goes on to the number parser.
struct Parsed {
  std::string name;
  std::optional<std::string> value;
};
Parsed SplitFault(const std::string& token) {
  // Only the first equals sign splits, so "a=b=c" gives the name a and the value "b=c".
  size_t eq = token.find('=');
  if (eq == std::string::npos) return {token, std::nullopt};
  return {token.substr(0, eq), token.substr(eq + 1)};
}
}  // namespace

// Runs of white space count as one separator and never yield empty words; a blank text gives an
// empty vector, which callers have to check before they take words[0].
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Looks at the bare name only, so a value or a count after it makes no difference. ApplyFault does
// not ask about the codec; a caller that cares has to check here first.
bool IsJpegOnly(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return false;
  const std::string name = SplitFault(tokens[0]).name;
  return name == "jpeg-zero-width" || name == "jpeg-zero-height";
}

// Works in stages: the count words, then the kinds that accept a value, then a gate that refuses a
// value for all remaining names, then the one-shot kinds and the flags. The set is written only
// after the checks of the chosen branch have passed, which is why a refused fault leaves it
// unchanged.
bool ApplyFault(const std::vector<std::string>& tokens, FaultSet* set, std::string* error) {
  if (tokens.empty()) {
    *error = "no fault named";
    return false;
  }
  const Parsed fault = SplitFault(tokens[0]);
  int count = 1;
  // n stays empty for a wrong name, a missing value and a number out of range alike, so all three
  // end in the same message. Of several count words the last one wins: "count=2 count=5" leaves 5.
  for (size_t i = 1; i < tokens.size(); ++i) {
    Parsed extra = SplitFault(tokens[i]);
    std::optional<int64_t> n;
    if (extra.name == "count" && extra.value) n = ParseInt(*extra.value, 1, 1000);
    if (!n) {
      *error = "unexpected '" + tokens[i] + "' (only count=1..1000 may follow a fault)";
      return false;
    }
    count = static_cast<int>(*n);
  }
  const std::string& name = fault.name;
  // The helpers below write the message themselves, so a branch that gets an empty result only has
  // to return false.
  auto need_value = [&](double min, double max) -> std::optional<double> {
    if (!fault.value) {
      *error = name + " needs a value";
      return std::nullopt;
    }
    auto v = ParseDouble(*fault.value, min, max);
    if (!v) *error = name + "=" + *fault.value + " is not a number in " + std::to_string(min) + ".." + std::to_string(max);
    return v;
  };
  auto no_value = [&]() {
    if (fault.value) *error = name + " takes no value";
    return !fault.value;
  };
  // Uses the default only when no value was written; a written value has to parse and lie in the
  // range.
  auto optional_int = [&](int64_t min, int64_t max, int64_t def) -> std::optional<int64_t> {
    if (!fault.value) return def;
    auto v = ParseInt(*fault.value, min, max);
    if (!v) *error = name + "=" + *fault.value + " must be " + std::to_string(min) + ".." + std::to_string(max);
    return v;
  };
  // Queues count separate entries: "oversize=32767 count=2" appends two of size 32767 behind
  // whatever is already pending. It returns true so that a branch can end with it.
  auto push = [&](Malformed kind, int size) {
    for (int i = 0; i < count; ++i) set->malformed.push_back({kind, size});
    return true;
  };

  if (name == "drop-after" || name == "stall-after") {
    // The upper limit is one day in seconds. Zero is within the range and differs from an unset
    // fault, because the field is an optional.
    auto v = need_value(0.0, 86400.0);
    if (!v) return false;
    (name == "drop-after" ? set->drop_after_s : set->stall_after_s) = *v;
    return true;
  }
  if (name == "split-replies") {
    // There is no default for the number of pieces, so a missing value is refused here and the 0
    // passed to optional_int below is never used.
    if (!fault.value) {
      *error = name + " needs a value";
      return false;
    }
    auto v = optional_int(2, 16, 0);
    if (!v) return false;
    set->split_replies = static_cast<int>(*v);
    return true;
  }
  if (name == "oversize") {
    auto v = optional_int(3097, 32767, 4000);
    // If the value was refused, the && stops before push, so nothing is queued and the message
    // from optional_int stands.
    return v && push(Malformed::kOversize, static_cast<int>(*v));
  }
  if (name == "random-bytes") {
    auto v = optional_int(1, 4096, 64);
    return v && push(Malformed::kRandomBytes, static_cast<int>(*v));
  }
  if (name == "control") {
    // A missing value becomes an empty string, which matches none of the three words and so gets
    // the same message as a wrong one.
    const std::string v = fault.value.value_or("");
    if (v != "relative" && v != "absolute" && v != "star") {
      *error = "control needs relative, absolute or star";
      return false;
    }
    set->control = v == "relative" ? ControlUrls::kRelative : v == "absolute" ? ControlUrls::kAbsolute : ControlUrls::kStar;
    return true;
  }
  // Names that accept a value have returned by now. Handle a new fault with a value above this
  // line, or its value will be refused.
  if (!no_value()) return false;
  if (name == "stale-nonce") {
    // Counts add up over commands: a plain stale-nonce followed by one with count=3 leaves 4
    // pending, if none was used in between.
    set->stale_nonce += count;
    return true;
  }
  if (name == "drop-mid-frame") {
    set->drop_mid_frame += count;
    return true;
  }
  if (name == "truncated-rtp") return push(Malformed::kTruncatedRtp, 8);
  if (name == "bad-fua") return push(Malformed::kBadFuA, 0);
  if (name == "jpeg-zero-width") return push(Malformed::kJpegZeroWidth, 0);
  if (name == "jpeg-zero-height") return push(Malformed::kJpegZeroHeight, 0);
  // Picks the member to set by name, so that one assignment below serves all flags; an unknown
  // name falls through to nullptr. Setting a flag that is already on changes nothing.
  bool* flag = name == "refuse-tunnel"  ? &set->refuse_tunnel
               : name == "describe-fail" ? &set->describe_fail
               : name == "tunnel-not-found" ? &set->tunnel_not_found
               : name == "describe-unauthorized" ? &set->describe_unauthorized
               : name == "tunnel-login"  ? &set->tunnel_login
               : name == "sdp-no-length" ? &set->sdp_no_length
               : name == "sdp-malformed" ? &set->sdp_malformed
               : name == "accept-close" ? &set->accept_close
               : name == "cgi-hold"      ? &set->cgi_hold
               : name == "cgi-long"      ? &set->cgi_long
               : name == "alarm-refuse"  ? &set->alarm_refuse
               : name == "talk-refuse"   ? &set->talk_refuse
               : name == "redirect"      ? &set->redirect
                                         : nullptr;
  if (flag == nullptr) {
    *error = "unknown fault '" + name + "'";
    return false;
  }
  *flag = true;
  return true;
}

// Expects the bare name: "drop-after=5" matches no branch and is reported as unknown. Clearing a
// fault that is not on succeeds without effect.
bool ClearFault(const std::string& name, FaultSet* set, std::string* error) {
  // Replaces the whole set by a fresh one, so the counters, the pending queue and the control
  // setting go back to their defaults as well.
  if (name == "all") {
    *set = FaultSet{};
    return true;
  }
  // Removes each pending entry of one kind and keeps the others in order: oversize, bad-fua,
  // oversize becomes just bad-fua when oversize is cleared.
  auto drop_kind = [&](Malformed kind) {
    std::erase_if(set->malformed, [&](const PendingMalformed& m) { return m.kind == kind; });
  };
  // Each branch restores the default that FaultSet declares for its member, so a changed default
  // has to be changed here too.
  if (name == "drop-after") set->drop_after_s.reset();
  else if (name == "stall-after") set->stall_after_s.reset();
  else if (name == "drop-mid-frame") set->drop_mid_frame = 0;
  else if (name == "refuse-tunnel") set->refuse_tunnel = false;
  else if (name == "describe-fail") set->describe_fail = false;
  else if (name == "tunnel-not-found") set->tunnel_not_found = false;
  else if (name == "describe-unauthorized") set->describe_unauthorized = false;
  else if (name == "tunnel-login") set->tunnel_login = false;
  else if (name == "sdp-no-length") set->sdp_no_length = false;
  else if (name == "sdp-malformed") set->sdp_malformed = false;
  else if (name == "accept-close") set->accept_close = false;
  else if (name == "split-replies") set->split_replies = 0;
  else if (name == "cgi-hold") set->cgi_hold = false;
  else if (name == "cgi-long") set->cgi_long = false;
  else if (name == "alarm-refuse") set->alarm_refuse = false;
  else if (name == "talk-refuse") set->talk_refuse = false;
  else if (name == "stale-nonce") set->stale_nonce = 0;
  else if (name == "redirect") set->redirect = false;
  else if (name == "control") set->control = ControlUrls::kRelative;
  else if (name == "oversize") drop_kind(Malformed::kOversize);
  else if (name == "truncated-rtp") drop_kind(Malformed::kTruncatedRtp);
  else if (name == "bad-fua") drop_kind(Malformed::kBadFuA);
  else if (name == "jpeg-zero-width") drop_kind(Malformed::kJpegZeroWidth);
  else if (name == "jpeg-zero-height") drop_kind(Malformed::kJpegZeroHeight);
  else if (name == "random-bytes") drop_kind(Malformed::kRandomBytes);
  else {
    *error = "unknown fault '" + name + "'";
    return false;
  }
  return true;
}

// Lists only what is switched on, under the names that ApplyFault takes; with no fault on, the
// result is an empty object, not null.
nlohmann::json FaultSet::Describe() const {
  nlohmann::json j = nlohmann::json::object();
  // Tests whether the optional is set, not its number, so a drop after 0 seconds is still listed.
  if (drop_after_s) j["drop-after"] = *drop_after_s;
  if (stall_after_s) j["stall-after"] = *stall_after_s;
  if (drop_mid_frame) j["drop-mid-frame"] = drop_mid_frame;
  if (refuse_tunnel) j["refuse-tunnel"] = true;
  if (describe_fail) j["describe-fail"] = true;
  if (tunnel_not_found) j["tunnel-not-found"] = true;
  if (describe_unauthorized) j["describe-unauthorized"] = true;
  if (tunnel_login) j["tunnel-login"] = true;
  if (sdp_no_length) j["sdp-no-length"] = true;
  if (sdp_malformed) j["sdp-malformed"] = true;
  if (accept_close) j["accept-close"] = true;
  if (split_replies >= 2) j["split-replies"] = split_replies;
  if (cgi_hold) j["cgi-hold"] = true;
  if (cgi_long) j["cgi-long"] = true;
  if (alarm_refuse) j["alarm-refuse"] = true;
  if (talk_refuse) j["talk-refuse"] = true;
  if (stale_nonce) j["stale-nonce"] = stale_nonce;
  if (redirect) j["redirect"] = true;
  // The relative form is the default and therefore gets no entry.
  if (control == ControlUrls::kAbsolute) j["control"] = "absolute";
  if (control == ControlUrls::kStar) j["control"] = "star";
  // One total for all kinds: two oversize and one bad-fua show as 3. The key is not a fault name
  // and cannot be used to clear them.
  if (!malformed.empty()) j["malformed_pending"] = malformed.size();
  return j;
}

}  // namespace camsim
