/*
 * Runs a live connection on the receiver thread: open sockets, handshake, decoder and display
 * start, then a read loop whose packets pass through the session's on_packet into the assembler. A
 * lost stream stops the display and returns to the top of the loop, while a failed handshake is
 * retried after a wait until the attempts run out. Stop, called from another thread, shares
 * stop_requested, connected and the session with Run. Open has to succeed before the thread
 * starts, and Close may follow only once it has ended.
 */
#include "sdk/stream/rtsp_source.h"

#include <cerrno>
#include <memory>
#include <new>

#include "platform/sync/event.h"
#include "platform/tick/tick.h"
#include "sdk/core/client_record.h"
#include "sdk/core/irecord.h"
#include "sdk/core/log.h"
#include "sdk/core/notify.h"
#include "sdk/core/sdk_state.h"
#include "sdk/stream/interleaved.h"
#include "sdk/stream/rtsp_session.h"
#include "sdk/stream/stream_assembler.h"

namespace {

// What a reconnection compares with the previous connection: a change stops the recordings.
struct StreamDescription {
  uint16_t audio_codec = 0, frame_rate = 0, video_height = 0, video_width = 0, video_payload = 0;

  // Meaningful only after a handshake, which writes these fields into the client record. The bit
  // rate is left out, so a change of it alone still compares equal.
  static StreamDescription Of(const ClientRecord& c) {
    return {uint16_t(c.audio_codec), uint16_t(c.frame_rate), uint16_t(c.video_height), uint16_t(c.video_width),
            uint16_t(c.video_payload)};
  }
  bool operator==(const StreamDescription&) const = default;
};

// The native camera's tunnel session as the connection loop sees it.
class NativeTunnelSession final : public ILiveSession {
 public:
  explicit NativeTunnelSession(ClientRecord* client) : session_(client) {}
  int32_t open_sockets() override { return session_.open_sockets(); }
  int32_t handshake() override { return session_.handshake(); }
  void keep_alive() override { session_.keep_alive(); }
  int32_t teardown() override { return session_.teardown(); }
  void close_sockets() override { session_.close_sockets(); }
  int32_t receive_socket() const override { return session_.receive_socket(); }
  // The packet goes through as it came. The sink must be done with it on return, because Run reads
  // the next one into the same buffer.
  void on_packet(int32_t channel, uint8_t* packet, int32_t length, uint32_t, const PacketSink& sink) override {
    sink(channel, packet, length);
  }

 private:
  RtspTunnelSession session_;
};

}  // namespace

CAVSource_RTSP_TCP::CAVSource_RTSP_TCP(DisplayFactory make_display, SessionFactory make_session)
    : make_display_(make_display), make_session_(std::move(make_session)) {}

CAVSource_RTSP_TCP::~CAVSource_RTSP_TCP() { Close(); }

// The client must be set beforehand. A step that fails returns 0 and leaves what was made so far
// for Close to free.
int32_t CAVSource_RTSP_TCP::Open() {
  session.reset(make_session_ ? make_session_(client) : new (std::nothrow) NativeTunnelSession(client));
  if (!session) return 0;
  display = make_display_ ? make_display_(client) : nullptr;
  if (!display) return 0;
  assembler_.reset(new (std::nothrow) StreamAssembler(client, this, [this] { session->keep_alive(); }));
  if (!assembler_) return 0;
  return recorder ? recorder->AllocateRecordBuffers() : 1;
}

void CAVSource_RTSP_TCP::Close() {
  session.reset();
  if (recorder) recorder->FreeRecordBuffers();
  display.reset();
  assembler_.reset();
  frame_buffer.reset();
  frame_length = 0;
}

