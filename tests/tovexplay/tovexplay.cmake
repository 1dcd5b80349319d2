# tovexplay driven as a user drives it: headless runs, a window on Xvfb with X key events, bad input.
# Sound goes to ALSA's null device.
set(TOVEXPLAY_TEST_ENV ALSA_CONFIG_PATH=${TOVEX_SOURCE_ROOT}/tests/integration/alsa-null.conf)

function(tovex_use_tovexplay target)
  add_dependencies(${target} tovexplay)
  target_compile_definitions(${target} PRIVATE TOVEXPLAY_PATH="$<TARGET_FILE:tovexplay>")
endfunction()

tovex_add_test(NAME tovexplay_headless_test SOURCES headless_test.cpp
  LIBS tovexlink_core turbojpeg nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_camsim(tovexplay_headless_test)
tovex_use_tovexplay(tovexplay_headless_test)
target_compile_definitions(tovexplay_headless_test PRIVATE TOVEX_PROJECT_VERSION="${PROJECT_VERSION}"
  TOVEXLINK_SONAME_FILE="$<TARGET_SONAME_FILE:Tovexlink>")

# The window test matches screenshots against the simulator's own test picture.
tovex_add_test(NAME tovexplay_window_test SOURCES window_test.cpp
  LIBS tovex_camsim_core X11 nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_camsim(tovexplay_window_test)
tovex_use_tovexplay(tovexplay_window_test)

# The SDK installed (and packaged) as a Linux library: the README's host example built out of tree
# against it with pkg-config, with find_package and from the .deb, then run against the installed
# camera simulator. Each case installs into a folder of its own.
# A sanitized build is no installable SDK (its libraries need the sanitizer's runtime loaded first).
if(NOT TOVEX_SANITIZE)
  foreach(mode pkg-config find_package deb)
    add_test(NAME tovexplay_install_${mode}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${mode} ${CMAKE_BINARY_DIR} ${TOVEX_SOURCE_ROOT})
    set_tests_properties(tovexplay_install_${mode} PROPERTIES LABELS integration TIMEOUT 300
      ENVIRONMENT "${TOVEXPLAY_TEST_ENV}")
  endforeach()
endif()
add_test(NAME tovexplay_readme_example
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh readme ${CMAKE_BINARY_DIR} ${TOVEX_SOURCE_ROOT})
set_tests_properties(tovexplay_readme_example PROPERTIES LABELS unit)
# --play: recordings made by tovexplay played back headless and in a window with the replay keys.
tovex_add_test(NAME tovexplay_play_test SOURCES play_test.cpp LIBS X11 nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_camsim(tovexplay_play_test)
tovex_use_tovexplay(tovexplay_play_test)
# --media-player: the local player's window and its GTK file chooser, driven as a user drives them
# (key presses through the X server's test extension). GTK runs without the accessibility bridge;
# under ThreadSanitizer the races of its uninstrumented stack are named as in the viewer's dialog tests.
set(TOVEXPLAY_MEDIA_ENV ${TOVEXPLAY_TEST_ENV} NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory TOVEX_XVFB_SIZE=1024x768)
if(TOVEX_SANITIZE MATCHES "thread")
  list(APPEND TOVEXPLAY_MEDIA_ENV
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${TOVEX_SOURCE_ROOT}/tests/viewer/gtk_tsan.supp)
endif()
tovex_add_test(NAME tovexplay_media_player_test SOURCES media_player_test.cpp LIBS tovex_camsim_core X11 Xtst
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEXPLAY_MEDIA_ENV})
tovex_use_camsim(tovexplay_media_player_test)
tovex_use_tovexplay(tovexplay_media_player_test)
tovex_add_test(NAME tovexplay_media_dialogs_test SOURCES media_dialogs_test.cpp LIBS tovexplay_dialogs
  LABELS unit DISPLAY ENV ${TOVEXPLAY_MEDIA_ENV})
# Each failure of a live attempt: the SDK's events and log line, and tovexplay's exit status; a
# password in no line or file; no raw library text on stderr without a sound card.
tovex_add_test(NAME tovexplay_failure_table_test SOURCES failure_table_test.cpp
  LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 180 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_camsim(tovexplay_failure_table_test)
tovex_use_tovexplay(tovexplay_failure_table_test)
tovex_add_test(NAME tovexplay_no_media_test SOURCES no_media_test.cpp LIBS tovex_playback_test_util
  LABELS integration TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_tovexplay(tovexplay_no_media_test)
# The wall of tiles on Xvfb against four simulated cameras; the window of a camera that cannot be
# reached.
tovex_add_test(NAME tovexplay_wall_test SOURCES wall_test.cpp
  LIBS tovex_camsim_core X11 nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
tovex_use_camsim(tovexplay_wall_test)
tovex_use_tovexplay(tovexplay_wall_test)
