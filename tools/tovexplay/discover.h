// tovexplay --discover / --discover-at HOST[:PORT]: a WS-Discovery Probe for ONVIF video devices
// (SOAP 1.2 over UDP), sent to the multicast group 239.255.255.250:3702 or to one address (port 3702
// unless given), and one line for each device that answers: its device service, name and model
// (from its Scopes) and the onvif:// address to play it by. What a device sends is shown with its
// control characters replaced, so that no answer steers the terminal.
#pragma once

#include <string>

namespace tovexplay {

// The exit status: 0 when a device answered, kExitUnreachable when none did.
int RunDiscovery(const std::string& at);

// For tests: the lines a ProbeMatches reply gives for the probe `message_id`, "" when it gives none.
std::string DescribeProbeMatches(const std::string& reply, const std::string& message_id);

}  // namespace tovexplay
