# Seek to the first picture in a one-hour alarm recording, written by the SDK's recorder with the
# playback tests' helpers (libx264 through libavcodec for the pictures).
pkg_check_modules(TOVEX_BENCH_SEEK_MEDIA REQUIRED IMPORTED_TARGET libavcodec libavutil libturbojpeg)
tovex_add_bench(NAME bench_seek
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seek_bench.cpp ${TOVEX_SOURCE_ROOT}/tests/record/file_source_fixture.cpp
          ${TOVEX_SOURCE_ROOT}/tests/record/record_test_util.cpp
  LIBS tovexlink_core PkgConfig::TOVEX_BENCH_SEEK_MEDIA)
target_include_directories(bench_seek PRIVATE ${TOVEX_SOURCE_ROOT}/tests)
