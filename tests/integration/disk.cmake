# Recordings onto a disk that fills up (tests/integration/disk_fault_test.cpp).
tovex_add_test(NAME disk_fault_test SOURCES disk_fault_test.cpp LIBS tovexlink_core tovex_record_test_util
  nlohmann_json::nlohmann_json LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(disk_fault_test)
