# Playback of recorded files: the file source on its own (the test reads its conduits), and through
# KVNET_OpenFile with the display thread drawing into off-screen windows.
add_library(tovex_playback_test_util STATIC ${CMAKE_CURRENT_LIST_DIR}/file_source_fixture.cpp)
target_link_libraries(tovex_playback_test_util PUBLIC tovex_record_test_util tovexlink_core)
tovex_add_test(NAME file_source_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_source_test.cpp
  LIBS tovexlink_core tovex_playback_test_util LABELS unit)
tovex_add_test(NAME replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp
  LIBS tovexlink_core tovex_playback_test_util LABELS unit
  ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/replay_alsa_null.conf)
