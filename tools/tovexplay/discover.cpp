/*
 * Finds ONVIF devices by sending one WS-Discovery probe over UDP and printing a line for each
 * distinct answer until a deadline. RunDiscovery creates a fresh message id, puts it in the probe
 * and passes each datagram to DescribeProbeMatches, which accepts only replies that relate to that
 * id. The XML helpers match elements by namespace and local name, since devices choose their own
 * prefixes. Text from a device goes through Printable as the last step before it joins a line.
 */
#include "tools/tovexplay/discover.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string_view>

#include <pugixml.hpp>

#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/output.h"

namespace tovexplay {

namespace {

constexpr char kSoap[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kDiscovery[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr char kAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr int kDirectedWaitMs = 2000, kMulticastWaitMs = 3000;

// The name without its prefix: "d:ProbeMatch" gives "ProbeMatch". The view points into the
// document and must not outlive it.
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// pugixml does not resolve namespaces, so this looks for the declaration, "xmlns:d" for a name
// starting "d:" or plain "xmlns" without a prefix, on the element and then on its ancestors. The
// nearest one wins, as XML scoping requires; an undeclared prefix gives an empty view.
std::string_view NamespaceOf(pugi::xml_node n) {
  const std::string_view name = n.name();
  const size_t colon = name.find(':');
  const std::string attribute = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (; n; n = n.parent())
    if (n.type() == pugi::node_element)
      if (const pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return {};
}

// A null parent has no children and gives a null node, so calls can be nested without checking
// each level.
pugi::xml_node Child(const pugi::xml_node& parent, const char* ns, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == local && NamespaceOf(c) == ns) return c;
  return {};
}

std::string Printable(std::string_view text) {
  std::string out;
  // The bytes are read as unsigned because a signed char would make those from 0x80 negative, and
  // UTF-8 names would turn into question marks. Line breaks are replaced too, which keeps each
  // device on one line.
  for (unsigned char c : text) out += c < ' ' || c == 0x7F ? '?' : char(c);
  return out;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign: "A%20B" becomes "A B", while a "%" at the very
    // end is kept as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      if (std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &value) == 1) {
        out += char(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The value of the scope onvif://www.onvif.org/<kind>/VALUE, "" when there is none.
std::string Scope(const std::string& scopes, const std::string& kind) {
  const std::string prefix = "onvif://www.onvif.org/" + kind + "/";
  std::istringstream in(scopes);
  // Scopes are separated by white space, so decoding waits until after the split; otherwise a name
  // such as "Front%20Door" would be cut at its space. The first match wins.
  for (std::string scope; in >> scope;)
    if (scope.compare(0, prefix.size(), prefix) == 0) return PercentDecoded(scope.substr(prefix.size()));
  return {};
}

// "onvif://host:port" of "http://host:port/path".
std::string OnvifAddress(const std::string& xaddr) {
  // Any other scheme, https included, gives an empty string, and the device is then listed without
  // a play address.
  if (xaddr.compare(0, 7, "http://") != 0) return {};
  const size_t end = xaddr.find('/', 7);
  const std::string authority = xaddr.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  const std::string path = end == std::string::npos ? "" : xaddr.substr(end);
  // The usual service path is left out to keep the address short; a different path is kept because
  // it could not be guessed from the host.
  return "onvif://" + authority + (path == "/onvif/device_service" ? "" : path);
}

std::string NewMessageId() {
  unsigned char b[16] = {};
  // If the kernel gives no random bytes, the clock fills the first 8 and the rest stay zero, which
  // still tells one run's probe from another's.
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(b, &t, sizeof t);
  }
  // These bits mark a version 4 UUID of the standard variant: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char text[64];
  std::snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The id is inserted without XML escaping, so it must hold no markup characters; NewMessageId
// yields only hex digits, hyphens and the urn prefix.
std::string Probe(const std::string& message_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<e:Header><w:MessageID>" + message_id + "</w:MessageID>"
         "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
         "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
         "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";
}

}  // namespace

std::string DescribeProbeMatches(const std::string& reply, const std::string& message_id) {
  pugi::xml_document document;
  if (!document.load_buffer(reply.data(), reply.size())) return {};
  const pugi::xml_node envelope = document.document_element();
  const std::string relates = Child(Child(envelope, kSoap, "Header"), kAddressing, "RelatesTo").child_value();
  // The ids are compared exactly. A reply without RelatesTo gives an empty string here and is
  // dropped as well.
  if (relates != message_id) return {};  // another probe's answer, or none
  std::string lines;
  const pugi::xml_node matches = Child(Child(envelope, kSoap, "Body"), kDiscovery, "ProbeMatches");
  for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
    if (LocalName(m) != "ProbeMatch" || NamespaceOf(m) != kDiscovery) continue;
    std::istringstream xaddrs(Child(m, kDiscovery, "XAddrs").child_value());
    std::string xaddr;
    // XAddrs may list several addresses separated by white space; the first is used. A match
    // without one is skipped, and the others in the same reply still count.
    xaddrs >> xaddr;
    if (xaddr.empty()) continue;
    const std::string scopes = Child(m, kDiscovery, "Scopes").child_value();
    const std::string name = Scope(scopes, "name"), model = Scope(scopes, "hardware");
    const std::string play = OnvifAddress(xaddr);
    lines += Printable(xaddr) + "  name \"" + Printable(name) + "\"  model \"" + Printable(model) + "\"" +
             (play.empty() ? "" : "  play " + Printable(play)) + "\n";
  }
  return lines;
}

int RunDiscovery(const std::string& at) {
  std::string host = "239.255.255.250", port = "3702";
  if (!at.empty()) {
    // Without a colon the whole text is the host and the port stays 3702, because substr with npos
    // takes everything.
    const size_t colon = at.rfind(':');
    host = at.substr(0, colon);
    if (colon != std::string::npos) port = at.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* target = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &target); rc != 0) {
    Complain("--discover-at " + at + ": " + gai_strerror(rc));
    return kExitUsage;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const unsigned char ttl = 1;  // the local network only
  if (at.empty() && fd >= 0) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  const std::string id = NewMessageId();
  const std::string probe = Probe(id);
  // The socket is left unconnected: answers to a multicast probe come from each device's own
  // address, and a connected socket would discard them.
  const bool sent = fd >= 0 && sendto(fd, probe.data(), probe.size(), 0, target->ai_addr, target->ai_addrlen) ==
                                   ssize_t(probe.size());
  freeaddrinfo(target);
  if (!sent) {
    Complain("the discovery probe could not be sent to " + host + ":" + port + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return kExitUnreachable;
  }
  Say("probing " + host + ":" + port + " for ONVIF devices");
  // The deadline is fixed once, so a steady flow of answers cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(at.empty() ? kMulticastWaitMs : kDirectedWaitMs);
  std::set<std::string> shown;
  // Larger than any UDP payload over IPv4, so no reply is cut short.
  std::string buffer(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::istringstream lines(DescribeProbeMatches(buffer.substr(0, size_t(n)), id));
    // A device may send the same answer more than once; the set lets each line be printed the
    // first time only.
    for (std::string line; std::getline(lines, line);)
      if (shown.insert(line).second) std::printf("%s\n", line.c_str());
    // Shows devices as they answer, even when the output goes to a pipe and would otherwise be
    // buffered.
    std::fflush(stdout);
    if (!at.empty() && !shown.empty()) break;  // one address answers once
  }
  close(fd);
  if (shown.empty()) {
    Complain("no ONVIF device answered the probe to " + host + ":" + port);
    return kExitUnreachable;
  }
  return kExitOk;
}

}  // namespace tovexplay
