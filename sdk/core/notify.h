// Delivery of (event, detail) notifications to the host.
#pragma once

#include <cstdint>

#include "sdk/exports.h"

struct ClientRecord;

// The registered event callback is called on this thread (an exception out of it is swallowed);
// without one, the client's notify_message is posted to its notify_window. KVNET_EVENT_FILE_END
// reaches only a callback, with user data 0.
void Notify(ClientRecord* client, int32_t event, int32_t detail);
