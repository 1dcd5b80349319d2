/*
 * Carries talk sound to the camera in a cycle of connecting, sending and tearing down. The talk
 * thread gets the camera's acceptance in ConnectAndAsk, then starts a send thread on the same
 * socket and sleeps until either stop_event_ or send_failed_ is raised. A failed send wakes it to
 * rebuild the connection from the top of its loop. Teardown keeps one order: the send thread ends
 * first, then its capture device and the descriptor are closed. Stop reaches the talk thread
 * wherever it blocks, through the flag, the event and the socket shutdown.
 */
#include "sdk/audio/talk.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "vendor/voice/include/hi_voice.h"

namespace {

constexpr int32_t kPrefixBytes = 8;
constexpr int32_t kLengthMask = 0x3FF;  // the prefix's 10-bit length field

// Writes the low byte first whatever the host's byte order: 324 (0x144) becomes 44 01 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// 4 + 2 * the payload words of bytes 2-3; 0 for a negative count.
int32_t VoiceFrameBytes(const uint8_t* frame) {
  // The low byte comes first. A count of 160 words gives 4 + 2 * 160 = 324 bytes.
  const int16_t words = int16_t(frame[2] | frame[3] << 8);
  return words < 0 ? 0 : HI_VOICE_HEADER_SIZE + 2 * words;
}

}  // namespace

void* CSendThread::Thread() {
  ThreadStarted();
  // One encoder state serves all frames of a connection; the next connection has a new send thread
  // and so starts from a reset state.
  alignas(16) uint8_t state[HI_VOICE_STATE_SIZE];
  if (HI_VOICE_EncReset(state, HI_VOICE_CODEC_G711U) != HI_VOICE_OK) return nullptr;
  int16_t block[kBlockSamples];
  static_assert(kBlockSamples == TalkSamples::kBlockSamples);
  if (!host_samples) {
    wave_in.Read(block);  // the first two blocks may hold the device's start-up
    wave_in.Read(block);
  }
  uint8_t packet[kPrefixBytes + HI_VOICE_MAX_FRAME_SIZE];
  while (!stop) {
    // Both sources are given a short wait, so the loop comes back to look at stop. Blocks last 20
    // ms and the microphone wait is 10 ms, so empty rounds are normal and send nothing.
    const bool got = host_samples ? host_samples->Take(block, std::chrono::milliseconds(CWaveIn::kReadWaitMs))
                                  : wave_in.Read(block) != 0;
    if (!got) continue;
    if (HI_VOICE_EncodeFrame(state, block, packet + kPrefixBytes, kBlockSamples) != HI_VOICE_OK) continue;
    const int32_t n = VoiceFrameBytes(packet + kPrefixBytes);
    if (n > kLengthMask) continue;  // cannot be announced in the prefix
    PutLe32(packet, uint32_t(n));
    PutLe32(packet + 4, 0);
    // A packet cut short would leave the camera's reading out of step with the prefixes, so the
    // connection is given up, not continued with the next block.
    if (send_all(socket->socket, packet, kPrefixBytes + n) != kPrefixBytes + n) {
      send_failed->Set();
      return nullptr;
    }
  }
  return nullptr;
}

CTalk2VS::CTalk2VS(ClientRecord* client, uint32_t retry_wait_ms, bool from_host)
    : client(client), retry_wait_ms_(retry_wait_ms), from_host_(from_host) {
  socket_lock_.Init();
  if (from_host_) client->talk_samples.Open();
}

// Stop has waited for the talk thread, so the members reserved to that thread can be released from
// here.
CTalk2VS::~CTalk2VS() {
  Stop();
  EndSendThread();
  CloseSocket();
}

// The lock is let go before Wait because the talk thread takes it too, in CloseSocket and
// ShutdownSocket; waiting with it held would deadlock.
void CTalk2VS::Stop() {
  {
    JMutexLock g(socket_lock_);
    stop_ = 1;
    if (socket_.socket >= 0) shutdown(socket_.socket, SHUT_RDWR);
  }
  stop_event_.Set();
  Wait();
  if (from_host_) client->talk_samples.Close();
}

// Shutdown ends blocked socket calls but keeps the descriptor number taken, so a send still in
// progress cannot hit an unrelated new socket.
void CTalk2VS::ShutdownSocket() {
  JMutexLock g(socket_lock_);
  if (socket_.socket >= 0) shutdown(socket_.socket, SHUT_RDWR);
}

void CTalk2VS::CloseSocket() {
  JMutexLock g(socket_lock_);
  socket_.close();
}

void CTalk2VS::EndSendThread() {
  if (!send_thread_) return;
  send_thread_->stop = 1;
  ShutdownSocket();  // ends a send blocked on a full socket buffer
  send_thread_->Wait();
  // Only after the wait: Close drops the event that the send thread's Read uses.
  send_thread_->wave_in.Close();
  send_thread_.reset();
}

