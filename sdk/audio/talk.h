// Talk-back: the operator's voice from the microphone (or, started from the host, the samples the
// host queues in the client's TalkSamples) to the camera's loudspeaker.
//
// CTalk2VS's thread opens its own TCP connection to the camera (host_name, address_port), asks for the
// talk service with one HTTP request and, once the camera answers "HTTP/1.0 200 OK", runs a CSendThread
// that captures 20 ms blocks (CWaveIn), encodes each as a G.711 mu-law voice frame and sends it with an
// 8-byte prefix. A failed attempt (camera unreachable, talk refused, microphone unavailable) is retried
// after the retry wait (10 s); a failed send makes the object reconnect at once. It keeps going until
// Stop.
//
// Voice packet, little-endian: u32 whose bits 0-9 hold n, the frame's length, and bits 10-31 are 0;
// u32 0; the n bytes of the voice frame (4-byte header and payload).
//
// The connection's socket is shared: the send thread sends on it, the talk thread opens and closes it,
// and Stop shuts it down to end a blocking connect, send or receive. The descriptor is closed only by
// the talk thread and only while no send thread runs, so no send can reach a reused descriptor.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/event.h"
#include "platform/thread/jthread.h"
#include "sdk/core/polled.h"
#include "sdk/core/talk_samples.h"
#include "sdk/audio/wave_in.h"
#include "sdk/net/net_util.h"

struct ClientRecord;

class CSendThread : public JThread {
 public:
  static constexpr int32_t kBlockSamples = 320;

  CSendThread(ClientRecord* client, const TcpClientSocket* socket, Event* send_failed,
              TalkSamples* host_samples = nullptr)
      : client(client), socket(socket), send_failed(send_failed), host_samples(host_samples) {}
  ~CSendThread() override { Wait(); }

  ClientRecord* const client;           // not owned
  const TcpClientSocket* const socket;  // not owned: the talk connection
  Event* const send_failed;             // not owned: raised when a send fails
  TalkSamples* const host_samples;      // not owned: the host's sound, or null for the microphone
  Polled<int32_t> stop;
  CWaveIn wave_in;  // opened before the thread starts, closed after it has ended

 protected:
  void* Thread() override;
};

class CTalk2VS : public JThread {
 public:
  static constexpr uint32_t kRetryWaitMs = 10000;
  static constexpr uint32_t kRetryStepMs = 100;
  static constexpr int32_t kSocketTimeoutMs = 10000;
  static constexpr int32_t kReplyBytes = 128;
  static constexpr char kRequest[] = "GET /Talking?Encode=PCMU HTTP/1.0\r\nUser-Agent: Tovex/1.0\r\n\r\n";
  static constexpr char kAccepted[] = "HTTP/1.0 200 OK";

  // from_host: the sound is the client's talk_samples (opened here, closed by Stop), not the microphone.
  explicit CTalk2VS(ClientRecord* client, uint32_t retry_wait_ms = kRetryWaitMs, bool from_host = false);
  ~CTalk2VS() override;

  // Stop flag, stop event, the socket shut down, then a wait for the thread without time limit.
  void Stop() EXCLUDES(socket_lock_);

  ClientRecord* const client;  // not owned; host_name and address_port are read

 protected:
  void* Thread() override;

 private:
  // One connection attempt: resolve, connect, send the request, take the reply. 1 when accepted.
  // The talk connection and the camera's yes; 0 with the cause in why ("" when stopping).
  int32_t ConnectAndAsk(char (&why)[256]) EXCLUDES(socket_lock_);
  // Waits the retry wait in steps, leaving at once on stop.
  void WaitRetry();
  // Stops the send thread (flag, socket shut down, wait), closes its device and deletes it.
  void EndSendThread() EXCLUDES(socket_lock_);
  void ShutdownSocket() EXCLUDES(socket_lock_);
  void CloseSocket() EXCLUDES(socket_lock_);

  const uint32_t retry_wait_ms_;
  const bool from_host_;
  JMutex socket_lock_;  // guards the descriptor against the stopper; taken with stop_ for the same reason
  TcpClientSocket socket_;  // written by the talk thread only, under socket_lock_
  Polled<int32_t> stop_;    // written under socket_lock_
  std::unique_ptr<CSendThread> send_thread_;  // talk thread only
  Event stop_event_{/*manual_reset=*/true, /*initially_signalled=*/false};
  Event send_failed_{/*manual_reset=*/true, /*initially_signalled=*/false};
};
