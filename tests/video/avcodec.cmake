# H.264 decoding through the run-time loaded libavcodec. The test itself links libavcodec to make its
# streams with libx264; the stand-in libraries serve the refusal cases.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_TEST_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)

foreach(fake v58 v59 no_send_packet)
  add_library(avcodec_fake_${fake} MODULE ${CMAKE_CURRENT_LIST_DIR}/avcodec_fake_library.c)
  set_target_properties(avcodec_fake_${fake} PROPERTIES C_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(avcodec_fake_v58 PRIVATE FAKE_AVCODEC_MAJOR=58)
target_compile_definitions(avcodec_fake_v59 PRIVATE FAKE_AVCODEC_MAJOR=59)
target_compile_definitions(avcodec_fake_no_send_packet PRIVATE FAKE_AVCODEC_MAJOR=59 FAKE_WITHOUT_SEND_PACKET)

tovex_add_test(NAME h264_decoder_lib_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_lib_test.cpp ${CMAKE_CURRENT_LIST_DIR}/avcodec_test_stream.cpp
               LIBS tovexlink_core PkgConfig::TOVEX_TEST_AVCODEC LABELS unit)
target_compile_definitions(h264_decoder_lib_test PRIVATE
  FAKE_AVCODEC_V58="$<TARGET_FILE:avcodec_fake_v58>"
  FAKE_AVCODEC_V59="$<TARGET_FILE:avcodec_fake_v59>"
  FAKE_AVCODEC_NO_SEND_PACKET="$<TARGET_FILE:avcodec_fake_no_send_packet>")
add_dependencies(h264_decoder_lib_test avcodec_fake_v58 avcodec_fake_v59 avcodec_fake_no_send_packet)