// The wait is rounded up to whole 100 ms steps: 250 ms takes three steps. The stop event stays
// raised once set, so a stop before or during a step ends it at once.
void CTalk2VS::WaitRetry() {
  for (uint32_t waited = 0; waited < retry_wait_ms_ && !stop_; waited += kRetryStepMs) {
    stop_event_.Wait(kRetryStepMs);
  }
}

int32_t CTalk2VS::ConnectAndAsk(char (&why)[256]) {
  why[0] = '\0';
  char text[128];
  ResolvedAddress address;
  if (!resolve(client->host_name, client->address_port, &address)) {
    snprintf(why, sizeof why, "resolve \"%.160s\": %s", LogHostName(client->host_name), gai_strerror(last_socket_error()));
    return 0;
  }
  {
    // Checked with the socket's creation under the stopper's lock: a stop either comes first or finds
    // the new socket to shut down.
    JMutexLock g(socket_lock_);
    // An attempt that failed after creating its socket leaves it open; it is closed here before
    // the next one.
    socket_.close();
    if (stop_) return 0;
    if (!socket_.create(kSocketTimeoutMs, kSocketTimeoutMs, address.family)) {
      snprintf(why, sizeof why, "socket: %s", ErrnoText(errno, text, sizeof text));
      return 0;
    }
  }
  socket_.set_no_delay();
  socket_.set_send_buffer();
  socket_.set_receive_buffer();
  // Connect, send and receive run without the lock, so that Stop can take it and shut the socket
  // down under them.
  if (!socket_.connect(address.get(), address.length)) {
    snprintf(why, sizeof why, "connect: %s", ErrnoText(errno, text, sizeof text));
    return 0;
  }
  const int32_t request_length = int32_t(sizeof kRequest - 1);
  if (send_all(socket_.socket, kRequest, request_length) != request_length) {
    snprintf(why, sizeof why, "send: %s", ErrnoText(errno, text, sizeof text));
    return 0;
  }
  // The extra byte keeps the terminator inside the array when all 128 bytes arrive.
  char reply[kReplyBytes + 1];
  const ssize_t n = recv(socket_.socket, reply, kReplyBytes, 0);
  if (n < 0) {
    snprintf(why, sizeof why, "receive: %s", ErrnoText(errno, text, sizeof text));
    return 0;
  }
  reply[n] = '\0';
  if (strstr(reply, kAccepted) != nullptr) return 1;
  if (n == 0) {
    snprintf(why, sizeof why, "the camera closed the connection without a reply");
  } else {
    char status[128];
    // Only the first line of the reply is quoted, cut to 127 characters and with control
    // characters replaced, so the log entry stays on one line.
    size_t k = strcspn(reply, "\r\n");
    k = k < sizeof status - 1 ? k : sizeof status - 1;
    for (size_t i = 0; i < k; ++i) status[i] = (unsigned char)reply[i] < 0x20 ? '?' : reply[i];
    status[k] = '\0';
    snprintf(why, sizeof why, "the camera refused talk: \"%s\"", status);
  }
  return 0;
}

void* CTalk2VS::Thread() {
  ThreadStarted();
  while (!stop_) {
    EndSendThread();
    CloseSocket();
    // The first failure of a run is a warning, the retries that follow it are told at info.
    int32_t failures = 0;
    char why[256];
    while (!stop_ && !ConnectAndAsk(why)) {
      if (!stop_) {
        LogClient(failures++ == 0 ? LogLevel::kWarning : LogLevel::kInfo, client, "talk", "%s; retrying in %u ms", why,
                  unsigned(retry_wait_ms_));
      }
      WaitRetry();
    }
    if (stop_) break;
    // The event is manual-reset and still raised after a failed send. Left so, the wait below
    // would return at once and drop the new connection.
    send_failed_.Reset();
    send_thread_ = std::make_unique<CSendThread>(client, &socket_, &send_failed_,
                                                 from_host_ ? &client->talk_samples : nullptr);
    const bool microphone = from_host_ || send_thread_->wave_in.Open() != 0;
    if (!microphone) {
      char cause[256];
      waveInGetErrorText(send_thread_->wave_in.last_result(), cause, sizeof cause);
      LogClient(LogLevel::kWarning, client, "talk", "the microphone cannot be opened: %s; retrying in %u ms", cause,
                unsigned(retry_wait_ms_));
    }
    if (!microphone || send_thread_->Start() != 0) {
      // No microphone: like any failed attempt, try again after the retry wait.
      send_thread_->wave_in.Close();
      send_thread_.reset();
      CloseSocket();
      WaitRetry();
      continue;
    }
    // The order matters: index 0 is the stop and leaves the loop, while a failed send goes round
    // to reconnect without the retry wait.
    Event* const events[] = {&stop_event_, &send_failed_};
    if (WaitForAny(events, 2, kInfinite) == 0) break;
  }
  EndSendThread();
  CloseSocket();
  return nullptr;
}
