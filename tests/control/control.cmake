tovex_add_test(NAME control_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_http_test.cpp
  LIBS tovexlink_core LABELS unit)
tovex_add_test(NAME control_alarm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_alarm_test.cpp
  LIBS tovexlink_core LABELS unit)
# The camera that holds its connection open costs the full 6 s receive time-out.
tovex_add_test(NAME control_slow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_slow_test.cpp
  LIBS tovexlink_core LABELS integration TIMEOUT 60)
