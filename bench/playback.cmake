# Playback of a one-hour H.264 alarm file: seek latency (first frame written, first picture drawn) and
# the cost of opening it with and without its index. The hour's pictures come from libx264 through the
# recording tests' helpers, so the benchmark needs the tests.
if(TARGET tovex_record_test_util)
  tovex_add_bench(NAME bench_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp
    LIBS tovexlink_core tovex_record_test_util)
endif()
