# The renderer into real X11 windows: an Xvfb of depth 24 (every path, the 24-bit, 5-6-5 and 5-5-5
# screens forced), and one of depth 16 (the 5-6-5 screen for real).
tovex_add_test(NAME video_renderer_test SOURCES renderer_test.cpp ${TOVEX_SOURCE_ROOT}/tests/platform/display_lsan.cpp
  LIBS tovexlink_core X11 LABELS unit DISPLAY)
tovex_add_test(NAME video_renderer_depth16_test SOURCES renderer_depth16_test.cpp ${TOVEX_SOURCE_ROOT}/tests/platform/display_lsan.cpp
  LIBS tovexlink_core X11 LABELS unit DISPLAY ENV TOVEX_XVFB_DEPTH=16)
