# The decoder and display thread: the test makes its H.264 streams with libx264 (libavcodec linked in
# the test only) and its JPEG pictures with libturbojpeg.
tovex_add_test(NAME video_display_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_test.cpp ${CMAKE_CURRENT_LIST_DIR}/avcodec_test_stream.cpp
               LIBS tovexlink_core PkgConfig::TOVEX_TEST_AVCODEC turbojpeg LABELS unit)
