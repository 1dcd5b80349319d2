// The built-in camera: a tovex-camsim child process on free loopback ports, played when no address
// is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tovexplay {

class EmbeddedCamera {
 public:
  // Starts tovex-camsim (found beside this program, else on PATH) with every port taken by the
  // system, and waits for its ready line. Must be called before any thread is started: the child
  // is forked. Null with *error set when the program is missing, fails or stays silent.
  static std::unique_ptr<EmbeddedCamera> Start(std::string* error);

  // Stops the simulator: SIGTERM, then SIGKILL when it has not ended after 3 s.
  ~EmbeddedCamera();
  EmbeddedCamera(const EmbeddedCamera&) = delete;
  EmbeddedCamera& operator=(const EmbeddedCamera&) = delete;

  // "127.0.0.1:P" with P the alarm command port, as KVNET_HOST_PARAM's server_address wants it.
  const std::string& address() const { return address_; }
  uint16_t http_port() const { return http_port_; }
  const std::string& program() const { return program_; }
  pid_t pid() const { return pid_; }

 private:
  EmbeddedCamera() = default;
  pid_t pid_ = -1;
  std::string address_;
  uint16_t http_port_ = 0;
  std::string program_;
};

}  // namespace tovexplay
