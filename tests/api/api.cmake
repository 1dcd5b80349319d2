tovex_add_test(NAME api_global_test SOURCES global_test.cpp LIBS tovexlink_core X11 LABELS unit display DISPLAY)
add_test(NAME LibraryExportsOnlyKvnetSymbols COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exports_visible.sh $<TARGET_FILE:Tovexlink>)
set_tests_properties(LibraryExportsOnlyKvnetSymbols PROPERTIES LABELS unit)
# Integration: it loads and unloads the decoder library, whose load-time blocks the leak checker
# matches only with the full malloc stacks of the integration run.
tovex_add_test(NAME api_log_test SOURCES log_test.cpp LIBS tovexlink_core LABELS integration)
