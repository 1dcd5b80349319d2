// Audio and talk-back exports. The player runs for the whole life of the client; play and stop only
// switch whether the sources decode received sound into the audio conduit. Talk-back runs its own
// object, replaced by each start.
#include <memory>

#include "sdk/core/client_record.h"
#include "sdk/api/url_camera.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/audio/talk.h"
#include "sdk/core/conduit.h"
#include "sdk/core/log.h"

int32_t KVNET_ClientPlayAudio(KVNET_HANDLE handle) {
  ClientRecord* client = ClientFromHandle(handle);
  if (!client) return 0;
  // A live client starts with this at 0 and stays silent until this call; a file client starts
  // with it at 1.
  client->audio_play = 1;
  return 1;
}

int32_t KVNET_ClientSetVolume(KVNET_HANDLE handle, int32_t percent) {
  ClientRecord* client = ClientFromHandle(handle);
  if (!client) return 0;
  // Out-of-range values are refused, not clamped: 101 returns 0 and leaves the stored volume as it
  // was.
  if (percent < 0 || percent > 100) {
    LogClient(LogLevel::kWarning, client, "set volume", "%d is outside 0 .. 100 percent; the volume stays %d", percent,
              int(client->audio_volume));
    return 0;
  }
  client->audio_volume = percent;
  return 1;
}

int32_t KVNET_ClientStopAudio(KVNET_HANDLE handle) {
  ClientRecord* client = ClientFromHandle(handle);
  if (!client) return 0;
  client->audio_play = 0;
  // The flag is cleared first, then the conduit is emptied, so a later play does not begin with
  // old sound.
  if (client->audio_conduit_ref) client->audio_conduit_ref->Reset();  // queued sound is dropped
  return 1;
}

int32_t KVNET_ClientStartTalk(KVNET_HANDLE handle) {
  return Guard<int32_t>(0, [&] {
    ClientRecord* client = ClientFromHandle(handle);
    if (!client || client->host.source_kind == 2) return 0;
    if (RefusedForUrlCamera(client, "talk")) return 0;
    // The running talk is stopped and destroyed before the new one is built. This happens ahead of
    // the microphone check, so a start that fails from here on leaves the client with no talk at
    // all.
    if (client->talk) {
      client->talk->Stop();
      client->talk.reset();
    }
    // Without a microphone talk-back would never send anything: refuse it now, saying why.
    if (const char* why = CWaveIn::WhyNoDevice()) {
      LogClient(LogLevel::kError, client, "talk", "%s", why);
      return 0;
    }
    auto talk = std::make_unique<CTalk2VS>(client);
    if (talk->Start() != 0) return 0;
    // Stored only once Start has returned 0; an object that failed to start is destroyed on
    // return.
    client->talk = std::move(talk);
    return 1;
  });
}

int32_t KVNET_ClientStartTalkFromHost(KVNET_HANDLE handle) {
  return Guard<int32_t>(0, [&] {
    ClientRecord* client = ClientFromHandle(handle);
    if (!client) return 0;
    // The refusals come before the running talk is touched, so a refused call leaves it going.
    // There is no microphone check here, as the samples come from the host through
    // KVNET_ClientTalkSamples.
    if (client->is_file_source || client->host.source_kind == 2) {
      LogClient(LogLevel::kWarning, client, "talk", "a file client has no camera to talk to");
      return 0;
    }
    if (RefusedForUrlCamera(client, "talk")) return 0;
    if (client->talk) {
      client->talk->Stop();
      client->talk.reset();
    }
    auto talk = std::make_unique<CTalk2VS>(client, CTalk2VS::kRetryWaitMs, /*from_host=*/true);
    if (talk->Start() != 0) return 0;
    client->talk = std::move(talk);
    return 1;
  });
}

int32_t KVNET_ClientTalkSamples(KVNET_HANDLE handle, const int16_t* samples, int32_t count) {
  return Guard<int32_t>(-1, [&] {
    ClientRecord* client = ClientFromHandle(handle);
    if (!client) return -1;
    // A null pointer is accepted with a count of 0. Errors return -1, which keeps them apart from
    // a call that took 0 samples.
    if (count < 0 || (count > 0 && !samples)) {
      LogClient(LogLevel::kWarning, client, "talk samples", "%s", count < 0 ? "a negative count" : "no samples given");
      return -1;
    }
    const int32_t taken = client->talk_samples.Push(samples, count);
    // FirstRefusal gates the warning, so a host that keeps pushing without a talk need not fill
    // the log; the negative result is still returned.
    if (taken < 0 && client->talk_samples.FirstRefusal())
      LogClient(LogLevel::kWarning, client, "talk samples", "no talk-back from the host runs (KVNET_ClientStartTalkFromHost)");
    return taken;
  });
}

void KVNET_ClientStopTalk(KVNET_HANDLE handle) {
  GuardVoid([&] {
    ClientRecord* client = ClientFromHandle(handle);
    // Stopping without a running talk does nothing, so repeated calls are harmless.
    if (!client || !client->talk) return;
    client->talk->Stop();
    client->talk.reset();
  });
}
