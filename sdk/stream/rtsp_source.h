// The live source: the receiver thread of a camera connection. It connects through the HTTP tunnel,
// retries and reconnects as the wait-time settings say, reads the interleaved stream and hands each
// packet to its StreamAssembler; it reports every link change and runs the display thread exactly
// while connected.
#pragma once

#include <functional>
#include <memory>

#include "sdk/core/display_port.h"
#include "sdk/stream/live_session.h"
#include "sdk/stream/source.h"

class SocketReader;
class StreamAssembler;

class CAVSource_RTSP_TCP final : public CAVSource {
 public:
  // Makes the camera session of the client; null chooses the native camera's tunnel.
  using SessionFactory = std::function<ILiveSession*(ClientRecord* client)>;
  // make_display: the display thread's factory (the video floor's MakeDisplay).
  explicit CAVSource_RTSP_TCP(DisplayFactory make_display, SessionFactory make_session = nullptr);
  ~CAVSource_RTSP_TCP() override;

  int32_t Open() override;
  void Close() override;
  int32_t Run() override;
  int32_t Stop() override;
  IDisplay* display_object() override { return display.get(); }

  std::unique_ptr<ILiveSession> session;
  Polled<int32_t> connected;
  std::unique_ptr<IDisplay> display;

 private:
  void StopDisplay();
  // The retry wait in 100 ms steps; false when a stop was asked for meanwhile.
  bool WaitBeforeRetry();
  // The lost stream's line: how the connection ended.
  void LogLoss(const SocketReader& reader) const;

  const DisplayFactory make_display_;
  const SessionFactory make_session_;
  std::unique_ptr<StreamAssembler> assembler_;
};
