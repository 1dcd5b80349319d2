# ONVIF replies and requests, apart from the network.
tovex_add_test(NAME onvif_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_units_test.cpp LIBS tovexlink_core LABELS unit)
# The SDK's ONVIF road through the public API against tovex-camsim --onvif, the stream from GStreamer's RTSP server.
tovex_add_test(NAME onvif_camera_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_camera_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${TOVEX_SOURCE_ROOT}/tests/integration/alsa-null.conf)
target_compile_definitions(onvif_camera_test PRIVATE GST_RTSP_SERVER_SCRIPT="${TOVEX_SOURCE_ROOT}/tests/integration/gst_rtsp_server.py")
tovex_use_camsim(onvif_camera_test)
# The npm package "onvif" (tests/onvif/peer, pinned by its package-lock.json) against tovex-camsim --onvif.
tovex_add_test(NAME onvif_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_peer_test.cpp LIBS nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 60)
target_compile_definitions(onvif_peer_test PRIVATE PEER_DIR="${CMAKE_CURRENT_LIST_DIR}/peer")
tovex_use_camsim(onvif_peer_test)
# The SOAP client's transport against a scripted HTTP server on loopback.
tovex_add_test(NAME soap_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soap_client_test.cpp LIBS tovexlink_core LABELS unit)
