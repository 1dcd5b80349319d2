# XviD's YV12 -> BGRA converter (the renderer's RGB video surface) against libswscale converting the
# same 1080p picture, and the two ways the renderer takes a 1080p picture into a 720p back buffer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_BENCH_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
tovex_add_bench(NAME bench_convert SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp
  LIBS tovex_platform_display PkgConfig::TOVEX_BENCH_SWSCALE)
