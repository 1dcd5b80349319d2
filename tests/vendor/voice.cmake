# Voice engine library: the 8 kHz codecs inside it, and the four HI_VOICE_* operations of the shared
# library itself.
tovex_add_test(NAME voice_narrowband_codec_test
  SOURCES voice/narrowband_codec_test.cpp voice/voice_test_support.cpp
  LIBS voice_engine_core LABELS unit)
tovex_add_test(NAME voice_engine_test
  SOURCES voice/voice_engine_test.cpp voice/voice_test_support.cpp
  LIBS voice_engine voice_engine_core LABELS unit)
target_compile_definitions(voice_engine_test PRIVATE VOICE_ENGINE_LIBRARY="$<TARGET_FILE:voice_engine>")
