# The renderer of the display (DirectDraw-like layer and XviD's converters underneath).
target_sources(tovexlink_core PRIVATE renderer.cpp)
target_link_libraries(tovexlink_core PUBLIC tovex_platform_display tovex_platform_gdi)
