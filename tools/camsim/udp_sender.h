// One track's RTP over UDP (RFC 3550 over RFC 768, as RFC 2326 section 12.39 sets it up): an even
// and odd port pair bound on the camera's address, RTP sent to the client's even port and RTCP to
// its odd one, and the network faults of --udp-loss, --udp-reorder and --udp-duplicate.
//
// Faults come from a generator seeded with --udp-seed, so a run is repeatable: each packet is lost
// (not sent) with the loss share; otherwise held back with the reorder share and sent after 1..8
// later packets; otherwise sent, and again with the duplicate share. Each packet so treated is
// logged ("udp_fault" with its sequence number and what was done). Held packets go out at Stop.
//
// Loop thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace camsim {

struct UdpFaults {
  double loss = 0, reorder = 0, duplicate = 0;  // percent
  uint32_t seed = 1;
};

class UdpSender {
 public:
  UdpSender() = default;
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Binds the port pair on `bind` and aims at client_ip:client_rtp (RTCP: client_rtp + 1).
  bool Open(const std::string& bind, const std::string& client_ip, uint16_t client_rtp, const UdpFaults& faults,
            std::string* error);
  bool open() const { return rtp_fd_ >= 0; }
  uint16_t server_port() const { return server_port_; }
  // Log fields: the camera and connection the track belongs to.
  void set_log(int cam, uint64_t conn, int track) {
    cam_ = cam;
    conn_ = conn;
    track_ = track;
  }

  void SendRtp(std::string_view packet);
  void SendRtcp(std::string_view packet);
  // Sends the held packets and closes the sockets.
  void Stop();

 private:
  struct Held {
    std::string packet;
    int after = 0;  // packets still to go out before it
  };
  void Emit(std::string_view packet);
  void Fault(std::string_view packet, const char* what, int by = 0);

  int rtp_fd_ = -1, rtcp_fd_ = -1;
  uint16_t server_port_ = 0;
  sockaddr_in rtp_to_{}, rtcp_to_{};
  UdpFaults faults_;
  std::mt19937 random_;
  std::vector<Held> held_;
  int cam_ = 0, track_ = 0;
  uint64_t conn_ = 0;
};

}  // namespace camsim
