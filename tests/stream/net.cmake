tovex_add_test(NAME net_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_text_test.cpp LIBS tovexlink_core LABELS unit)
tovex_add_test(NAME net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_socket_test.cpp LIBS tovexlink_core LABELS unit)
