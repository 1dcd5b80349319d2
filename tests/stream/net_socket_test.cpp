// TcpClientSocket, receive_exact, send_all and resolve against real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/net/net_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, which changes to the system time do not disturb.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A loopback listener on an ephemeral port.
struct Listener {
  // The port is left at 0 so that the kernel picks a free one; getsockname then reads back the
  // address that clients connect to.
  explicit Listener(int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t n = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  ~Listener() {
    for (int c : extra) close(c);
    close(fd);
  }
  // Waits at most 3 seconds and returns -1 when no client comes, so a broken connect fails the
  // test and does not hang it. The caller owns the returned descriptor.
  int Accept() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address); }

  int fd = -1;
  sockaddr_in address{};
  std::vector<int> extra;  // client sockets of the test, closed with the listener
};

// A connected pair: `client` is ours, `peer` the accepted end.
struct Connected : ::testing::Test {
  // connect can succeed before Accept is called, because the kernel completes the handshake and
  // queues the connection. One thread is therefore enough.
  void SetUp() override {
    ASSERT_EQ(client.create(2000, 2000, AF_INET), 1);
    ASSERT_EQ(client.connect(listener.addr(), sizeof listener.address), 1);
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    // A test that closes the peer itself must set it to -1, or the descriptor would be closed
    // twice and might by then belong to something else.
    if (peer >= 0) close(peer);
  }
  Listener listener;
  TcpClientSocket client;
  int peer = -1;
};

TEST(TcpClientSocket, ConnectGivesUpAfterItsTimeOutWhenTheSynIsNotAnswered) {
  // A listener with backlog 0 queues one connection; it never accepts, so further SYNs are dropped.
  Listener full(0);
  bool filled = false;
  // Fills the queue with non-blocking connects. One that finishes or becomes ready within 200 ms
  // was still answered; the first on which poll times out shows that the queue is full. The
  // sockets stay open in extra until the listener is destroyed.
  for (int i = 0; i < 16 && !filled; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    full.extra.push_back(c);
    if (connect(c, full.addr(), sizeof full.address) == 0) continue;
    pollfd p{c, POLLOUT, 0};
    filled = poll(&p, 1, 200) == 0;
  }
  ASSERT_TRUE(filled) << "the listener's backlog never filled";

  TcpClientSocket s;
  ASSERT_EQ(s.create(1000, 1000, AF_INET), 1);
  EXPECT_EQ(s.connect_timeout_ms, 3000);
  // Must be set before connect. The default of 3000 ms was checked just above, and 400 keeps the
  // test short.
  s.connect_timeout_ms = 400;
  const auto t0 = Clock::now();
  EXPECT_EQ(s.connect(full.addr(), sizeof full.address), 0);
  const int64_t elapsed = MsSince(t0);
  // 10 ms of slack allows for timer rounding.
  EXPECT_GE(elapsed, 390);
  EXPECT_LT(elapsed, 2500);  // far below the system's own connect time-out
  // A failed connect leaves the socket open and non-blocking for the caller to close.
  EXPECT_GE(s.socket, 0);
  EXPECT_EQ(s.nonblocking, 1u);
  EXPECT_TRUE(fcntl(s.socket, F_GETFL) & O_NONBLOCK);
  s.close();
  EXPECT_EQ(s.socket, -1);
}

TEST(TcpClientSocket, ConnectToAPortWithoutListenerFailsAtOnce) {
  sockaddr_in closed_port{};
  {
    Listener gone;
    // The address is copied before the listener closes at the end of this block, which leaves a
    // loopback port where nothing listens. The kernel then refuses at once and the time-out plays
    // no part.
    closed_port = gone.address;
  }
  TcpClientSocket s;
  ASSERT_EQ(s.create(1000, 1000, AF_INET), 1);
  const auto t0 = Clock::now();
  EXPECT_EQ(s.connect(reinterpret_cast<sockaddr*>(&closed_port), sizeof closed_port), 0);
  EXPECT_LT(MsSince(t0), 1000);
}

