// Watches what the wave layer hands to ALSA. A test or benchmark that links alsa_tap.cpp with
// -Wl,--wrap=snd_pcm_writei (see audio.cmake) sees every snd_pcm_writei call of the code it links; the
// real call is made unchanged.
#pragma once

#include <cstdint>
#include <functional>

namespace alsa_tap {

// Frames handed to snd_pcm_writei so far (accepted by ALSA).
uint64_t FramesWritten();
// Called on the device thread after each accepted write with its samples (16-bit mono assumed).
void SetObserver(std::function<void(const int16_t* samples, uint64_t frames)> observer);

}  // namespace alsa_tap
