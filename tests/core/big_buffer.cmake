tovex_add_test(NAME big_buffer_test SOURCES big_buffer_test.cpp LIBS tovexlink_core LABELS unit)
