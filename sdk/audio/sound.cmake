target_sources(tovexlink_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sound.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_exports.cpp)
target_link_libraries(tovexlink_core PUBLIC tovex_platform_wave)
