# Decoded pictures for the host against tovex-camsim, compared with the window on Xvfb
# (tests/integration/host_pictures_test.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_TEST_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
tovex_add_test(NAME host_pictures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_pictures_test.cpp
  LIBS Tovexlink X11 PkgConfig::TOVEX_TEST_SWSCALE nlohmann_json::nlohmann_json
  LABELS integration DISPLAY TIMEOUT 120 ENV ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa-null.conf)
tovex_use_camsim(host_pictures_test)
