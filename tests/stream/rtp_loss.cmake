# The reorder buffer and the loss gate of RTP over UDP, fed scripted packet sequences.
tovex_add_test(NAME rtp_loss_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_loss_test.cpp LIBS tovexlink_core LABELS unit)
