/*
 * Reads the challenges out of a reply's header text and computes the Authorization line that
 * answers one. ParseChallenges finds the header lines and runs a ChallengeReader over each value;
 * the reader collects parameters and keeps a challenge only if Accept finds it answerable.
 * StrongestChallenge then picks by Rank, and HttpAuthenticator::Set copies the choice together
 * with the login. Each Header call after that builds a fresh answer, with a nonce count that lives
 * in the authenticator, so one object should serve all requests made under the same nonce.
 */
#include "sdk/net/http_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "sdk/net/net_util.h"

namespace {

// Tab is the one control character let through, since it is legal white space in a header value.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

bool IsTokenChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// One header value: challenges as scheme, then auth-params (name=token or name="quoted"), separated
// by commas; a token not followed by '=' begins the next challenge (RFC 7235 section 2.1).
class ChallengeReader {
 public:
  // Keeps a reference to v, so the string must outlive the reader.
  ChallengeReader(const std::string& v, std::vector<AuthChallenge>* out) : v_(v), out_(out) {}

  // For 'Digest realm="a", nonce="b", Basic realm="c"', the token "Digest" opens a challenge and
  // the two parameters fill it. "Basic" has no '=' after it, so finish() stores the Digest
  // challenge and a new one opens, which the finish() after the loop stores. An early return skips
  // finish(): the challenge being read is dropped and those already stored stay.
  void Run() {
    bool have = false;
    AuthChallenge current;
    std::string qop, algorithm;
    // Judges the challenge only once it is complete, because its parameters may come in any order,
    // then clears everything so that nothing leaks into the next one.
    auto finish = [&] {
      if (have && Accept(&current, qop, algorithm)) out_->push_back(current);
      have = false;
      current = AuthChallenge();
      qop.clear();
      algorithm.clear();
    };
    while (SkipSpaceAndCommas(), at_ < v_.size()) {
      const std::string token = Token();
      if (token.empty()) return;  // a character that belongs nowhere: the rest is not read
      const size_t after = at_;
      SkipSpace();
      // Without an open challenge a name before '=' is taken as a scheme, an unknown one; the '='
      // then ends the reading.
      if (at_ < v_.size() && v_[at_] == '=' && have) {
        ++at_;
        SkipSpace();
        std::string value;
        if (at_ < v_.size() && v_[at_] == '"') {
          if (!Quoted(&value)) return;
        } else {
          value = Token();
        }
        Param(token, value, &current, &qop, &algorithm);
        continue;
      }
      at_ = after;
      // Must come before scheme_known_ is set below, because Accept still needs the value that
      // belongs to the previous challenge.
      finish();
      have = true;
      // Any other scheme is stored as Basic for the moment; scheme_known_ makes Accept reject it.
      current.scheme = strcasecmp(token.c_str(), "Digest") == 0 ? AuthScheme::kDigest : AuthScheme::kBasic;
      scheme_known_ = strcasecmp(token.c_str(), "Digest") == 0 || strcasecmp(token.c_str(), "Basic") == 0;
      // token68 (RFC 7235) after a scheme: not used by Basic or Digest, skipped.
    }
    finish();
  }

 private:
  bool Accept(AuthChallenge* c, const std::string& qop, const std::string& algorithm) {
    if (!scheme_known_) return false;
    // The realm, nonce and opaque go back in our Authorization header: a control character in them
    // (a lone CR) would end that header early and let the camera write fields into our requests.
    if (HasControl(c->realm) || HasControl(c->nonce) || HasControl(c->opaque)) return false;
    if (c->scheme == AuthScheme::kBasic) return true;
    // The nonce is part of every Digest response, so a challenge without one cannot be answered.
    if (c->nonce.empty()) return false;
    std::string a = algorithm;
    // "MD5-sess" sets session and leaves "MD5" for the comparisons below. A bare "-sess" is not
    // cut and ends as an unknown algorithm.
    if (a.size() > 5 && strcasecmp(a.c_str() + a.size() - 5, "-sess") == 0) {
      c->session = true;
      a.resize(a.size() - 5);
    }
    // A missing algorithm parameter means MD5.
    if (a.empty() || strcasecmp(a.c_str(), "MD5") == 0)
      c->algorithm = DigestAlgorithm::kMd5;
    else if (strcasecmp(a.c_str(), "SHA-256") == 0)
      c->algorithm = DigestAlgorithm::kSha256;
    else if (strcasecmp(a.c_str(), "SHA-512-256") == 0)
      c->algorithm = DigestAlgorithm::kSha512_256;
    else
      return false;
    // An absent or empty qop leaves qop_auth false, and Header then uses the older response form
    // without count and client nonce.
    if (!qop.empty()) {
      // qop="auth,auth-int": we answer "auth"; a challenge that offers only auth-int is not answerable.
      size_t at = 0;
      // Each pass takes the text up to the next comma. The last item sets at to size + 1, which
      // ends the loop.
      while (at <= qop.size()) {
        size_t end = qop.find(',', at);
        if (end == std::string::npos) end = qop.size();
        std::string item = qop.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (strcasecmp(item.c_str(), "auth") == 0) c->qop_auth = true;
        at = end + 1;
      }
      if (!c->qop_auth) return false;
    }
    return true;
  }

