target_sources(tovexlink_core PRIVATE big_buffer.cpp)
