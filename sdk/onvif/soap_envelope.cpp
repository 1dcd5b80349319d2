/*
 * Builds a SOAP request as one string, with a password-digest login header when a user name is
 * given. Envelope drives the rest: it settles the nonce, formats the camera's time, has both
 * hashed with the password, and splices the results and the caller's ready-made body into fixed
 * XML text. Nothing is kept between calls.
 */
#include "sdk/onvif/soap_envelope.h"

#include <sys/random.h>

#include <openssl/evp.h>

#include "sdk/net/net_util.h"

namespace onvif {

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  const int32_t n = base64_encode(bytes.data(), bytes.size(), out.data(), out.size());
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

}  // namespace

// One pass over the input, so the ampersands of the entities it writes are not escaped again.
std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  // The nonce is hashed as raw bytes, not as its Base64 text. The 20-byte SHA-1 result becomes 28
  // Base64 characters.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, nonce.data(), nonce.size()) == 1 &&
                  EVP_DigestUpdate(ctx, created.data(), created.size()) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? Base64(std::string(reinterpret_cast<const char*>(digest), length)) : std::string();
}

std::string XmlUtcTime(time_t utc) {
  tm t{};
  gmtime_r(&utc, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

std::string Envelope(const std::string& body, const std::string& user, const std::string& password,
                     time_t camera_now, const std::string& nonce) {
  std::string e =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
  if (!user.empty()) {
    std::string n = nonce;
    if (n.empty()) {
      char random[16];
      // Without all 16 random bytes there is no envelope: the caller gets an empty string.
      if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return {};
      n.assign(random, sizeof random);
    }
    // Formatted once, because the digest and the Created element must hold the same text: the
    // camera repeats the hash over what it receives.
    const std::string created = XmlUtcTime(camera_now);
    e += "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
         "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
         "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<wsse:UsernameToken><wsse:Username>" + XmlEscape(user) + "</wsse:Username>"
         "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
         "#PasswordDigest\">" + PasswordDigest(n, created, password) + "</wsse:Password>"
         "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
         "#Base64Binary\">" + Base64(n) + "</wsse:Nonce>"
         "<wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
  }
  // The body is inserted unescaped, so text values inside it must have been escaped before.
  e += "<s:Body>" + body + "</s:Body></s:Envelope>";
  return e;
}

}  // namespace onvif
