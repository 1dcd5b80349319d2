target_sources(tovexlink_core PRIVATE rtsp_source.cpp)
