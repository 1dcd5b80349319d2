// Audio exports: the player runs for the whole life of the client; these only switch whether the
// sources decode received sound into the audio conduit.
#include "sdk/api/client_record.h"
#include "sdk/api/exports.h"
#include "sdk/conduit/conduit.h"

int32_t KVNET_ClientPlayAudio(KVNET_HANDLE handle) {
  ClientRecord* client = ClientFromHandle(handle);
  if (!client) return 0;
  client->audio_play = 1;
  return 1;
}

int32_t KVNET_ClientStopAudio(KVNET_HANDLE handle) {
  ClientRecord* client = ClientFromHandle(handle);
  if (!client) return 0;
  client->audio_play = 0;
  if (client->audio_conduit_ref) client->audio_conduit_ref->Reset();  // queued sound is dropped
  return 1;
}
