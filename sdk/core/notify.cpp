/*
 * Hands an event to the host through its callback or, when none is registered, as a window
 * message.
 */
#include "sdk/core/notify.h"

#include "platform/window/window.h"
#include "sdk/core/client_record.h"
#include "sdk/core/sdk_state.h"

void Notify(ClientRecord* client, int32_t event, int32_t detail) {
  if (!client) return;
  // Loaded once, so the pointer tested is the one called even if the registration changes
  // meanwhile.
  if (KVNET_EVENT_CALLBACK cb = Sdk().event_callback.load()) {
    const uint32_t user_data = event == KVNET_EVENT_FILE_END ? 0 : client->host.callback_user_data;
    try {
      cb(client->handle_value, event, detail, user_data);
    } catch (...) {
      // The host's exception must not unwind through the SDK's worker threads.
    }
    return;
  }
  if (event == KVNET_EVENT_FILE_END) return;
  if (client->host.notify_window != 0)
    PostMessage(client->host.notify_window, client->host.notify_message, uintptr_t(uint32_t(event)),
                intptr_t(detail));
}
