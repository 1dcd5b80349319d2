// The camera's control pages under /goform/: ptz.cgi, image.cgi (get, set) and mdregion.cgi (get,
// set). A get is answered with one element per value (<Brightness>128[0,255]</Brightness>,
// <Region2>(10,20)(200,150)</Region2>, <Sensitive>50</Sensitive>); an accepted set with "OK!"; a
// set the camera cannot take with status 400 and "ERROR". Settings are kept between calls; the
// connection is closed after the reply (HTTP/1.1 without keep-alive, as the client expects).
#pragma once

#include <string>

#include "tools/camsim/connection.h"

namespace camsim {

class CgiHandler final : public ConnectionHandler {
 public:
  explicit CgiHandler(Server& server) : server_(server) {}
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override { connection.Close("peer closed"); }

 private:
  Server& server_;
  bool answered_ = false;
};

}  // namespace camsim
