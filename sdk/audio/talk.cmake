target_sources(tovexlink_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wave_in.cpp ${CMAKE_CURRENT_LIST_DIR}/talk.cpp)
target_link_libraries(tovexlink_core PUBLIC voice_engine)
