# The tagged-AVI reader of the file source on arbitrary file contents: index location, entries,
# chunks and the seek search. The reader's source is built into the target so that the fuzzer sees its
# branches. Seeds: corpus/avi_reader/.
tovex_add_fuzz(NAME avi_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/avi_reader_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/record/avi_reader.cpp)
