// Login challenges over any reply header: every challenge kept is one we can answer, the strongest is
// one of them, and the answer to it is one header line whatever the challenge's values hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/net/http_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const auto challenges = ParseChallenges(reinterpret_cast<const char*>(data), size);
  for (const auto& c : challenges)
    if (c.scheme == AuthScheme::kDigest && c.nonce.empty()) abort();
  const AuthChallenge* best = StrongestChallenge(challenges);
  if (challenges.empty() != (best == nullptr)) abort();
  if (!best) return 0;
  HttpAuthenticator auth;
  auth.set_cnonce("0a4f113b");
  auth.Set(*best, "user", "pass");
  const std::string header = auth.Header("DESCRIBE", "rtsp://cam/s");
  // One line: a CR or LF inside a value would let a camera add header fields to our requests.
  if (header.size() < 2 || header.compare(header.size() - 2, 2, "\r\n") != 0) abort();
  if (header.find_first_of("\r\n") != header.size() - 2) abort();
  return 0;
}
