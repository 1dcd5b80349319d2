# The standard RTSP client against GStreamer's RTSP server (started from Python by the tests).
tovex_add_test(NAME generic_rtsp_test SOURCES generic_rtsp_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
target_compile_definitions(generic_rtsp_test PRIVATE GST_RTSP_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/gst_rtsp_server.py")
tovex_use_camsim(generic_rtsp_test)
# The session's requests against a scripted server.
tovex_add_test(NAME rtsp_session_flow_test SOURCES rtsp_session_flow_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(rtsp_session_flow_test)
# The README's C host, built from its own source against the library, playing and recording a URL.
add_executable(generic_rtsp_c_host ${TOVEX_SOURCE_ROOT}/tools/tovexplay/example/host_example.c)
target_link_libraries(generic_rtsp_c_host PRIVATE Tovexlink)
target_include_directories(generic_rtsp_c_host PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/c_host_include)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/c_host_include/tovexlink)
file(CREATE_LINK ${TOVEX_SOURCE_ROOT}/sdk/exports.h ${CMAKE_CURRENT_BINARY_DIR}/c_host_include/tovexlink/exports.h SYMBOLIC)
add_dependencies(generic_rtsp_test generic_rtsp_c_host)
target_compile_definitions(generic_rtsp_test PRIVATE C_HOST_PATH="$<TARGET_FILE:generic_rtsp_c_host>")
# AAC sound from GStreamer's server, played into ALSA files of the test's own and recorded.
tovex_add_test(NAME generic_rtsp_aac_test SOURCES generic_rtsp_aac_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120)
target_compile_definitions(generic_rtsp_aac_test PRIVATE GST_RTSP_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/gst_rtsp_server.py")
tovex_use_camsim(generic_rtsp_aac_test)
