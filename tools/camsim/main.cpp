// tovex-camsim: a simulated IP camera. See --help.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/resource.h>

#include "tools/camsim/event_loop.h"
#include "tools/camsim/log.h"
#include "tools/camsim/options.h"
#include "tools/camsim/server.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
  camsim::Config config;
  int exit_code = 0;
  if (!camsim::ParseCommandLine(argc, argv, &config, &exit_code)) return exit_code;

  // Three listening sockets per camera and the clients' connections: take every descriptor the
  // system allows this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Writes to a closed socket or stdout are errors of that write, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask and the loop alone takes them.
  camsim::EventLoop::BlockStopSignals();
  av_log_set_level(AV_LOG_ERROR);

  std::string error;
  if (!config.log.empty() && !camsim::JsonLog::Get().Open(config.log, &error)) {
    std::cerr << "tovex-camsim: " << error << "\n";
    return 1;
  }
  camsim::JsonLog::Get().set_frames(config.frame_log);

  int status = 0;
  {
    camsim::Server server(config);
    if (!server.Start(&error)) {
      std::cerr << "tovex-camsim: " << error << "\n";
      camsim::Log("start_failed", {{"error", error}});
      return 1;
    }
    std::cout << server.ReadyLine() << std::endl;
    server.Run();
    server.Shutdown();
  }
  camsim::Log("stopped");
  camsim::JsonLog::Get().Close();
  return status;
}
