tovex_add_test(NAME video_pacing_test SOURCES pacing_test.cpp LIBS tovexlink_core LABELS unit)