  // Unknown names are ignored, and a repeated name overwrites the earlier value. qop and algorithm
  // stay plain text until Accept interprets them.
  static void Param(const std::string& name, const std::string& value, AuthChallenge* c, std::string* qop,
                    std::string* algorithm) {
    if (strcasecmp(name.c_str(), "realm") == 0) c->realm = value;
    else if (strcasecmp(name.c_str(), "nonce") == 0) c->nonce = value;
    else if (strcasecmp(name.c_str(), "opaque") == 0) c->opaque = value;
    else if (strcasecmp(name.c_str(), "qop") == 0) *qop = value;
    else if (strcasecmp(name.c_str(), "algorithm") == 0) *algorithm = value;
    else if (strcasecmp(name.c_str(), "stale") == 0) c->stale = strcasecmp(value.c_str(), "true") == 0;
  }

  void SkipSpace() {
    while (at_ < v_.size() && (v_[at_] == ' ' || v_[at_] == '\t')) ++at_;
  }
  void SkipSpaceAndCommas() {
    while (at_ < v_.size() && (v_[at_] == ' ' || v_[at_] == '\t' || v_[at_] == ',')) ++at_;
  }
  // Returns "" without moving when the current character fits no token, which Run uses as its stop
  // signal. '/' is accepted beyond the token characters, so unquoted values that contain it are
  // read whole.
  std::string Token() {
    const size_t b = at_;
    while (at_ < v_.size() && (IsTokenChar(v_[at_]) || v_[at_] == '/')) ++at_;
    return v_.substr(b, at_ - b);
  }
  // Expects at_ on the opening quote. A backslash is dropped and the character after it kept, so
  // an escaped quote does not end the string; Quote adds the escapes again on the way out.
  bool Quoted(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < v_.size()) {
      const char c = v_[at_++];
      if (c == '"') return true;
      if (c == '\\' && at_ < v_.size()) {
        out->push_back(v_[at_++]);
        continue;
      }
      out->push_back(c);
    }
    return false;  // unterminated
  }

  const std::string& v_;
  std::vector<AuthChallenge>* out_;
  size_t at_ = 0;
  bool scheme_known_ = false;
};

const EVP_MD* Md(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::kMd5: return EVP_md5();
    case DigestAlgorithm::kSha256: return EVP_sha256();
    case DigestAlgorithm::kSha512_256: return EVP_sha512_256();
  }
  return nullptr;
}

const char* AlgorithmName(const AuthChallenge& c) {
  switch (c.algorithm) {
    case DigestAlgorithm::kMd5: return c.session ? "MD5-sess" : "MD5";
    case DigestAlgorithm::kSha256: return c.session ? "SHA-256-sess" : "SHA-256";
    case DigestAlgorithm::kSha512_256: return c.session ? "SHA-512-256-sess" : "SHA-512-256";
  }
  return "MD5";
}

// A quoted-string value: '"' and '\' escaped.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  return q + "\"";
}

// Higher is stronger. The values only matter relative to each other.
int Rank(const AuthChallenge& c) {
  if (c.scheme == AuthScheme::kBasic) return 0;
  switch (c.algorithm) {
    case DigestAlgorithm::kMd5: return 1;
    case DigestAlgorithm::kSha256: return 2;
    case DigestAlgorithm::kSha512_256: return 3;
  }
  return 0;
}

}  // namespace

