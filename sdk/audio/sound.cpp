#include "sdk/audio/sound.h"

#include <cstring>
#include <new>

#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/core/conduit.h"

namespace {

constexpr WAVEFORMATEX kFormat{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
constexpr uint32_t kStopPostRetryMs = 50;

}  // namespace

CAVSound::~CAVSound() {
  Stop();
  FreeBuffers();
}

int32_t CAVSound::AllocateBuffers() {
  stop = 0;
  stop_event_.Reset();
  for (int i = 0; i < kBufferCount; ++i) {
    WAVEHDR& h = headers[i];
    h = WAVEHDR{};
    blocks[i].reset(new (std::nothrow) char[kBlockBytes]);
    h.lpData = blocks[i].get();
    if (!h.lpData) return 0;
    h.dwBufferLength = kBlockBytes;
  }
  return 1;
}

void CAVSound::FreeBuffers() {
  for (int i = 0; i < kBufferCount; ++i) {
    headers[i] = WAVEHDR{};
    blocks[i].reset();
  }
}

void CAVSound::Stop() {
  stop = 1;
  stop_event_.Set();  // ends a wait for data at once
  // The close message needs the player's queue, which exists from its first wait for a message. A player
  // stopped while priming may get there only after the stop flag has ended its priming wait, or never
  // (nothing was queued), so the message is retried for as long as the thread runs.
  while (IsRunning() && !PostThreadMessage(GetThreadId(), WM_SOUND_CLOSE, 0, 0)) Sleep(kStopPostRetryMs);
  Wait();
}

bool CAVSound::Fill(WAVEHDR* header) {
  while (!stop) {
    if (conduit->ReadBytes(reinterpret_cast<uint8_t*>(header->lpData), kPlayBytes, nullptr, 0) == kPlayBytes) {
      Scale(header);
      return true;
    }
    // Short: the read lowered the data signal, so this sleeps until the next write or the stop. An
    // aborted conduit (the client is stopping) keeps its signal raised: then only the stop ends the
    // wait, so that the player never spins.
    if (conduit->IsAborted())
      stop_event_.Wait(kReadTimeoutMs);
    else
      conduit->WaitForData(kReadTimeoutMs, &stop_event_);
  }
  return false;
}

void CAVSound::Scale(WAVEHDR* header) const {
  const int32_t percent = client->audio_volume;
  if (percent >= 100) return;  // the samples as they arrived
  int16_t samples[kPlayBytes / 2];
  std::memcpy(samples, header->lpData, kPlayBytes);
  for (int16_t& s : samples) s = int16_t(int32_t(s) * percent / 100);
  std::memcpy(header->lpData, samples, kPlayBytes);
}

bool CAVSound::Queue(WAVEHDR* header) {
  header->dwBufferLength = kPlayBytes;
  if (waveOutPrepareHeader(m_hWaveOut, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return false;
  return waveOutWrite(m_hWaveOut, header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR;
}

void CAVSound::UnprepareAll() {
  for (WAVEHDR& h : headers) {
    if (h.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(m_hWaveOut, &h, sizeof(WAVEHDR));
  }
}

void CAVSound::End() {
  client->audio_end_flag = 1;
  conduit->Reset();
}

void* CAVSound::Thread() {
  ThreadStarted();
  const MMRESULT opened = waveOutOpen(&m_hWaveOut, WAVE_MAPPER, &kFormat, GetCurrentThreadId(), 0, CALLBACK_THREAD);
  if (opened != MMSYSERR_NOERROR) {
    char cause[256];
    waveOutGetErrorText(opened, cause, sizeof cause);
    LogClient(LogLevel::kWarning, client, "sound", "the sound output cannot be opened: %s; playing on without sound",
              cause);
    m_hWaveOut = nullptr;
    End();
    return nullptr;
  }
  int32_t queued = 0;
  for (WAVEHDR& h : headers) {
    h.dwBufferLength = kPlayBytes;
    h.dwLoops = 1;
    h.dwFlags = 0;
    if (waveOutPrepareHeader(m_hWaveOut, &h, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) break;
    if (!Fill(&h)) break;
    if (waveOutWrite(m_hWaveOut, &h, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) ++queued;
  }
  if (queued > 0) PlayMessages(queued);
  if (m_hWaveOut) {
    // Only a quit message leaves the loop with buffers still queued; take them back so that the close
    // can succeed.
    while (waveOutReset(m_hWaveOut) != MMSYSERR_NOERROR) Sleep(1);
    UnprepareAll();
    while (waveOutClose(m_hWaveOut) != MMSYSERR_NOERROR) Sleep(1);
    m_hWaveOut = nullptr;
  }
  End();
  return nullptr;
}

void CAVSound::PlayMessages(int32_t queued) {
  MSG msg;
  while (GetMessage(&msg)) {
    switch (msg.message) {
      case MM_WOM_DONE: {
        auto* header = reinterpret_cast<WAVEHDR*>(msg.lParam);
        --queued;
        if (closing) {
          if (queued > 0) break;
          UnprepareAll();
          while (waveOutClose(m_hWaveOut) != MMSYSERR_NOERROR) {
          }
          break;  // the device's MM_WOM_CLOSE ends the loop
        }
        if (Fill(header) && Queue(header)) ++queued;
        break;
      }
      case WM_SOUND_CLOSE:
        closing = 1;
        if (!m_hWaveOut) return;
        if (queued > 0) {
          // The queued buffers come back as MM_WOM_DONE and the last one closes the device.
          while (waveOutReset(m_hWaveOut) != MMSYSERR_NOERROR) Sleep(1);
        } else {
          UnprepareAll();
          while (waveOutClose(m_hWaveOut) != MMSYSERR_NOERROR) Sleep(1);
        }
        break;
      case MM_WOM_CLOSE:
        m_hWaveOut = nullptr;
        return;
      default:  // MM_WOM_OPEN and anything else
        break;
    }
  }
}
