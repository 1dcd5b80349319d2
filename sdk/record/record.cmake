target_sources(tovexlink_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alarm_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avi_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_exports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder_lock.cpp)