int32_t CAVSource_RTSP_TCP::Stop() {
  stop_requested = 1;
  if (session) {
    // The teardown goes out before the sockets close (only a playing stream has one to end). Closing
    // the sockets ends the connect, send or receive the receiver thread is blocked in, in the
    // handshake as well as in the stream, so that a stop never waits for a camera's time-out.
    if (connected == 1) session->teardown();
    session->close_sockets();
  }
  // The join comes after the sockets are closed; the other way round it would last until a blocked
  // receive timed out.
  return StopCommon();
}

// The decoder is released only after the display thread has ended, since that thread may use it
// until then.
void CAVSource_RTSP_TCP::StopDisplay() {
  display->RequestStop();  // also ends a pacing wait at once
  display->Wait();
  display->ReleaseDecoder();
}

bool CAVSource_RTSP_TCP::WaitBeforeRetry() {
  // A wait of 5 s makes 50 steps, so a stop is noticed within about 100 ms; a wait of 0 makes
  // none.
  const int32_t steps = Sdk().retry_wait_s.load() * 10;
  for (int32_t i = 0; i < steps && stop_requested == 0; ++i) Sleep(100);
  return stop_requested == 0;
}

void CAVSource_RTSP_TCP::LogLoss(const SocketReader& reader) const {
  static constexpr char kStep[] = "stream";
  // A socket time-out shows up as EAGAIN or EWOULDBLOCK. An errno of 0 on a connection that was
  // not closed leaves a header that read_interleaved rejected.
  if (reader.closed()) {
    LogClient(LogLevel::kWarning, client, kStep, "lost: the camera closed the connection; reconnecting");
  } else if (reader.failure_errno() == EAGAIN || reader.failure_errno() == EWOULDBLOCK) {
    // The native session is built without a timing of its own, so the default printed here is the
    // one in force.
    LogClient(LogLevel::kWarning, client, kStep, "lost: nothing arrived for %d ms (the camera stalled); reconnecting",
              int(RtspTunnelTiming{}.socket_timeout_ms));
  } else if (reader.failure_errno() != 0) {
    char text[128];
    LogClient(LogLevel::kWarning, client, kStep, "lost: receive: %s; reconnecting",
              ErrnoText(reader.failure_errno(), text, sizeof text));
  } else {
    LogClient(LogLevel::kWarning, client, kStep, "lost: malformed interleaved header (channel above 15 or length 0); "
              "reconnecting");
  }
}

