/*
 * Gives each camera a UDP socket that answers discovery probes. Start opens and binds the sockets
 * and registers them with the server's event loop, which calls OnProbe with the camera's index
 * when a datagram arrives; OnProbe parses it, logs it and sends a matching reply back to the
 * sender. The index doubles as the position in sockets_, so entries must be appended in camera
 * order, and a second Start needs a Stop first. The destructor runs Stop, which uses the event
 * loop, so the server must outlive this object.
 */
#include "tools/camsim/onvif_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <pugixml.hpp>

#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/server.h"

namespace camsim {

namespace {

constexpr char kDiscovery[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr char kAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Resolves the element's prefix by walking up to the nearest ancestor that declares it: for
// d:Probe it looks for xmlns:d, for plain Probe for xmlns. Senders choose their own prefixes, so
// names can only be compared this way. The view points into the parsed document and lives no
// longer than it; an undeclared prefix gives an empty view.
std::string_view NamespaceOf(pugi::xml_node n) {
  const std::string_view name = n.name();
  const size_t colon = name.find(':');
  const std::string attribute = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (; n; n = n.parent())
    if (n.type() == pugi::node_element)
      if (const pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return {};
}

// Returns the first direct child element with this local name and namespace, or a null node. A
// null parent has no children, so calls can be nested without checking each level.
pugi::xml_node Child(const pugi::xml_node& parent, const char* ns, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c) == local && NamespaceOf(c) == ns) return c;
  return {};
}

// Escapes text for element content only; quotes pass unchanged, so the result does not suit
// attribute values.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

OnvifDiscovery::~OnvifDiscovery() { Stop(); }

bool OnvifDiscovery::Start(int base_port, std::string* error) {
  for (int i = 0; i < server_.camera_count(); ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // With base 5000, camera 2 gets port 5002; base 0 lets the system choose a port for each
    // camera.
    sa.sin_port = htons(static_cast<uint16_t>(base_port == 0 ? 0 : base_port + i));
    if (fd < 0 || inet_pton(AF_INET, server_.config().bind.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error = "the discovery port of camera " + std::to_string(i) + " cannot be bound: " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    // Reads back the port actually bound, which is the only way to learn it when the base was 0.
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    server_.camera(i).discovery_port = ntohs(sa.sin_port);
    Socket s;
    s.fd = fd;
    s.token = server_.loop().Add(fd, EPOLLIN, [this, i](uint32_t) { OnProbe(i); });
    sockets_.push_back(s);
  }
  return true;
}

void OnvifDiscovery::Stop() {
  for (Socket& s : sockets_) {
    // The loop must forget the socket before it is closed, as the system may give the same
    // descriptor number to another file at once.
    server_.loop().Remove(s.token);
    close(s.fd);
  }
  sockets_.clear();
}

void OnvifDiscovery::OnProbe(int index) {
  char packet[8192];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = recvfrom(sockets_[static_cast<size_t>(index)].fd, packet, sizeof packet, 0,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n <= 0) return;
  pugi::xml_document document;
  // A datagram that does not parse, for instance one cut off at the 8192-byte buffer, leaves a
  // null envelope; both lookups below then come back empty, and it is logged with probe false and
  // gets no answer.
  const pugi::xml_node envelope =
      document.load_buffer(packet, static_cast<size_t>(n)) ? document.document_element() : pugi::xml_node();
  const char* soap = "http://www.w3.org/2003/05/soap-envelope";
  const pugi::xml_node probe = Child(Child(envelope, soap, "Body"), kDiscovery, "Probe");
  const std::string message_id = Child(Child(envelope, soap, "Header"), kAddressing, "MessageID").child_value();
  char peer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
  Log("discovery_probe", {{"cam", index}, {"peer", std::string(peer) + ":" + std::to_string(ntohs(from.sin_port))},
                          {"probe", static_cast<bool>(probe)}});
  if (!probe) return;
  const Camera& camera = server_.camera(index);
  const std::string xaddr = "http://" + server_.config().bind + ":" + std::to_string(camera.http_port) + "/onvif/device_service";
  // RelatesTo repeats the request's MessageID so the client can pair the answer with its probe;
  // that text comes from the network and is therefore escaped. The numbers added to the index have
  // 12 digits, the length of a UUID's last group: camera 3 has the endpoint address ending in
  // 200000000003, the same in every run.
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
      "<env:Header><wsa:MessageID>urn:uuid:0d5a4c00-0000-4000-8000-" + std::to_string(100000000000 + index) +
      "</wsa:MessageID><wsa:RelatesTo>" + Escape(message_id) +
      "</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
      "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></env:Header><env:Body>"
      "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:0d5a4c00-0000-4000-8000-" +
      std::to_string(200000000000 + index) +
      "</wsa:Address></wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>"
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/Profile/Streaming "
      "onvif://www.onvif.org/name/Tovex%20camsim%20" + std::to_string(index) +
      " onvif://www.onvif.org/hardware/camsim</d:Scopes><d:XAddrs>" + xaddr +
      "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>";
  sendto(sockets_[static_cast<size_t>(index)].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
         from_length);
}

}  // namespace camsim
