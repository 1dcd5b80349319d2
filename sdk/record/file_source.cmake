# The file source (recorded-file playback), the tagged-AVI reader and the replay exports.
target_sources(tovexlink_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/avi_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replay_exports.cpp)
