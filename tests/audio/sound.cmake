# Tests of the audio player. alsa_tap.cpp sees what the wave layer hands to ALSA (--wrap).
find_package(ALSA REQUIRED)
tovex_add_test(NAME audio_sound_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_test.cpp ${CMAKE_CURRENT_LIST_DIR}/alsa_tap.cpp
  LIBS tovexlink_core ALSA::ALSA LABELS unit)
target_link_options(audio_sound_test PRIVATE -Wl,--wrap=snd_pcm_writei)
