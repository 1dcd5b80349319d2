/*
 * Moves bytes between a non-blocking socket and a handler. Loop events enter at OnEvents: input is
 * gathered in in_ and offered to the handler, while the Send functions append to out_ and try to
 * write at once through Flush. What the kernel does not take waits for EPOLLOUT, and what is not
 * yet due waits for flush_timer_; UpdateInterest keeps the epoll events in step with that.
 * Register has to succeed before events arrive. Handlers and Flush may close the connection, so
 * code that goes on after calling them tests closed() first.
 */
#include "tools/camsim/connection.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tools/camsim/log.h"
#include "tools/camsim/server.h"

namespace camsim {

namespace {
constexpr size_t kReadSize = 65536;
constexpr size_t kMaxPendingInput = 1 << 20;  // a peer that sends this much unconsumed is cut off
constexpr int kMaxIov = 64;
}  // namespace

void ConnectionHandler::OnPeerClosed(Connection& connection) { connection.CloseAfterFlush(); }

Connection::Connection(Server& server, int fd, uint64_t id, int camera, const char* port_kind, std::string peer)
    : server_(server), loop_(server.loop()), fd_(fd), id_(id), camera_(camera), port_kind_(port_kind),
      peer_(std::move(peer)) {}

Connection::~Connection() {
  // The timer's callback holds this, so it must not outlive the object. After Close the descriptor
  // is -1 and already out of the loop.
  loop_.CancelTimer(flush_timer_);
  if (fd_ >= 0) {
    loop_.Remove(token_);
    close(fd_);
  }
}

bool Connection::Register() {
  interest_ = EPOLLIN | EPOLLRDHUP;
  token_ = loop_.Add(fd_, interest_, [this](uint32_t events) { OnEvents(events); });
  return token_ != 0;
}

void Connection::SetHandler(std::unique_ptr<ConnectionHandler> handler) {
  // The old handler may be the caller: keep it alive until the current event is over.
  if (handler_ != nullptr) {
    // The shared_ptr makes the lambda copyable, which one that captures a unique_ptr is not. Its
    // body is empty: the old handler dies with the lambda.
    loop_.Defer([old = std::shared_ptr<ConnectionHandler>(std::move(handler_))] {});
  }
  handler_ = std::move(handler);
  if (!in_.empty() && !closed()) handler_->OnInput(*this, in_);
}

void Connection::OnEvents(uint32_t events) {
  if (closed()) return;
  // Hang-ups and errors go through the read as well, since recv reports them as 0 or as an errno.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ReadInput();
  if (!closed() && (events & EPOLLOUT)) Flush();
}

void Connection::ReadInput() {
  char buffer[kReadSize];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(std::string("receive failed: ") + std::strerror(errno));
    return;
  }
  if (n == 0) {
    // Only the peer's sending side is known to be finished, so a handler may still send what is
    // queued. Without a handler, when frozen or when already closing, there is nobody to ask and
    // the connection closes.
    read_closed_ = true;
    if (handler_ != nullptr && !close_after_flush_ && !frozen_) {
      handler_->OnPeerClosed(*this);
    } else {
      Close("peer closed");
    }
    UpdateInterest();
    return;
  }
  bytes_in_ += static_cast<uint64_t>(n);
  if (close_after_flush_) return;  // input after the last reply is ignored
  in_.append(buffer, static_cast<size_t>(n));
  // A frozen camera keeps what arrives unread, but still notices the peer closing.
  if (handler_ != nullptr && !frozen_) handler_->OnInput(*this, in_);
  // Tested after the handler had its chance to consume, so the limit applies to what it left
  // behind, or to what a frozen connection has gathered.
  if (!closed() && in_.size() > kMaxPendingInput) Close("too much unconsumed input");
}

void Connection::Send(std::string bytes) {
  if (closed() || bytes.empty()) return;
  queued_bytes_ += bytes.size();
  out_.push_back(Chunk{std::move(bytes)});
  Flush();
}

void Connection::SendSegment(std::string bytes, int64_t not_before_us) {
  if (closed() || bytes.empty()) return;
  queued_bytes_ += bytes.size();
  Chunk chunk{std::move(bytes)};
  chunk.segment = true;
  chunk.not_before_us = not_before_us;
  out_.push_back(std::move(chunk));
  Flush();
}

bool Connection::SendMedia(std::string bytes, const FrameTag& tag, size_t limit) {
  if (closed()) return false;
  // The limit is compared with what waits already, without the new frame: at a limit of 1000 with
  // 1000 bytes queued, a frame of 5000 is still taken and the next one is dropped.
  if (queued_bytes_ > limit) return false;
  queued_bytes_ += bytes.size();
  Chunk chunk{std::move(bytes)};
  chunk.tagged = true;
  chunk.tag = tag;
  out_.push_back(std::move(chunk));
  Flush();
  return true;
}

