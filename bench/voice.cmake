# The voice engine's 20 ms frame against spandsp + a speexdsp resampler kept per stream.
tovex_add_bench(NAME bench_voice SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_bench.cpp
  LIBS voice_engine voice_engine_core PkgConfig::SPEEXDSP)
