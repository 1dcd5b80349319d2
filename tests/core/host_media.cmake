# What the host hands the SDK and takes from it: the picture tap and the talk-back sample queue.
tovex_add_test(NAME host_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_tap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/talk_samples_test.cpp LIBS tovexlink_core LABELS unit)
