// Watches what the wave layer asks of ALSA. A test or benchmark that links alsa_tap.cpp with
// -Wl,--wrap=snd_pcm_writei,--wrap=snd_pcm_open,--wrap=snd_pcm_close (kAlsaTapLinkOptions in
// sound.cmake) sees those calls of the code it links; the real calls are made unchanged.
#pragma once

#include <cstdint>
#include <functional>

namespace alsa_tap {

// Frames handed to snd_pcm_writei so far (accepted by ALSA).
uint64_t FramesWritten();
// PCMs opened and closed so far.
int PcmsOpened();
int PcmsClosed();
// Called on the device thread after each accepted write with its samples (16-bit mono assumed).
void SetObserver(std::function<void(const int16_t* samples, uint64_t frames)> observer);

}  // namespace alsa_tap
