/*
 * Issues login challenges and judges the answers to them. Challenge stores a fresh nonce in
 * nonces_ for the Digest modes; Check picks the scheme from the Authorization header and hands the
 * rest to CheckBasic or CheckDigest. CheckDigest looks the nonce up in that same list, recomputes
 * the response with DigestResponse and raises the stored count, so a Digest answer depends on an
 * earlier Challenge from the same object. Refusals come back as a verdict with a reason that holds
 * no password.
 */
#include "tools/camsim/rtsp_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "tools/camsim/text.h"

namespace camsim {

namespace {

// The 17th challenge pushes out the oldest nonce, and an answer to that one is then refused as not
// issued.
constexpr size_t kMaxNonces = 16;

// Lower case matters here: the inner hashes are fed as hex text into the outer one, so another
// case would change the response.
std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Hash(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out, &size, md, nullptr) != 1) return {};
  return Hex(out, size);
}

const EVP_MD* DigestOf(std::string_view algorithm) {
  if (EqualsNoCase(algorithm, "MD5")) return EVP_md5();
  if (EqualsNoCase(algorithm, "SHA-256")) return EVP_sha256();
  return nullptr;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The length test must come first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomHex(size_t bytes) {
  unsigned char data[32] = {};
  if (bytes > sizeof data || RAND_bytes(data, static_cast<int>(bytes)) != 1) return {};
  return Hex(data, bytes);
}

}  // namespace

// The match is exact, including case, and *mode is left alone when nothing matches.
bool ParseAuthMode(std::string_view text, AuthMode* mode) {
  static const std::pair<const char*, AuthMode> kModes[] = {{"none", AuthMode::kNone},
                                                           {"basic", AuthMode::kBasic},
                                                           {"digest-md5", AuthMode::kDigestMd5},
                                                           {"digest-sha256", AuthMode::kDigestSha256},
                                                           {"digest-both", AuthMode::kDigestBoth}};
  for (const auto& [name, value] : kModes) {
    if (text == name) {
      *mode = value;
      return true;
    }
  }
  return false;
}

std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce) {
  const EVP_MD* md = DigestOf(algorithm);
  if (md == nullptr) return {};
  // The outer hash covers ha1, nonce, nc, cnonce, the word auth and ha2, joined by colons. The
  // nonce count has to be the text the client sent: 00000001 and 1 are the same number but hash
  // differently.
  const std::string ha1 = Hash(md, std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  const std::string ha2 = Hash(md, std::string(method) + ":" + std::string(uri));
  return Hash(md, ha1 + ":" + std::string(nonce) + ":" + std::string(nc) + ":" + std::string(cnonce) + ":auth:" + ha2);
}

std::map<std::string, std::string> ParseAuthParams(std::string_view text) {
  // name=token or name="quoted string" (with \-escapes), separated by commas (RFC 7235 section 2.1).
  std::map<std::string, std::string> params;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
    size_t eq = text.find('=', i);
    // Trailing text without a '=' is dropped, and the parameters read so far are kept.
    if (eq == std::string_view::npos) break;
    std::string name(Trim(text.substr(i, eq - i)));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    i = eq + 1;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Skipping the backslash takes the next character literally, so an escaped quote does not
        // end the value.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      // If the closing quote is missing, this steps one past the end and the outer loop stops.
      ++i;  // the closing quote
    } else {
      size_t end = text.find(',', i);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(Trim(text.substr(i, end - i)));
      i = end;
    }
    // emplace keeps the first value when a name is repeated.
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

RtspAuth::RtspAuth(AuthMode mode, std::string user, std::string password)
    : mode_(mode), user_(std::move(user)), password_(std::move(password)) {}

std::string RtspAuth::Challenge(bool stale) {
  if (mode_ == AuthMode::kBasic) return "WWW-Authenticate: Basic realm=\"" + realm_ + "\"\r\n";
  // In digest-both mode the two lines share this one nonce, so the client may answer it with
  // either algorithm.
  const std::string nonce = RandomHex(16);
  nonces_.push_back({nonce, 0});
  if (nonces_.size() > kMaxNonces) nonces_.erase(nonces_.begin());
  auto line = [&](const char* algorithm) {
    return "WWW-Authenticate: Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" +
           nonce + "\"" + (stale ? ", stale=true" : "") + "\r\n";
  };
  // RFC 7616 section 3.7: the challenges in the order of the server's preference.
  switch (mode_) {
    case AuthMode::kDigestMd5: return line("MD5");
    case AuthMode::kDigestSha256: return line("SHA-256");
    case AuthMode::kDigestBoth: return line("SHA-256") + line("MD5");
    default: return {};
  }
}

// With no header, or a blank one, the result keeps its default verdict of kMissing, which tells a
// client that has not logged in yet from one that was refused. Scheme names are compared without
// regard to case.
RtspAuth::Result RtspAuth::Check(const std::string* authorization, std::string_view method, bool make_stale) {
  Result result;
  if (mode_ == AuthMode::kNone) {
    result.verdict = Verdict::kAccepted;
    return result;
  }
  if (authorization == nullptr || Trim(*authorization).empty()) return result;
  std::string_view text = Trim(*authorization);
  const size_t space = text.find(' ');
  const std::string_view scheme = text.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : Trim(text.substr(space + 1));
  if (EqualsNoCase(scheme, "Basic") && mode_ == AuthMode::kBasic) return CheckBasic(rest);
  if (EqualsNoCase(scheme, "Digest") && mode_ != AuthMode::kBasic) return CheckDigest(rest, method, make_stale);
  result.verdict = Verdict::kRefused;
  result.scheme = std::string(scheme);
  result.reason = "scheme not offered";
  return result;
}

RtspAuth::Result RtspAuth::CheckBasic(std::string_view credentials) {
  Result result;
  result.scheme = "Basic";
  result.verdict = Verdict::kRefused;
  // Base64 decodes to three bytes for four characters, so a buffer as long as the input is large
  // enough.
  std::string decoded(credentials.size(), '\0');
  const int n = credentials.empty() ? 0
                                    : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                                      reinterpret_cast<const unsigned char*>(credentials.data()),
                                                      static_cast<int>(credentials.size()));
  if (n < 0 || credentials.size() % 4 != 0) {
    result.reason = "credentials are not Base64";
    return result;
  }
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  size_t size = static_cast<size_t>(n);
  // For "YTo=" the decoder reports 3 bytes; the one '=' brings that down to 2, which is "a:". Left
  // in, the zero byte would become part of the password and the comparison would fail.
  for (size_t i = credentials.size(); i > 0 && credentials[i - 1] == '=' && size > 0; --i) --size;
  decoded.resize(size);
  // Splitting at the first colon lets a password contain colons, but not a user name.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    result.reason = "credentials without ':'";
    return result;
  }
  // Both comparisons run before either result is used, and the reason does not say which one
  // failed.
  const bool user_ok = SameSecret(std::string_view(decoded).substr(0, colon), user_);
  const bool password_ok = SameSecret(std::string_view(decoded).substr(colon + 1), password_);
  if (!(user_ok && password_ok)) {
    result.reason = "wrong user name or password";
    return result;
  }
  result.verdict = Verdict::kAccepted;
  return result;
}

