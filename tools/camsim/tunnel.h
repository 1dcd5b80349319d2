// RTSP over HTTP, the camera's side: the GET connection carries everything to the client (the
// HTTP reply, then RTSP replies and the interleaved stream); POST connections carry the client's
// RTSP requests, Base64-encoded, as a body that never ends. The x-sessioncookie header ties them.
// Also the plain RTSP connection, which carries both directions itself.
#pragma once

#include <memory>
#include <string>

#include "tools/camsim/base64.h"
#include "tools/camsim/connection.h"
#include "tools/camsim/rtsp_session.h"

namespace camsim {

class TunnelGetHandler final : public ConnectionHandler {
 public:
  TunnelGetHandler(Server& server, Connection& connection);
  ~TunnelGetHandler() override;
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override { connection.Close("peer closed"); }
  RtspSession* session() { return session_.get(); }

 private:
  Server& server_;
  Connection& connection_;  // not owned; owns this handler
  bool open_ = false;
  std::string cookie_;
  std::unique_ptr<RtspSession> session_;
  RtspRequestReader reader_;
};

class TunnelPostHandler final : public ConnectionHandler {
 public:
  TunnelPostHandler(Server& server, Connection& connection);
  ~TunnelPostHandler() override;
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override { connection.Close("peer closed"); }

 private:
  Server& server_;
  Connection& connection_;  // not owned; owns this handler
  bool open_ = false;
  std::string cookie_;
  Base64Decoder decoder_;
  std::string text_;  // decoded bytes not yet a whole request
  RtspRequestReader reader_;
};

class PlainRtspHandler final : public ConnectionHandler {
 public:
  PlainRtspHandler(Server& server, Connection& connection);
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override { connection.Close("peer closed"); }

 private:
  Connection& connection_;  // not owned; owns this handler
  RtspSession session_;
  RtspRequestReader reader_;
};

}  // namespace camsim
