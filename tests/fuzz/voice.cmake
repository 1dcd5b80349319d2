# HI_VOICE_DecodeFrame on arbitrary voice frames; the library's sources are built into the target so
# that they carry the fuzzer's instrumentation.
set(_voice ${TOVEX_SOURCE_ROOT}/vendor/voice)
tovex_add_fuzz(NAME voice_decode
  SOURCES voice_decode_fuzz.cpp
          ${_voice}/hi_voice.cpp ${_voice}/narrowband_codec.cpp ${_voice}/rate_converter.cpp
  LIBS PkgConfig::SPANDSP)
target_include_directories(fuzz_voice_decode PRIVATE ${_voice} ${_voice}/include)
