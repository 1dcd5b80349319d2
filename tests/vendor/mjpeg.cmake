# The MJPEG decoder library: decoding of images made by libturbojpeg, damaged input, exported symbols.
if(TARGET hi_mjpeg_dec_w)
  tovex_add_test(NAME mjpeg_dec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mjpeg/mjpeg_dec_test.cpp
                 LIBS hi_mjpeg_dec_w turbojpeg LABELS unit)
  add_test(NAME mjpeg_dec_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:hi_mjpeg_dec_w>
                   "-DEXPECTED=HiMJPEGDecCreate;HiMJPEGDecDestroy;HiMJPEGDecFrame"
                   -P ${CMAKE_CURRENT_LIST_DIR}/mjpeg/check_exports.cmake)
  set_tests_properties(mjpeg_dec_exports PROPERTIES LABELS unit)
endif()
