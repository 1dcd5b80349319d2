# The MJPEG decoder library on arbitrary bytes. The decoder's source is built into the target so that
# the fuzzer sees its branches. Seeds: corpus/mjpeg/.
tovex_add_fuzz(NAME mjpeg SOURCES ${CMAKE_CURRENT_LIST_DIR}/mjpeg_fuzz.cpp ${TOVEX_SOURCE_ROOT}/vendor/mjpeg/hi_mjpeg_dec.cpp
               LIBS turbojpeg)
