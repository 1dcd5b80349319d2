# Every camsim fault against live clients (tests/integration/fault_matrix_test.cpp).
tovex_add_test(NAME fault_matrix_test SOURCES fault_matrix_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(fault_matrix_test)
