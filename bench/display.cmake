# 1080p H.264 decoded and shown in a 1280 x 720 X11 window against libavcodec's bare decode of the same
# stream (made by the camera simulator's encoder), and the display thread's latency from the conduit
# to the end of each present; the link wraps the display layer's puts and syncs to time the presents.
pkg_check_modules(TOVEX_BENCH_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
tovex_add_bench(NAME bench_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_bench.cpp
  LIBS tovexlink_core tovex_camsim_core PkgConfig::TOVEX_BENCH_AVCODEC X11 Xext)
target_link_options(bench_display PRIVATE -Wl,--wrap=XShmPutImage,--wrap=XPutImage,--wrap=XSync)
