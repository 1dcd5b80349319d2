# The display layer against real X11 windows (its own Xvfb), and the GDI layer on memory. The 5-6-5
# screen of a depth-16 server is exercised through the renderer's tests (tests/video/renderer.cmake).
# Programs that draw text link display_lsan.cpp (the leak checker's suppressions of fontconfig's caches).
tovex_add_test(NAME platform_display_test SOURCES display_test.cpp display_lsan.cpp
  LIBS tovex_platform_display X11 LABELS unit DISPLAY)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_CAIRO_FT REQUIRED IMPORTED_TARGET cairo-ft freetype2)
tovex_add_test(NAME platform_display_gdi_test SOURCES display_gdi_test.cpp display_lsan.cpp
  LIBS tovex_platform_gdi PkgConfig::TOVEX_CAIRO_FT LABELS unit)
