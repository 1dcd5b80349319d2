# The standard RTSP client against tovex-camsim's standard RTSP mode.
tovex_add_test(NAME camsim_generic_test SOURCES camsim_generic_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(camsim_generic_test)
