# The text helpers' sources are compiled into each target so that the fuzzer sees their coverage.
foreach(target text_lines text_element text_base64)
  tovex_add_fuzz(NAME ${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp
                 ${TOVEX_SOURCE_ROOT}/sdk/net/net_text.cpp)
endforeach()
