# Tests of the audio player, the capture blocks and talk-back. alsa_tap.cpp sees what the wave layer
# asks of ALSA (--wrap).
find_package(ALSA REQUIRED)
set(kAlsaTapLinkOptions -Wl,--wrap=snd_pcm_writei,--wrap=snd_pcm_open,--wrap=snd_pcm_close)
foreach(name sound wave_in talk)
  tovex_add_test(NAME audio_${name}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/alsa_tap.cpp
    LIBS tovexlink_core ALSA::ALSA LABELS unit)
  target_link_options(audio_${name}_test PRIVATE ${kAlsaTapLinkOptions})
endforeach()
