// WS-Discovery for the ONVIF cameras (--onvif): each camera answers directed Probes (SOAP 1.2 over
// UDP) on a port of its own (--onvif-discovery-port + camera index, 0 = any free port; the ready
// line's "discovery") with a ProbeMatch that names its device service (XAddrs) and its name and
// model (Scopes). Multicast is not joined: tests probe each simulator directly on loopback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

class Server;

class OnvifDiscovery {
 public:
  explicit OnvifDiscovery(Server& server) : server_(server) {}
  ~OnvifDiscovery();
  bool Start(int base_port, std::string* error);
  void Stop();

 private:
  void OnProbe(int camera);

  Server& server_;
  struct Socket {
    int fd = -1;
    uint64_t token = 0;
  };
  std::vector<Socket> sockets_;  // by camera index
};

}  // namespace camsim
