tovex_add_test(NAME rtsp_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_session_test.cpp LIBS tovexlink_core
               LABELS unit)
