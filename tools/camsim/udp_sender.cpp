/*
 * Opens a pair of UDP sockets and sends one track's packets from them, putting the configured
 * faults on RTP but not on RTCP. Until Open succeeds both send methods return without sending.
 * SendRtp decides what happens to a packet; Emit puts it on the wire, then counts down the packets
 * waiting in held_ and sends those that have come due. Stop empties held_ and closes both sockets.
 */
#include "tools/camsim/udp_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/camsim/log.h"
#include "tools/camsim/rtp.h"

namespace camsim {

namespace {

constexpr int kPairAttempts = 32;

// Port 0 lets the kernel choose a free port, so the number is read back with getsockname. The
// caller owns the returned descriptor; on -1 no socket stays open and *bound is not written.
int BoundSocket(const in_addr& address, uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

UdpSender::~UdpSender() { Stop(); }

bool UdpSender::Open(const std::string& bind, const std::string& client_ip, uint16_t client_rtp, const UdpFaults& faults,
                     std::string* error) {
  in_addr local{}, peer{};
  if (inet_pton(AF_INET, bind.c_str(), &local) != 1 || inet_pton(AF_INET, client_ip.c_str(), &peer) != 1) {
    *error = "not IPv4 addresses";
    return false;
  }
  // RFC 3550 section 11: RTP on an even port, RTCP on the next one.
  for (int i = 0; i < kPairAttempts && rtp_fd_ < 0; ++i) {
    uint16_t even = 0, odd = 0;
    const int rtp = BoundSocket(local, 0, &even);
    if (rtp < 0) break;
    // The kernel may choose an odd port. Given 40001, the socket is closed and another tried;
    // given 40002, RTCP must get 40003 or both are given up.
    if (even % 2 != 0 || even == 65535) {
      close(rtp);
      continue;
    }
    const int rtcp = BoundSocket(local, static_cast<uint16_t>(even + 1), &odd);
    if (rtcp < 0) {
      close(rtp);
      continue;
    }
    rtp_fd_ = rtp;
    rtcp_fd_ = rtcp;
    server_port_ = even;
  }
  if (rtp_fd_ < 0) {
    *error = std::string("no even and odd port pair free: ") + std::strerror(errno);
    return false;
  }
  for (auto [to, port] : {std::pair{&rtp_to_, client_rtp}, std::pair{&rtcp_to_, static_cast<uint16_t>(client_rtp + 1)}}) {
    to->sin_family = AF_INET;
    to->sin_addr = peer;
    to->sin_port = htons(port);
  }
  faults_ = faults;
  random_.seed(faults.seed);
  return true;
}

void UdpSender::Fault(std::string_view packet, const char* what, int by) {
  nlohmann::json fields = {{"cam", cam_}, {"conn", conn_}, {"track", track_}, {"what", what}};
  // The sequence number is in bytes 2 and 3 of the RTP header; a packet too short for a header is
  // logged without it.
  if (packet.size() >= kRtpHeaderSize) fields["seq"] = ReadBe16(reinterpret_cast<const uint8_t*>(packet.data()) + 2);
  if (by > 0) fields["by"] = by;
  Log("udp_fault", std::move(fields));
}

void UdpSender::Emit(std::string_view packet) {
  // A full socket buffer loses the packet, as a network would.
  sendto(rtp_fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtp_to_), sizeof rtp_to_);
  for (size_t i = 0; i < held_.size();) {
    // The packet just sent counts once for each held one, so a packet held with 1 follows the next
    // one emitted. After an erase the next entry moves into slot i, so i stays.
    if (--held_[i].after > 0) {
      ++i;
      continue;
    }
    const std::string late = std::move(held_[i].packet);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    sendto(rtp_fd_, late.data(), late.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtp_to_), sizeof rtp_to_);
  }
}

void UdpSender::SendRtp(std::string_view packet) {
  if (rtp_fd_ < 0) return;
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  // Each share applies to what the test before it left: with loss 10 and reorder 10, about 9 in
  // 100 packets are delayed. A share of 0 draws no number from the generator.
  if (faults_.loss > 0 && percent(random_) < faults_.loss) return Fault(packet, "lost");
  if (faults_.reorder > 0 && percent(random_) < faults_.reorder) {
    const int by = std::uniform_int_distribution<int>(1, 8)(random_);
    held_.push_back({std::string(packet), by});
    return Fault(packet, "delayed", by);
  }
  Emit(packet);
  if (faults_.duplicate > 0 && percent(random_) < faults_.duplicate) {
    Fault(packet, "duplicated");
    // Sent directly, not through Emit, so that the copy does not count towards releasing held
    // packets.
    sendto(rtp_fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtp_to_), sizeof rtp_to_);
  }
}

void UdpSender::SendRtcp(std::string_view packet) {
  if (rtcp_fd_ < 0) return;
  sendto(rtcp_fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtcp_to_), sizeof rtcp_to_);
}

void UdpSender::Stop() {
  if (rtp_fd_ >= 0) {
    // What is still held goes out in the order it was held back, whatever its remaining count.
    for (const Held& h : held_) {
      sendto(rtp_fd_, h.packet.data(), h.packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&rtp_to_), sizeof rtp_to_);
    }
  }
  held_.clear();
  if (rtp_fd_ >= 0) close(rtp_fd_);
  if (rtcp_fd_ >= 0) close(rtcp_fd_);
  rtp_fd_ = rtcp_fd_ = -1;
}

}  // namespace camsim
