# Frames and sound out to the host, against camsim; sound into ALSA file PCMs of the test's own.
tovex_add_test(NAME frames_out_test SOURCES frames_out_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120)
tovex_use_camsim(frames_out_test)
target_compile_definitions(frames_out_test PRIVATE GST_RTSP_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/gst_rtsp_server.py")
