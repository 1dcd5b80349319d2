tovex_add_test(NAME video_overlay_test SOURCES overlay_test.cpp ${TOVEX_SOURCE_ROOT}/tests/platform/display_lsan.cpp LIBS tovexlink_core X11 LABELS unit DISPLAY)
