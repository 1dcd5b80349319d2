# The viewer control through its module, as a container drives it. Tests that open windows run under
# their own Xvfb and are integration tests, as are those that talk to tovex-camsim.
function(tovex_use_viewer_module target)
  add_dependencies(${target} Tovexview)
  target_compile_definitions(${target} PRIVATE TOVEXVIEW_MODULE_PATH="$<TARGET_FILE:Tovexview>")
endfunction()

# GTK without the accessibility bridge: no session bus here, and the bridge keeps what it allocates.
set(TOVEX_VIEWER_ENV ALSA_CONFIG_PATH=${TOVEX_SOURCE_ROOT}/tests/integration/alsa-null.conf NO_AT_BRIDGE=1)
tovex_add_test(NAME viewer_module_test SOURCES module_test.cpp LIBS tovex_platform_automation LABELS unit
  ENV ${TOVEX_VIEWER_ENV})
tovex_use_viewer_module(viewer_module_test)

tovex_add_test(NAME viewer_window_test SOURCES window_test.cpp
  LIBS tovex_platform_automation nlohmann_json::nlohmann_json X11 PkgConfig::TOVEX_GLIB
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEX_VIEWER_ENV} TOVEX_XVFB_SIZE=800x600)
tovex_use_viewer_module(viewer_window_test)
tovex_use_camsim(viewer_window_test)
if(TARGET tovexplay)
  add_dependencies(viewer_window_test tovexplay)
  target_compile_definitions(viewer_window_test PRIVATE TOVEXPLAY_PATH="$<TARGET_FILE:tovexplay>")
endif()

tovex_add_test(NAME viewer_settings_test SOURCES settings_test.cpp LIBS tovexview_core LABELS unit)

# Under ThreadSanitizer the dialog tests name the GTK stack's own races (gtk_tsan.supp).
set(TOVEX_VIEWER_DIALOG_ENV ${TOVEX_VIEWER_ENV} TOVEX_XVFB_SIZE=1024x768 GSETTINGS_BACKEND=memory)
if(TOVEX_SANITIZE MATCHES "thread")
  list(APPEND TOVEX_VIEWER_DIALOG_ENV
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/gtk_tsan.supp)
endif()
tovex_add_test(NAME viewer_dialog_test SOURCES dialog_test.cpp
  LIBS tovex_platform_automation PkgConfig::TOVEX_GTK X11
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEX_VIEWER_DIALOG_ENV})
tovex_use_viewer_module(viewer_dialog_test)
if(TARGET tovexplay)
  add_dependencies(viewer_dialog_test tovexplay)
  target_compile_definitions(viewer_dialog_test PRIVATE TOVEXPLAY_PATH="$<TARGET_FILE:tovexplay>")
endif()

tovex_add_test(NAME viewer_host_test SOURCES host_test.cpp
  LIBS tovex_platform_automation nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 180 ENV ${TOVEX_VIEWER_ENV} TOVEX_XVFB_SIZE=800x600)
tovex_use_viewer_module(viewer_host_test)
tovex_use_camsim(viewer_host_test)
add_dependencies(viewer_host_test tovexview-host)
target_compile_definitions(viewer_host_test PRIVATE TOVEXVIEW_HOST_PATH="$<TARGET_FILE:tovexview-host>"
  TOVEX_README_PATH="${TOVEX_SOURCE_ROOT}/README.md")
if(TARGET tovexplay)
  add_dependencies(viewer_host_test tovexplay)
  target_compile_definitions(viewer_host_test PRIVATE TOVEXPLAY_PATH="$<TARGET_FILE:tovexplay>")
endif()
