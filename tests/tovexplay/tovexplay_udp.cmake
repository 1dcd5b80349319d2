# tovexplay over RTP over UDP, against GStreamer's RTSP server restricted to UDP.
tovex_add_test(NAME tovexplay_udp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_url_test.cpp LIBS tovexlink_core
  LABELS integration TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
target_compile_definitions(tovexplay_udp_test PRIVATE
  GST_RTSP_SERVER_SCRIPT="${TOVEX_SOURCE_ROOT}/tests/integration/gst_rtsp_server.py")
tovex_use_tovexplay(tovexplay_udp_test)
