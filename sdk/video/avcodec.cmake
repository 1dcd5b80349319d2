# H.264 decoding: libavcodec loaded at run time. Only its headers are used at build time (struct
# layouts of major 59); the library itself is never linked.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVEX_AVCODEC_HEADERS REQUIRED libavcodec>=59 libavutil>=57)
target_sources(tovexlink_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/h264_decoder_lib.cpp)
target_include_directories(tovexlink_core PRIVATE ${TOVEX_AVCODEC_HEADERS_INCLUDE_DIRS})
target_link_libraries(tovexlink_core PUBLIC ${CMAKE_DL_LIBS})
