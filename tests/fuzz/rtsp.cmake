# The parsers' sources are compiled into the target so that the fuzzer sees their coverage.
tovex_add_fuzz(NAME rtsp_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/rtsp_reply.cpp)
# RTP over UDP: the reorder buffer and the loss gate over any arrival order (seeds: corpus/rtp_reorder/).
tovex_add_fuzz(NAME rtp_reorder SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_reorder_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/rtp_reorder.cpp ${TOVEX_SOURCE_ROOT}/sdk/stream/loss_gate.cpp)
