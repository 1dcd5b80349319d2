// The requests: a SOAP 1.2 envelope whose header carries a WS-Security UsernameToken with its
// PasswordDigest (OASIS Username Token Profile 1.0 section 3.1):
//   Digest = Base64(SHA-1(nonce + created + password))
// with a fresh 16-byte nonce from the OS random source and `created` in the camera's time (our clock
// plus the offset GetSystemDateAndTime measured), so that a camera whose clock is off accepts it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace onvif {

// Text escaped for XML character data and attribute values.
std::string XmlEscape(const std::string& text);

// Base64(SHA-1(nonce + created + password)); "" when SHA-1 is not available.
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password);

// "2026-12-25T09:30:00Z" of a UTC time.
std::string XmlUtcTime(time_t utc);

// The whole envelope around `body` (elements that declare their own namespaces). An empty user sends
// no security header (GetSystemDateAndTime is asked before any login). nonce: 16 random bytes, or
// empty for the OS random source (tests pass their own to check the digest).
std::string Envelope(const std::string& body, const std::string& user, const std::string& password,
                     time_t camera_now, const std::string& nonce = {});

}  // namespace onvif
