#include "sdk/stream/udp_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/stream/interleaved.h"

namespace {

// Longer datagrams are dropped: no unit the connection loop takes is (kReceiveBufferSize), and an
// RTP packet that fits no network's MTU is not sent over UDP.
constexpr int32_t kMaxDatagram = 4096;
constexpr int32_t kDatagramsPerWake = 32;  // then the other sockets get their turn
constexpr int32_t kBindAttempts = 32;
constexpr int32_t kReceiveBuffer = 2 << 20;  // a key frame's burst at 1080p, so that the kernel keeps it
constexpr uint32_t kLogIntervalMs = 1000;

uint16_t PortOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}
void SetPort(sockaddr_storage* a, uint16_t port) {
  if (a->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(a)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(a)->sin_port = htons(port);
}
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                  sizeof(in6_addr)) == 0;
  return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
}

// "name=value" of a Transport field (RFC 2326 section 12.39), up to the next ';' or ','.
std::string TransportParam(const std::string& transport, const char* name) {
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; (at = transport.find(key, at)) != std::string::npos; at += key.size()) {
    if (at > 0 && transport[at - 1] != ';' && transport[at - 1] != ' ') continue;
    const size_t begin = at + key.size();
    const size_t end = transport.find_first_of(";,", begin);
    return transport.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

int32_t OpenUdp(int family, uint16_t port, const sockaddr_storage& local, socklen_t length, uint16_t* bound) {
  const int32_t fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a = local;
  SetPort(&a, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *bound = PortOf(a);
  const int size = kReceiveBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

}  // namespace

UdpMediaReceiver::UdpMediaReceiver(ClientRecord* client, int32_t stall_ms)
    : client_(client), stall_ms_(stall_ms), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), datagram_(size_t(kMaxDatagram) * kDatagramsPerWake) {
  // Video: reorder buffer, then the gate (the packets it drops still count for the RTCP
  // statistics); audio: the reorder buffer alone.
  pass_ = [this](const uint8_t* p, int32_t n) { Queue(0, p, n); };
  drop_ = [this](const uint8_t* p, int32_t n) {
    if (media_) media_->CountReceived(0, p, n, GetTickCount());
  };
  video_out_.on_packet = [this](const uint8_t* p, int32_t n) { gate_.OnPacket(p, n, pass_, drop_); };
  video_out_.on_gap = [this](uint32_t) { gate_.OnGap(); };
  audio_out_.on_packet = [this](const uint8_t* p, int32_t n) { Queue(2, p, n); };
}

UdpMediaReceiver::~UdpMediaReceiver() {
  CloseStreams();
  if (wake_ >= 0) ::close(wake_);
}

void UdpMediaReceiver::CloseStreams() {
  for (Stream& s : streams_) {
    for (int32_t* fd : {&s.rtp, &s.rtcp}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    s.peer_length = 0;
    s.peer_rtp = s.peer_rtcp = 0;
  }
  queue_.clear();
}

void UdpMediaReceiver::Wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void UdpMediaReceiver::Rearm() {
  uint64_t v;
  if (wake_ >= 0) (void)!::read(wake_, &v, sizeof v);
}

bool UdpMediaReceiver::Bind(int32_t stream, int32_t rtsp_socket, uint16_t* rtp_port) {
  Stream& s = streams_[stream];
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(rtsp_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    char text[128];
    LogClient(LogLevel::kError, client_, "SETUP", "no local address for the UDP ports: %s", ErrnoText(errno, text, sizeof text));
    return false;
  }
  // An ephemeral port from the system; kept when it is even and the odd one above it is free.
  for (int32_t attempt = 0; attempt < kBindAttempts; ++attempt) {
    uint16_t port = 0, rtcp_port = 0;
    const int32_t rtp = OpenUdp(local.ss_family, 0, local, length, &port);
    if (rtp < 0) break;
    if (port % 2 != 0 || port == 65535) {
      ::close(rtp);
      continue;
    }
    const int32_t rtcp = OpenUdp(local.ss_family, uint16_t(port + 1), local, length, &rtcp_port);
    if (rtcp < 0) {
      ::close(rtp);
      continue;
    }
    if (s.rtp >= 0) ::close(s.rtp);
    if (s.rtcp >= 0) ::close(s.rtcp);
    s.rtp = rtp;
    s.rtcp = rtcp;
    s.local_rtp = port;
    *rtp_port = port;
    return true;
  }
  char text[128];
  LogClient(LogLevel::kError, client_, "SETUP", "no pair of UDP ports could be bound: %s", ErrnoText(errno, text, sizeof text));
  return false;
}

void UdpMediaReceiver::SetPeer(int32_t stream, int32_t rtsp_socket, const std::string& transport) {
  Stream& s = streams_[stream];
  s.peer_length = sizeof s.peer;
  if (getpeername(rtsp_socket, reinterpret_cast<sockaddr*>(&s.peer), &s.peer_length) != 0) s.peer_length = 0;
  // source= names the sender when it is not the RTSP server; only a numeric address is taken (no
  // name is looked up for it).
  const std::string source = TransportParam(transport, "source");
  if (!source.empty()) {
    sockaddr_storage a{};
    if (inet_pton(AF_INET, source.c_str(), &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) {
      a.ss_family = AF_INET;
      s.peer = a;
      s.peer_length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, source.c_str(), &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) {
      a.ss_family = AF_INET6;
      s.peer = a;
      s.peer_length = sizeof(sockaddr_in6);
    }
  }
  const std::string ports = TransportParam(transport, "server_port");
  s.peer_rtp = s.peer_rtcp = 0;
  if (!ports.empty()) {
    char* end = nullptr;
    const long rtp = strtol(ports.c_str(), &end, 10);
    if (rtp > 0 && rtp < 65536) {
      s.peer_rtp = uint16_t(rtp);
      const long rtcp = *end == '-' ? strtol(end + 1, nullptr, 10) : rtp + 1;
      s.peer_rtcp = rtcp > 0 && rtcp < 65536 ? uint16_t(rtcp) : 0;
    }
  }
  char host[INET6_ADDRSTRLEN] = "?";
  inet_ntop(s.peer.ss_family, s.peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(s.peer).sin6_addr)
                                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(s.peer).sin_addr),
            host, sizeof host);
  if (s.peer_rtp != 0)
    LogClient(LogLevel::kInfo, client_, "SETUP", "RTP over UDP for the %s: ports %u-%u here, from %s ports %u-%u",
              stream == 0 ? "video" : "audio", unsigned(s.local_rtp), unsigned(s.local_rtp + 1), host,
              unsigned(s.peer_rtp), unsigned(s.peer_rtcp));
  else
    LogClient(LogLevel::kInfo, client_, "SETUP", "RTP over UDP for the %s: ports %u-%u here, from %s (any port: the "
              "camera gave none)", stream == 0 ? "video" : "audio", unsigned(s.local_rtp), unsigned(s.local_rtp + 1), host);
}

void UdpMediaReceiver::Start(VideoCodec codec, int32_t rtsp_socket, RtpMediaAdapter* media, uint32_t now) {
  rtsp_socket_ = rtsp_socket;
  media_ = media;
  gate_.Start(codec);
  for (Stream& s : streams_) s.reorder.Reset();
  queue_.clear();
  last_packet_ = log_tick_ = now;
  failure_ = Failure::kNone;
  failure_errno_ = 0;
}

void UdpMediaReceiver::NoteOversized() {
  if (oversized_++ == 0)
    LogClient(LogLevel::kWarning, client_, "udp", "a datagram longer than %d bytes was dropped (and any later ones)",
              int(kReceiveBufferSize));
}

void UdpMediaReceiver::Queue(int32_t channel, const uint8_t* p, int32_t n) {
  std::vector<uint8_t> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(p, p + n);
  queue_.push_back({channel, std::move(bytes)});
}

bool UdpMediaReceiver::FromCamera(const Stream& s, bool rtcp, const sockaddr_storage& from, socklen_t length) {
  if (s.peer_length == 0 || length == 0 || !SameHost(s.peer, from)) return false;
  const uint16_t want = rtcp ? s.peer_rtcp : s.peer_rtp;
  return want == 0 || PortOf(from) == want;
}

void UdpMediaReceiver::Drain(int32_t index, bool rtcp, uint32_t now) {
  Stream& s = streams_[index];
  const int32_t fd = rtcp ? s.rtcp : s.rtp;
  // What has arrived, in one call: a burst costs no system call per datagram, a lone one no second
  // call to learn that nothing more is there.
  mmsghdr messages[kDatagramsPerWake];
  iovec pieces[kDatagramsPerWake];
  sockaddr_storage from[kDatagramsPerWake];
  for (int32_t i = 0; i < kDatagramsPerWake; ++i) {
    pieces[i] = {datagram_.data() + size_t(i) * kMaxDatagram, size_t(kMaxDatagram)};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  const int got = recvmmsg(fd, messages, kDatagramsPerWake, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < got; ++i) {
    const uint8_t* p = datagram_.data() + size_t(i) * kMaxDatagram;
    const int32_t n = int32_t(messages[i].msg_len);
    if (!FromCamera(s, rtcp, from[i], messages[i].msg_hdr.msg_namelen)) {
      ++foreign_;
      continue;
    }
    // Only media keeps the stream alive: a camera whose pictures stopped may go on sending its
    // sender reports.
    if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
      NoteOversized();
    } else if (rtcp) {
      Queue(2 * index + 1, p, n);
    } else if (n >= 12) {
      last_packet_ = now;
      s.reorder.Push(p, n, now, index == 0 ? video_out_ : audio_out_);
    }
  }
}

int32_t UdpMediaReceiver::Read(uint8_t* buffer, int32_t capacity, int32_t* length) {
  for (;;) {
    if (!queue_.empty()) {
      Unit u = std::move(queue_.front());
      queue_.pop_front();
      const int32_t n = int32_t(u.bytes.size());
      const int32_t channel = u.channel;
      if (n <= capacity) memcpy(buffer, u.bytes.data(), size_t(n));
      spare_.push_back(std::move(u.bytes));
      if (n > capacity) {
        NoteOversized();
        continue;
      }
      *length = n;
      return channel;
    }
    const uint32_t now = GetTickCount();
    streams_[0].reorder.Poll(now, video_out_);
    streams_[1].reorder.Poll(now, audio_out_);
    Publish(now);
    if (!queue_.empty()) continue;

    const uint32_t quiet = now - last_packet_;
    if (quiet >= uint32_t(stall_ms_)) {
      failure_ = Failure::kStalled;
      return kReadFailed;
    }
    int32_t timeout = int32_t(uint32_t(stall_ms_) - quiet);
    for (const Stream& s : streams_) {
      const int32_t due = s.reorder.MsUntilDue(now);
      if (due >= 0 && due < timeout) timeout = due;
    }
    pollfd fds[2 + 2 * kStreams];
    int32_t nfds = 0;
    fds[nfds++] = {wake_, POLLIN, 0};
    fds[nfds++] = {rtsp_socket_, POLLIN, 0};
    for (const Stream& s : streams_)
      if (s.rtp >= 0) {
        fds[nfds++] = {s.rtp, POLLIN, 0};
        fds[nfds++] = {s.rtcp, POLLIN, 0};
      }
    const int r = poll(fds, nfds_t(nfds), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      failure_ = Failure::kReceive;
      failure_errno_ = errno;
      return kReadFailed;
    }
    if (fds[0].revents != 0) {
      failure_ = Failure::kStopped;
      return kReadFailed;
    }
    if (fds[1].revents != 0) {
      // Keep-alive replies (read and dropped), or the camera's close.
      char text[2048];
      const ssize_t n = recv(rtsp_socket_, text, sizeof text, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        failure_ = n == 0 ? Failure::kClosed : Failure::kReceive;
        failure_errno_ = n == 0 ? 0 : errno;
        return kReadFailed;
      }
    }
    const uint32_t arrived = GetTickCount();
    int32_t at = 2;
    for (int32_t i = 0; i < kStreams; ++i) {
      if (streams_[i].rtp < 0) continue;
      if (fds[at].revents != 0) Drain(i, false, arrived);
      if (fds[at + 1].revents != 0) Drain(i, true, arrived);
      at += 2;
    }
  }
}

void UdpMediaReceiver::Publish(uint32_t now) {
  uint32_t received = 0, lost = 0, late = 0, too_late = 0, duplicates = 0;
  for (const Stream& s : streams_) {
    const auto& c = s.reorder.counts();
    received += c.received;
    lost += c.lost;
    late += c.reordered;
    too_late += c.too_late;
    duplicates += c.duplicates;
  }
  const uint32_t dropped = gate_.counts().pictures_dropped;
  ReceiveLossCounters& out = client_->receive_loss;
  out.received = received;
  out.lost = lost;
  out.late = late;
  out.too_late = too_late;
  out.duplicates = duplicates;
  out.foreign = foreign_;
  out.pictures_dropped = dropped;
  if (now - log_tick_ < kLogIntervalMs) return;
  log_tick_ = now;
  if (lost == logged_lost_ && late == logged_late_ && too_late == logged_too_late_ && duplicates == logged_duplicates_ &&
      foreign_ == logged_foreign_ && dropped == logged_dropped_)
    return;
  LogClient(LogLevel::kInfo, client_, "udp",
            "since the last report: %u packets lost, %u late and put in place, %u too late, %u duplicates, %u from "
            "other senders dropped; %u pictures left out until a whole key frame or image",
            unsigned(lost - logged_lost_), unsigned(late - logged_late_), unsigned(too_late - logged_too_late_),
            unsigned(duplicates - logged_duplicates_), unsigned(foreign_ - logged_foreign_),
            unsigned(dropped - logged_dropped_));
  logged_lost_ = lost;
  logged_late_ = late;
  logged_too_late_ = too_late;
  logged_duplicates_ = duplicates;
  logged_foreign_ = foreign_;
  logged_dropped_ = dropped;
}

void UdpMediaReceiver::LogLoss() const {
  static constexpr char kStep[] = "stream";
  char text[128];
  switch (failure_) {
    case Failure::kStalled:
      LogClient(LogLevel::kWarning, client_, kStep,
                "lost: no RTP over UDP arrived for %d ms (the camera stalled); reconnecting", int(stall_ms_));
      break;
    case Failure::kClosed:
      LogClient(LogLevel::kWarning, client_, kStep, "lost: the camera closed the RTSP connection; reconnecting");
      break;
    case Failure::kReceive:
      LogClient(LogLevel::kWarning, client_, kStep, "lost: receive: %s; reconnecting",
                ErrnoText(failure_errno_, text, sizeof text));
      break;
    default:
      break;  // a stop: nothing was lost
  }
}

void UdpMediaReceiver::SendRtcp(int32_t channel, const uint8_t* data, int32_t n) {
  const int32_t index = channel / 2;
  if (index < 0 || index >= kStreams) return;
  Stream& s = streams_[index];
  if (s.rtcp < 0 || s.peer_length == 0 || s.peer_rtcp == 0) return;
  sockaddr_storage to = s.peer;
  SetPort(&to, s.peer_rtcp);
  sendto(s.rtcp, data, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), s.peer_length);
}