int32_t CAVSource_RTSP_TCP::Run() {
  // Counts retries, not attempts: with 3, the first try and three more may fail (3, 2, 1, 0 left)
  // before the client is given up after 4. A value of -1 is never counted down and means no limit.
  int32_t attempts_left = Sdk().reconnect_attempts.load();
  bool retrying = false;
  bool ever_connected = false;
  int32_t failed_attempts = 0;
  StreamDescription saved;
  const std::unique_ptr<uint8_t[]> packet_buffer(new uint8_t[kLargestInterleavedPayload]);
  uint8_t* const packet = packet_buffer.get();

  for (;;) {
    // Stop sends a teardown only while this is 1, so it drops before the new sockets exist.
    connected = 0;
    if (attempts_left != -1 && retrying) --attempts_left;
    client->client_state = KVNET_LINK_CONNECTING;
    Notify(client, KVNET_EVENT_LINK, KVNET_LINK_CONNECTING);
    if (session->open_sockets() != 0) break;  // its line says why
    // A stop whose close_sockets came before these sockets were opened: its flag is seen here (both
    // take the session's lock), so no handshake starts on sockets that nothing will close.
    if (stop_requested) break;
    const int32_t handshake = session->handshake();
    if (handshake == kHandshakeRefused) {
      // A refused login is not retried: the same credentials would be refused again (its line said so).
      client->client_state = KVNET_LINK_GIVEN_UP;
      break;
    }
    if (handshake != 1) {
      ++failed_attempts;
      if (attempts_left == -1 || attempts_left > 0) {
        // A stop closes the sockets and so fails the handshake too; that is no failure worth a
        // line.
        if (stop_requested == 0)
          LogClient(LogLevel::kInfo, client, "connect", "attempt failed; retrying in %d s", int(Sdk().retry_wait_s.load()));
        if (!WaitBeforeRetry()) break;
        client->client_state = KVNET_LINK_RETRYING;
        Notify(client, KVNET_EVENT_LINK, KVNET_LINK_RETRYING);
        retrying = true;
        continue;
      }
      client->client_state = KVNET_LINK_GIVEN_UP;
      if (stop_requested == 0)
        LogClient(LogLevel::kWarning, client, "connect", "given up after %d failed attempt%s", int(failed_attempts),
                failed_attempts == 1 ? "" : "s");
      break;
    }

    if (retrying && !(StreamDescription::Of(*client) == saved)) {
      if (recorder) recorder->StopRecordingsForFormatChange();
    }
    connected = 1;
    client->client_state = KVNET_LINK_CONNECTED;
    LogClient(LogLevel::kInfo, client, "connect", "%s: %s %dx%d", ever_connected ? "reconnected" : "playing",
              client->video_payload == KVNET_VIDEO_JPEG ? "JPEG" : "H.264", int(client->video_width.load()),
              int(client->video_height.load()));
    ever_connected = true;
    failed_attempts = 0;
    Notify(client, KVNET_EVENT_LINK, KVNET_LINK_CONNECTED);
    attempts_left = -1;  // from now on a lost stream is reconnected without limit

    if (!display->SetupDecoder()) {  // its line says why
      LogClient(LogLevel::kError, client, "decoder setup", "no decoder for the stream: the client ends");
      break;
    }
    if (display->Start() != 0) {
      LogClient(LogLevel::kError, client, "decoder setup", "the display thread cannot start: the client ends");
      display->ReleaseDecoder();
      break;
    }
    // Runs for each connection, after the handshake, because it sizes the frame buffer and resets
    // the voice decoder by the codecs just written. The display thread is already running here, so
    // a failure needs the full StopDisplay, not ReleaseDecoder alone as above.
    if (!assembler_->StartConnection(GetTickCount())) {
      LogClient(LogLevel::kError, client, "stream", "out of memory for the frame assembly: the client ends");
      StopDisplay();
      break;
    }
    saved = StreamDescription::Of(*client);

    SocketReader reader(session->receive_socket());
    IMediaReceiver* const media = session->media_receiver();  // RTP over UDP, else interleaved
    uint32_t now = 0;
    // Takes now by reference: the loop sets it before on_packet, so all packets a session hands on
    // from one read carry the same tick.
    const ILiveSession::PacketSink to_assembler = [this, &now](int32_t ch, uint8_t* p, int32_t n) {
      assembler_->OnPacket(ch, p, n, now);
    };
    bool lost = false;
    while (!lost) {
      int32_t length = 0;
      const int32_t channel = media ? media->Read(packet, kLargestInterleavedPayload, &length)
                                    : read_interleaved(reader, packet, &length, kLargestInterleavedPayload);
      // Tested before the result of the read, because closing the sockets in Stop makes that read
      // fail; otherwise a stop would be logged and reported as a lost stream.
      if (stop_requested) {
        StopDisplay();
        goto end;
      }
      if (channel == kReadFailed) {
        if (media)
          media->LogLoss();
        else
          LogLoss(reader);
        client->client_state = KVNET_LINK_LOST;
        Notify(client, KVNET_EVENT_LINK, KVNET_LINK_LOST);
        StopDisplay();
        // Leaves the read loop only; the outer loop reconnects at once, as the retry wait follows
        // failed handshakes.
        lost = true;
      } else if (channel != kReadSkipped) {
        now = GetTickCount();
        session->on_packet(channel, packet, length, now, to_assembler);
      }
    }
  }
end:
  // Reached by each way out of the loop; a stop that was asked for is not reported as giving up.
  if (stop_requested == 0) Notify(client, KVNET_EVENT_LINK, KVNET_LINK_GIVEN_UP);
  return 0;
}
