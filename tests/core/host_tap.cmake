tovex_add_test(NAME host_tap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_tap_test.cpp LIBS tovexlink_core LABELS unit)
