# The snapshot encoder, read back by libjpeg (coefficients) and libturbojpeg (pictures, tables).
tovex_add_test(NAME snapshot_encoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_encoder_test.cpp
               LIBS tovexlink_core turbojpeg jpeg LABELS unit)