RtspAuth::Result RtspAuth::CheckDigest(std::string_view text, std::string_view method, bool make_stale) {
  Result result;
  result.scheme = "Digest";
  result.verdict = Verdict::kRefused;
  auto params = ParseAuthParams(text);
  auto get = [&](const char* name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  std::string algorithm = get("algorithm");
  if (algorithm.empty()) algorithm = "MD5";  // RFC 7616 section 3.3: MD5 when absent
  result.algorithm = algorithm;
  // In digest-both mode neither exclusion applies, so both algorithms pass.
  const bool offered = (EqualsNoCase(algorithm, "MD5") && mode_ != AuthMode::kDigestSha256) ||
                       (EqualsNoCase(algorithm, "SHA-256") && mode_ != AuthMode::kDigestMd5);
  if (!offered) {
    result.reason = "algorithm not offered";
    return result;
  }
  if (get("qop") != "auth") {
    result.reason = "qop is not auth";
    return result;
  }
  const std::string nc_text = get("nc"), cnonce = get("cnonce"), nonce = get("nonce");
  // Takes exactly eight hex digits: 0000000a is 10. strtoull alone would also accept blanks, a
  // sign or a 0x prefix, hence the character check that follows.
  const auto nc = nc_text.size() == 8 ? std::optional<uint64_t>(std::strtoull(nc_text.c_str(), nullptr, 16)) : std::nullopt;
  if (!nc || nc_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || cnonce.empty()) {
    result.reason = "nonce count or cnonce missing or malformed";
    return result;
  }
  result.nc = *nc;
  // Points into nonces_, so it must not be used once the vector has been changed.
  Nonce* issued = nullptr;
  for (Nonce& n : nonces_) {
    if (n.value == nonce) issued = &n;
  }
  if (issued == nullptr) {
    result.reason = "nonce not issued";
    return result;
  }
  if (get("realm") != realm_) {
    result.reason = "wrong realm";
    return result;
  }
  const std::string expected = DigestResponse(algorithm, user_, realm_, password_, method, get("uri"), nonce, nc_text, cnonce);
  const bool user_ok = SameSecret(get("username"), user_);
  const bool response_ok = SameSecret(get("response"), expected);
  if (!(user_ok && response_ok)) {
    result.reason = "wrong user name or password";
    return result;
  }
  // The count must rise but may skip: after 3, both 2 and 3 are refused and 5 is taken. A new
  // nonce starts at 0, so its first count has to be at least 1.
  if (*nc <= issued->nc) {
    result.reason = "nonce count not above " + std::to_string(issued->nc) + " (replayed)";
    return result;
  }
  // Stored only after the response proved right, so a wrong answer cannot use up counts.
  issued->nc = *nc;
  if (make_stale) {
    // This erase invalidates issued. A later request with the same nonce is refused as not issued.
    std::erase_if(nonces_, [&](const Nonce& n) { return n.value == nonce; });
    result.verdict = Verdict::kStale;
    result.reason = "nonce made stale";
    return result;
  }
  result.verdict = Verdict::kAccepted;
  return result;
}

}  // namespace camsim
