tovex_add_test(NAME platform_core_test SOURCES core_test.cpp LIBS tovex_platform LABELS unit)
tovex_add_test(NAME platform_window_test SOURCES window_test.cpp LIBS tovex_platform_window X11 LABELS unit DISPLAY)
