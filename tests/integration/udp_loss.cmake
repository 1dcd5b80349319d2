# RTP over UDP through seeded loss, reordering and duplicates (tovex-camsim's faults): the recording
# and the loss counters against what the simulator's log says it did.
tovex_add_test(NAME udp_loss_test SOURCES udp_loss_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(udp_loss_test)