std::vector<AuthChallenge> ParseChallenges(const char* reply_header, size_t n) {
  std::vector<AuthChallenge> out;
  static constexpr char kName[] = "www-authenticate:";
  size_t at = 0;
  while (at < n) {
    size_t end = at;
    while (end < n && reply_header[end] != '\n') ++end;
    std::string line(reply_header + at, end - at);
    // Steps over the '\n'. A last line without one puts at past n, which ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < sizeof kName - 1 || strncasecmp(line.c_str(), kName, sizeof kName - 1) != 0) continue;
    const std::string value = line.substr(sizeof kName - 1);
    ChallengeReader(value, &out).Run();
    // Bounds how many challenges a long reply can pile up. The check runs between headers, so one
    // header's challenges are all taken.
    if (out.size() > 16) break;
  }
  return out;
}

// The strict '>' keeps the first of equally ranked challenges. The result points into the vector
// and is valid only while that is unchanged.
const AuthChallenge* StrongestChallenge(const std::vector<AuthChallenge>& challenges) {
  const AuthChallenge* best = nullptr;
  for (const auto& c : challenges)
    if (!best || Rank(c) > Rank(*best)) best = &c;
  return best;
}

std::string DigestHex(DigestAlgorithm algorithm, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md = Md(algorithm);
  if (!md || EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

void HttpAuthenticator::Set(const AuthChallenge& challenge, const std::string& user, const std::string& password) {
  challenge_ = challenge;
  user_ = user;
  password_ = password;
  // The count belongs to a nonce, so a new challenge starts over and its first answer carries
  // 00000001.
  nonce_count_ = 0;
  active_ = true;
}

std::string HttpAuthenticator::Header(const char* method, const std::string& uri) {
  // A user name or URI with a control character cannot travel in a header line; no answer then (the
  // camera's refusal ends the attempt).
  if (!active_ || HasControl(uri) || (challenge_.scheme == AuthScheme::kDigest && HasControl(user_))) return "";
  if (challenge_.scheme == AuthScheme::kBasic) {
    const std::string pair = user_ + ":" + password_;
    std::string encoded(base64_encoded_size(pair.size()), '\0');
    const int32_t n = base64_encode(pair.data(), pair.size(), encoded.data(), encoded.size());
    // Keeps just the characters that base64_encode reports, and none when it reports zero or less.
    encoded.resize(n > 0 ? size_t(n) : 0);
    return "Authorization: Basic " + encoded + "\r\n";
  }
  const DigestAlgorithm a = challenge_.algorithm;
  std::string cnonce = fixed_cnonce_;
  if (cnonce.empty()) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : random) {
      cnonce.push_back(kHex[b >> 4]);
      cnonce.push_back(kHex[b & 15]);
    }
  }
  std::string ha1 = DigestHex(a, user_ + ":" + challenge_.realm + ":" + password_);
  // A "-sess" algorithm hashes the first digest again with both nonces, so it must be recomputed
  // for each new cnonce.
  if (challenge_.session) ha1 = DigestHex(a, ha1 + ":" + challenge_.nonce + ":" + cnonce);
  const std::string ha2 = DigestHex(a, std::string(method) + ":" + uri);
  // Eight hexadecimal digits and the terminating NUL. The count rises before it is printed, and
  // the early returns above leave it unchanged.
  char nc[9];
  snprintf(nc, sizeof nc, "%08x", ++nonce_count_);
  const std::string response =
      challenge_.qop_auth ? DigestHex(a, ha1 + ":" + challenge_.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                          : DigestHex(a, ha1 + ":" + challenge_.nonce + ":" + ha2);
  std::string h = "Authorization: Digest username=" + Quote(user_) + ", realm=" + Quote(challenge_.realm) +
                  ", nonce=" + Quote(challenge_.nonce) + ", uri=" + Quote(uri) + ", response=" + Quote(response);
  // Plain MD5 is what a missing algorithm means, so it is not named.
  if (challenge_.algorithm != DigestAlgorithm::kMd5 || challenge_.session)
    h += std::string(", algorithm=") + AlgorithmName(challenge_);
  if (!challenge_.opaque.empty()) h += ", opaque=" + Quote(challenge_.opaque);
  // The camera needs the same nc and cnonce that went into the response hash to recompute it.
  if (challenge_.qop_auth) h += std::string(", qop=auth, nc=") + nc + ", cnonce=" + Quote(cnonce);
  return h + "\r\n";
}
