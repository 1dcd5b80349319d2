# The decoder and display thread of a client.
target_sources(tovexlink_core PRIVATE display.cpp)
target_link_libraries(tovexlink_core PUBLIC hi_mjpeg_dec_w)
