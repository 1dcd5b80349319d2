# Sound goes to ALSA's null device (tests/integration/alsa-null.conf), so no sound card is needed.
set(TOVEX_INTEGRATION_ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_add_test(NAME live_client_test SOURCES live_client_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ${TOVEX_INTEGRATION_ENV})
tovex_use_camsim(live_client_test)
tovex_add_test(NAME live_picture_test SOURCES live_picture_test.cpp LIBS Tovexlink X11 nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 120 ENV ${TOVEX_INTEGRATION_ENV})
tovex_use_camsim(live_picture_test)
tovex_add_test(NAME live_record_test SOURCES live_record_test.cpp LIBS tovexlink_core nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ${TOVEX_INTEGRATION_ENV})
tovex_use_camsim(live_record_test)
tovex_add_test(NAME live_display_test SOURCES live_display_test.cpp LIBS tovexlink_core turbojpeg nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120 ENV ${TOVEX_INTEGRATION_ENV})
tovex_use_camsim(live_display_test)
# Sound into ALSA file PCMs of the test's own (the test sets ALSA_CONFIG_PATH itself).
tovex_add_test(NAME live_audio_test SOURCES live_audio_test.cpp LIBS tovexlink_core nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120)
tovex_use_camsim(live_audio_test)
tovex_add_test(NAME live_talk_test SOURCES live_talk_test.cpp LIBS Tovexlink nlohmann_json::nlohmann_json
  LABELS integration TIMEOUT 120)
tovex_use_camsim(live_talk_test)
