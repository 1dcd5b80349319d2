// The built-in camera: a tovex-camsim child process on free loopback ports, played when no address
// is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovexplay {

class EmbeddedCamera {
 public:
  // Starts tovex-camsim (found beside this program, else on PATH) with every port taken by the
  // system, and waits for its ready line. Must be called before any thread is started: the child
  // is forked. Null with *error set when the program is missing, fails or stays silent.
  // With cameras > 1 (a wall) one simulator serves that many cameras on consecutive ports, each with
  // a smaller second stream for profile 2.
  static std::unique_ptr<EmbeddedCamera> Start(std::string* error, int cameras = 1);

  // Stops the simulator: SIGTERM, then SIGKILL when it has not ended after 3 s.
  ~EmbeddedCamera();
  EmbeddedCamera(const EmbeddedCamera&) = delete;
  EmbeddedCamera& operator=(const EmbeddedCamera&) = delete;

  // "127.0.0.1:P" with P the alarm command port, as KVNET_HOST_PARAM's server_address wants it.
  const std::string& address() const { return address_; }
  uint16_t http_port() const { return http_port_; }
  // Every camera's address and HTTP port, the first one's above.
  struct Camera {
    std::string address;
    uint16_t http_port = 0;
  };
  const std::vector<Camera>& cameras() const { return cameras_; }
  const std::string& program() const { return program_; }
  pid_t pid() const { return pid_; }

 private:
  EmbeddedCamera() = default;
  pid_t pid_ = -1;
  std::string address_;
  uint16_t http_port_ = 0;
  std::string program_;
  std::vector<Camera> cameras_;
};

}  // namespace tovexplay
