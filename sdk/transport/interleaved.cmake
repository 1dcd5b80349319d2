target_sources(tovexlink_core PRIVATE interleaved.cpp)
