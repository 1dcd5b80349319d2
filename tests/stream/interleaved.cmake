tovex_add_test(NAME interleaved_test SOURCES interleaved_test.cpp LIBS tovexlink_core turbojpeg LABELS unit)
