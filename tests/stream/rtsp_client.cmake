tovex_add_test(NAME rtsp_client_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_client_units_test.cpp
               LIBS tovexlink_core LABELS unit)
# AAC in RTP: the format parameters and the depacketiser.
tovex_add_test(NAME aac_rtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aac_rtp_test.cpp LIBS tovexlink_core LABELS unit)
