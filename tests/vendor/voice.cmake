# Voice engine library: the 8 kHz codecs inside it, and the four HI_VOICE_* operations of the shared
# library itself.
tovex_add_test(NAME voice_narrowband_codec_test
  SOURCES voice/narrowband_codec_test.cpp voice/voice_test_support.cpp
  LIBS voice_engine_core LABELS unit)
