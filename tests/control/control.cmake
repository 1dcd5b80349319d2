tovex_add_test(NAME control_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_http_test.cpp
  LIBS tovexlink_core LABELS unit)
tovex_add_test(NAME control_alarm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_alarm_test.cpp
  LIBS tovexlink_core LABELS unit)
# Cameras that hold a call open cost the full 10 s deadline of an exchange.
tovex_add_test(NAME control_slow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_slow_test.cpp
  LIBS tovexlink_core LABELS integration TIMEOUT 60)
# Against the camera simulator, once it is part of the build.
if(COMMAND tovex_use_camsim AND EXISTS ${TOVEX_SOURCE_ROOT}/tests/camsim/camsim_process.h)
  tovex_add_test(NAME control_camsim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_camsim_test.cpp
    LIBS tovexlink_core LABELS integration TIMEOUT 60)
  tovex_use_camsim(control_camsim_test)
endif()
# Control pages that ask for a login.
tovex_add_test(NAME control_login_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_login_test.cpp
  LIBS tovexlink_core LABELS unit)
