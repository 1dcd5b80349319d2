# tovexplay with an onvif:// address (tovex-camsim --onvif names GStreamer's RTSP server as its stream),
# and its ONVIF discovery.
tovex_add_test(NAME tovexplay_onvif_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_url_test.cpp LIBS tovexlink_core
  LABELS integration TIMEOUT 120 ENV ${TOVEXPLAY_TEST_ENV})
target_compile_definitions(tovexplay_onvif_test PRIVATE
  GST_RTSP_SERVER_SCRIPT="${TOVEX_SOURCE_ROOT}/tests/integration/gst_rtsp_server.py")
tovex_use_tovexplay(tovexplay_onvif_test)
tovex_use_camsim(tovexplay_onvif_test)
