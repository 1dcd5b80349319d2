// The alarm command of the camera's MCTP protocol, on the address port:
//
//   CMD:ALARM MCTP/1.0 CS\n  @1@<alarm>@<profile>\n  END\n
//
// answered with three lines whose second is @1@<alarm>@1 (accepted) or @1@<alarm>@0 (refused, the
// alarm-refuse fault), then the connection is closed.
#pragma once

#include <string>

#include "tools/camsim/connection.h"

namespace camsim {

class AlarmHandler final : public ConnectionHandler {
 public:
  explicit AlarmHandler(Server& server) : server_(server) {}
  void OnInput(Connection& connection, std::string& in) override;
  void OnPeerClosed(Connection& connection) override;

 private:
  void Answer(Connection& connection, const std::string& text);
  Server& server_;
  bool answered_ = false;
};

}  // namespace camsim
