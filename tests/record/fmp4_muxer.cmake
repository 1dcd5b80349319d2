# The fragmented-MP4 muxer over the run-time loaded libavformat; its test streams come from libx264 and
# libx265 through libavcodec (linked by the test alone), ffprobe reads its output back.
tovex_add_test(NAME fmp4_muxer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fmp4_muxer_test.cpp
  LIBS tovexlink_core tovex_record_test_util LABELS unit)
