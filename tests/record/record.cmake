# Recording tests: AVI writer, alarm recording file, recorder. Real media comes from libx264 (through
# libavcodec) and libturbojpeg, linked here only; ffprobe reads the AVI files back.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_RECORD_MEDIA REQUIRED IMPORTED_TARGET libavcodec libavutil libturbojpeg)
add_library(tovex_record_test_util STATIC ${CMAKE_CURRENT_LIST_DIR}/record_test_util.cpp)
target_include_directories(tovex_record_test_util PUBLIC ${TOVEX_SOURCE_ROOT}/tests)
target_link_libraries(tovex_record_test_util PUBLIC tovexlink_core PkgConfig::TOVEX_RECORD_MEDIA)

tovex_add_test(NAME avi_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/avi_writer_test.cpp
  LIBS tovexlink_core tovex_record_test_util LABELS unit)
tovex_add_test(NAME alarm_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alarm_file_test.cpp
  LIBS tovexlink_core tovex_record_test_util LABELS unit)
tovex_add_test(NAME recorder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_test.cpp
  LIBS tovexlink_core tovex_record_test_util LABELS unit)
tovex_add_test(NAME avi_repair_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/avi_repair_test.cpp
  LIBS tovexlink_core tovex_record_test_util LABELS unit)
