// HTTP authentication as RTSP and HTTP cameras ask for it (RFC 7235): the challenges of a 401 reply's
// WWW-Authenticate headers, the choice of the strongest, and the Authorization header that answers
// it, Basic (RFC 7617) or Digest (RFC 7616, with RFC 2069's form when the camera offers no qop).
// The challenge parser is pure (tested and fuzzed apart); the digests are OpenSSL's EVP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class AuthScheme { kBasic, kDigest };
enum class DigestAlgorithm { kMd5, kSha256, kSha512_256 };

struct AuthChallenge {
  AuthScheme scheme = AuthScheme::kBasic;
  std::string realm, nonce, opaque;
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  bool session = false;   // "-sess" algorithm
  bool qop_auth = false;  // qop offered and "auth" among its values
  bool stale = false;
};

// Every challenge of every WWW-Authenticate header in the reply header text; schemes and algorithms
// we cannot answer (Bearer, Digest with qop=auth-int only, unknown algorithms) are left out.
std::vector<AuthChallenge> ParseChallenges(const char* reply_header, size_t n);

// The strongest challenge: Digest SHA-512-256, SHA-256, then MD5; Basic only when nothing else is
// offered. Null when the list is empty.
const AuthChallenge* StrongestChallenge(const std::vector<AuthChallenge>& challenges);

// Answers one challenge for a sequence of requests: the nonce count rises with every answer.
class HttpAuthenticator {
 public:
  void Reset() { active_ = false; }
  void Set(const AuthChallenge& challenge, const std::string& user, const std::string& password);
  bool active() const { return active_; }
  const AuthChallenge& challenge() const { return challenge_; }
  // "Authorization: ...\r\n" for a request of `method` to `uri`, or "" when no challenge is set.
  std::string Header(const char* method, const std::string& uri);
  // For tests: a fixed client nonce instead of a random one.
  void set_cnonce(const std::string& cnonce) { fixed_cnonce_ = cnonce; }

 private:
  bool active_ = false;
  AuthChallenge challenge_;
  std::string user_, password_;
  uint32_t nonce_count_ = 0;
  std::string fixed_cnonce_;
};

// Lower-case hexadecimal digest of text with the algorithm, "" when the digest is not available.
std::string DigestHex(DigestAlgorithm algorithm, const std::string& text);
