# RTP over UDP against GStreamer's RTSP server restricted to UDP (started from Python by the tests).
tovex_add_test(NAME udp_rtsp_test SOURCES udp_rtsp_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
target_compile_definitions(udp_rtsp_test PRIVATE GST_RTSP_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/gst_rtsp_server.py")
tovex_use_camsim(udp_rtsp_test)
