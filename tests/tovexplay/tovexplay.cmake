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
