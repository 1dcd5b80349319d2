tovex_add_test(NAME platform_wave_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_test.cpp
  LIBS tovex_platform_wave LABELS unit)
