tovex_add_test(NAME api_global_test SOURCES global_test.cpp LIBS tovexlink_core X11 LABELS unit DISPLAY)
