target_sources(tovexlink_core PRIVATE pacing.cpp)
