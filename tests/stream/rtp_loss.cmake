# The reorder buffer and the loss gate of RTP over UDP, fed scripted packet sequences.
tovex_add_test(NAME rtp_loss_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_loss_test.cpp LIBS tovexlink_core LABELS unit)
# The UDP receiver on loopback sockets: the sender filter, RTCP both ways, the wake-up, the camera's close.
tovex_add_test(NAME udp_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_media_test.cpp LIBS tovexlink_core LABELS unit)
