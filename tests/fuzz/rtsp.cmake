# The parsers' sources are compiled into the target so that the fuzzer sees their coverage.
tovex_add_fuzz(NAME rtsp_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/rtsp_reply.cpp)
