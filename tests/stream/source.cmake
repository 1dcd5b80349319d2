tovex_add_test(NAME source_test SOURCES source_test.cpp LIBS tovexlink_core LABELS unit)
