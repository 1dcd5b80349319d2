target_sources(tovexlink_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cgi_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alarm_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alarm_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_exports.cpp)
