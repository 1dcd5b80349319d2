# Bad host input at every export (tests/integration/bad_input_test.cpp).
tovex_add_test(NAME bad_input_test SOURCES bad_input_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
