tovex_add_test(NAME conduit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conduit_test.cpp LIBS tovexlink_core LABELS unit)
