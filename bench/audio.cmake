# Live audio latency, conduit write to snd_pcm_writei, of the player against a direct read-and-write
# loop; the tap of tests/audio sees the ALSA calls (--wrap).
find_package(ALSA REQUIRED)
tovex_add_bench(NAME bench_audio_latency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_latency_bench.cpp ${TOVEX_SOURCE_ROOT}/tests/audio/alsa_tap.cpp
  LIBS tovexlink_core ALSA::ALSA)
target_include_directories(bench_audio_latency PRIVATE ${TOVEX_SOURCE_ROOT}/tests)
target_link_options(bench_audio_latency PRIVATE -Wl,--wrap=snd_pcm_writei,--wrap=snd_pcm_open,--wrap=snd_pcm_close)
