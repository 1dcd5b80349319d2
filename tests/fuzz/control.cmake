# The camera control reply parsers (image settings, motion regions, alarm reply). The parsers' sources
# are built into each target so that the fuzzer sees their branches. Seeds: corpus/control_<x>/.
set(_control_text ${TOVEX_SOURCE_ROOT}/sdk/control/scan.cpp ${TOVEX_SOURCE_ROOT}/sdk/net/net_text.cpp)
tovex_add_fuzz(NAME control_image_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/control/cgi_reply.cpp ${_control_text})
target_compile_definitions(fuzz_control_image_reply PRIVATE CONTROL_FUZZ_PARSER=1)
tovex_add_fuzz(NAME control_md_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/control/cgi_reply.cpp ${_control_text})
target_compile_definitions(fuzz_control_md_reply PRIVATE CONTROL_FUZZ_PARSER=2)
tovex_add_fuzz(NAME control_alarm_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/control/alarm_text.cpp ${_control_text})
target_compile_definitions(fuzz_control_alarm_reply PRIVATE CONTROL_FUZZ_PARSER=3)
