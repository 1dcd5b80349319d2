// The login a standard RTSP camera asks for: Basic (RFC 7617) and Digest (RFC 7616, qop=auth with
// MD5 or SHA-256), checked against one user name and password.
//
// A challenge carries a fresh nonce; a Digest answer is taken only for a nonce this checker issued,
// with the algorithm it offered, qop=auth, and a nonce count above every count already seen for that
// nonce (a replayed request is refused). Hashes are OpenSSL's EVP digests; user names, passwords and
// responses are compared in constant time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camsim {

enum class AuthMode { kNone, kBasic, kDigestMd5, kDigestSha256, kDigestBoth };

// "none", "basic", "digest-md5", "digest-sha256", "digest-both"; false for anything else.
bool ParseAuthMode(std::string_view text, AuthMode* mode);

// The Digest response of RFC 7616 section 3.4.1 (qop=auth), lower-case hex; algorithm "MD5" or
// "SHA-256". Empty for an unknown algorithm.
std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce);

// name=value pairs of a Digest header's parameters (values unquoted, names lower case).
std::map<std::string, std::string> ParseAuthParams(std::string_view text);

class RtspAuth {
 public:
  RtspAuth(AuthMode mode, std::string user, std::string password);

  enum class Verdict { kAccepted, kMissing, kRefused, kStale };
  struct Result {
    Verdict verdict = Verdict::kMissing;
    std::string scheme;     // "Basic", "Digest" or "" when nothing was sent
    std::string algorithm;  // Digest's
    uint64_t nc = 0;
    std::string reason;     // why it was refused, for the log (never a secret)
  };

  bool required() const { return mode_ != AuthMode::kNone; }
  // Checks the Authorization header (null when absent) of a request. make_stale: a Digest answer
  // that is right in every way gets kStale instead, and its nonce is forgotten.
  Result Check(const std::string* authorization, std::string_view method, bool make_stale = false);
  // The WWW-Authenticate header lines for a 401, each ending in CRLF; a new nonce each time.
  std::string Challenge(bool stale);

 private:
  Result CheckBasic(std::string_view credentials);
  Result CheckDigest(std::string_view params, std::string_view method, bool make_stale);

  const AuthMode mode_;
  const std::string user_, password_;
  const std::string realm_ = "tovex-camsim";
  struct Nonce {
    std::string value;
    uint64_t nc = 0;  // highest nonce count seen
  };
  std::vector<Nonce> nonces_;  // the last kMaxNonces issued, oldest first
};

}  // namespace camsim
