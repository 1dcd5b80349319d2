// The command-line options of the ONVIF services.
#pragma once

namespace CLI {
class App;
}

namespace camsim {

struct OnvifConfig;
void AddOnvifOptions(CLI::App& app, OnvifConfig& config);

}  // namespace camsim