int64_t Connection::last_send_due_us() const {
  int64_t due = NowUs();
  // Looks at the whole queue, as due times need not rise along it; chunks from Send have 0 and do
  // not count.
  for (const Chunk& c : out_) due = std::max(due, c.not_before_us);
  return due;
}

void Connection::SetFrozen(bool frozen) {
  frozen_ = frozen;
  if (!frozen_) {
    Flush();
    // Hands over what arrived during the freeze; no new event would come for bytes already read
    // into in_. Flush may have closed the connection, hence the test.
    if (!closed() && handler_ != nullptr && !in_.empty()) handler_->OnInput(*this, in_);
  }
  UpdateInterest();
}

void Connection::CloseAfterFlush() {
  if (closed()) return;
  close_after_flush_ = true;
  if (out_.empty()) Close("closed after reply");
}

void Connection::Close(const std::string& reason) {
  if (closed()) return;
  loop_.CancelTimer(flush_timer_);
  // Out of the loop before the descriptor is closed, because the system may give the same number
  // to the next socket. Setting fd_ to -1 then makes any further Close return at once.
  loop_.Remove(token_);
  close(fd_);
  fd_ = -1;
  Log("connection_closed", {{"cam", camera_},
                            {"conn", id_},
                            {"reason", reason},
                            {"bytes_in", bytes_in_},
                            {"bytes_out", bytes_out_},
                            {"unsent", queued_bytes_}});
  server_.DestroyConnection(id_);
}

void Connection::Consumed(size_t n) {
  bytes_out_ += n;
  queued_bytes_ -= n;
  // Sent bytes may end inside a chunk: with chunks of 100 and 50 bytes and n = 120, the first is
  // removed and the second stays with offset 20. n must not exceed what is queued.
  while (n > 0) {
    Chunk& front = out_.front();
    const size_t left = front.data.size() - front.offset;
    if (n < left) {
      front.offset += n;
      return;
    }
    n -= left;
    if (front.tagged && JsonLog::Get().frames_enabled()) {
      Log("frame_sent", {{"cam", camera_},
                         {"conn", id_},
                         {"stream", front.tag.stream},
                         {"index", front.tag.index},
                         {"channel", front.tag.channel},
                         {"key", front.tag.key},
                         {"capture_us", front.tag.capture_us}});
    }
    out_.pop_front();
  }
}

void Connection::Flush() {
  if (closed() || frozen_) return;
  const int64_t now = NowUs();
  while (!out_.empty()) {
    Chunk& front = out_.front();
    if (front.not_before_us > now) {
      // One timer at most is pending; its callback clears the id before calling Flush, or no later
      // timer could be set.
      if (flush_timer_.second == 0) {
        flush_timer_ = loop_.AddTimer(front.not_before_us, [this] {
          flush_timer_ = {0, 0};
          Flush();
        });
      }
      break;
    }
    iovec iov[kMaxIov];
    int count = 0;
    size_t want = 0;
    if (front.segment) {
      iov[count++] = iovec{front.data.data() + front.offset, front.data.size() - front.offset};
      want = iov[0].iov_len;
    } else {
      for (const Chunk& c : out_) {
        // Gathers ordinary chunks up to the next segment, which must not share their send call.
        if (count == kMaxIov || c.segment) break;
        iov[count++] = iovec{const_cast<char*>(c.data.data()) + c.offset, c.data.size() - c.offset};
        want += c.data.size() - c.offset;
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process by default.
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      Close(std::string("send failed: ") + std::strerror(errno));
      return;
    }
    // Copied now because Consumed may remove the chunk that front refers to.
    const bool segment = front.segment;
    Consumed(static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) break;  // the kernel's buffer is full
    if (segment) {
      // A segment leaves alone: what follows waits for the next turn of the loop at the earliest.
      if (!out_.empty() && flush_timer_.second == 0) {
        // At least 1000 us later, even if the next chunk is due already: sent at 10000, a chunk
        // with time 0 goes at 11000, one due at 60000 at 60000.
        flush_timer_ = loop_.AddTimer(std::max(now + 1000, out_.front().not_before_us), [this] {
          flush_timer_ = {0, 0};
          Flush();
        });
      }
      break;
    }
  }
  UpdateInterest();
  if (out_.empty() && close_after_flush_) Close("closed after reply");
}

void Connection::UpdateInterest() {
  if (closed()) return;
  // While a timer is pending EPOLLOUT is not asked for, since a writable socket would wake the
  // loop again and again with nothing allowed to leave. Likewise, reading is no longer asked for
  // after the peer's end, which would stay readable for good.
  const bool waiting_for_time = !out_.empty() && flush_timer_.second != 0;
  const bool want_write = !out_.empty() && !frozen_ && !waiting_for_time;
  const uint32_t interest = (read_closed_ ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP)) |
                            (want_write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (interest == interest_) return;
  interest_ = interest;
  loop_.Modify(token_, interest);
}

}  // namespace camsim
