# The receiver: the interleaved reader over input-chosen read splits into the stream assembler, and
# the RTSP handshake against a fuzzed camera on loopback. The sources under test are built into each
# target so that the fuzzer sees their branches; the rest of the client comes from tovexlink_core.
# Seeds: corpus/receiver/, corpus/handshake/ (tests/fuzz/make_seeds.py records them from tovex-camsim).
set(_stream ${TOVEX_SOURCE_ROOT}/sdk/stream)
tovex_add_fuzz(NAME receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_fuzz.cpp
               ${_stream}/interleaved.cpp ${_stream}/stream_assembler.cpp LIBS tovexlink_core)
tovex_add_fuzz(NAME handshake SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_fuzz.cpp
               ${_stream}/rtsp_session.cpp ${_stream}/rtsp_reply.cpp LIBS tovexlink_core)
target_include_directories(fuzz_handshake PRIVATE ${TOVEX_SOURCE_ROOT}/tests)
