# The alarm recording file reader on arbitrary file contents: recognition, the index found through the
# trailer, the rebuild and its append. The reader's source is built into the target so that the fuzzer
# sees its branches. Seeds: corpus/alarm/.
tovex_add_fuzz(NAME alarm_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/alarm_fuzz.cpp ${TOVEX_SOURCE_ROOT}/sdk/record/alarm_file.cpp)