TEST(TcpClientSocket, CreateAndConnectApplyTheirOptions) {
  Listener listener;
  TcpClientSocket s;
  // The first time-out is for sending, the second for receiving; 1500 and 250 differ so that an
  // exchange of the two would be noticed.
  ASSERT_EQ(s.create(1500, 250, AF_INET), 1);
  timeval tv{};
  socklen_t n = sizeof tv;
  ASSERT_EQ(getsockopt(s.socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &n), 0);
  // The kernel keeps time-outs in scheduler ticks.
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500, 10);
  ASSERT_EQ(getsockopt(s.socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &n), 0);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 250, 10);
  EXPECT_TRUE(fcntl(s.socket, F_GETFD) & FD_CLOEXEC);

  EXPECT_EQ(s.set_no_delay(), 1);
  EXPECT_EQ(s.no_delay, 1);
  int on = 0;
  n = sizeof on;
  ASSERT_EQ(getsockopt(s.socket, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
  EXPECT_NE(on, 0);
  EXPECT_EQ(s.set_receive_buffer(), 1);
  int size = 0;
  n = sizeof size;
  ASSERT_EQ(getsockopt(s.socket, SOL_SOCKET, SO_RCVBUF, &size, &n), 0);
  // At least, not equal: Linux reports twice the size that was requested.
  EXPECT_GE(size, kSocketReceiveBufferSize);
  EXPECT_EQ(s.set_send_buffer(), 1);

  ASSERT_EQ(s.connect(listener.addr(), sizeof listener.address), 1);
  // A successful connect ends in blocking mode, with the field and the descriptor flag in
  // agreement, unlike the failed one above that stays non-blocking.
  EXPECT_EQ(s.nonblocking, 0u);
  EXPECT_FALSE(fcntl(s.socket, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(s.set_nonblocking(1), 1);
  EXPECT_TRUE(fcntl(s.socket, F_GETFL) & O_NONBLOCK);
}

// On a closed socket the setters report success but leave their fields at 0, so the return value
// alone does not prove that an option is set; only connect reports failure.
TEST(TcpClientSocket, OperationsOnAClosedSocketDoNothing) {
  TcpClientSocket s;
  s.init();
  EXPECT_EQ(s.socket, -1);
  EXPECT_EQ(s.set_no_delay(), 1);
  EXPECT_EQ(s.no_delay, 0);
  EXPECT_EQ(s.set_receive_buffer(), 1);
  EXPECT_EQ(s.set_send_buffer(), 1);
  EXPECT_EQ(s.set_nonblocking(1), 1);
  EXPECT_EQ(s.nonblocking, 0u);
  sockaddr_in a{};
  EXPECT_EQ(s.connect(reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  s.close();
  EXPECT_EQ(s.socket, -1);
}

TEST(TcpClientSocket, CreateWithAnUnknownFamilyFails) {
  TcpClientSocket s;
  EXPECT_EQ(s.create(1000, 1000, AF_UNIX), 0);
  EXPECT_EQ(s.socket, -1);
}

TEST_F(Connected, ReceiveExactCollectsSplitSends) {
  const std::string data = "0123456789abcdefghij";
  std::thread sender([&] {
    // 20 bytes leave as 7, 7 and 6, with pauses that make it likely that the receiver gets them in
    // separate reads.
    for (size_t at = 0; at < data.size(); at += 7) {
      send(peer, data.data() + at, std::min<size_t>(7, data.size() - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  char out[20];
  EXPECT_EQ(receive_exact(client.socket, out, 20), 20);
  sender.join();
  // The buffer has no terminating zero, so the length has to be given.
  EXPECT_EQ(std::string(out, 20), data);
}

TEST_F(Connected, ReceiveExactFailsWhenThePeerClosesEarly) {
  ASSERT_EQ(send(peer, "abc", 3, MSG_NOSIGNAL), 3);
  close(peer);
  peer = -1;
  char out[8];
  // A partial read is a failure: the result is -1 and not the 3 bytes that did arrive.
  EXPECT_EQ(receive_exact(client.socket, out, 8), -1);
}

TEST_F(Connected, ReceiveExactFailsAtTheReceiveTimeOut) {
  // Replaces the 2000 ms set by the fixture. The peer stays open and silent, so only the time-out
  // can end the call.
  ASSERT_TRUE(set_socket_timeouts(client.socket, 200, 200));
  char out[4];
  const auto t0 = Clock::now();
  EXPECT_EQ(receive_exact(client.socket, out, 4), -1);
  EXPECT_GE(MsSince(t0), 190);
}

TEST_F(Connected, SendToAClosedPeerFailsWithoutSigpipe) {
  close(peer);
  peer = -1;
  const char block[1024] = {};
  int32_t result = 0;
  // The first sends may still be accepted; the peer's reset then fails the next one.
  for (int i = 0; i < 200 && result != -1; ++i) {
    result = send_all(client.socket, block, sizeof block);
    if (result != -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result, -1);
}

TEST_F(Connected, SendAllDeliversEveryByte) {
  std::vector<uint8_t> data(1 << 20);
  // The pattern repeats only every 256 bytes, so lost or reordered pieces of other sizes are seen.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  std::vector<uint8_t> got(data.size());
  // The reader has to run alongside: with nobody draining the connection, send_all could block
  // once the socket buffers are full.
  std::thread reader([&] { receive_exact(peer, got.data(), int32_t(got.size())); });
  EXPECT_EQ(send_all(client.socket, data.data(), int32_t(data.size())), int32_t(data.size()));
  // Joined before the comparison, as the thread writes into got until it ends.
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(Resolve, NumericAddressGivesItsFamilyAndPort) {
  ResolvedAddress a{};
  ASSERT_TRUE(resolve("127.0.0.1", 40000, &a));
  EXPECT_EQ(a.family, AF_INET);
  ASSERT_EQ(a.length, socklen_t(sizeof(sockaddr_in)));
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);
  // Port and address are stored in network byte order, so both are converted before comparing.
  EXPECT_EQ(ntohs(in->sin_port), 40000);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(Resolve, FailureLeavesTheResolverCodeAsTheLastSocketError) {
  ResolvedAddress a{};
  // An empty label is refused by the resolver itself, without a query leaving the machine.
  EXPECT_FALSE(resolve("bad..name", 80, &a));
  EXPECT_NE(last_socket_error(), 0);
  EXPECT_FALSE(resolve(nullptr, 80, &a));
  // The code is one of the resolver's EAI values and not an errno, so callers must not interpret
  // it as a system error number.
  EXPECT_EQ(last_socket_error(), EAI_NONAME);
}

}  // namespace
