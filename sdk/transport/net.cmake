target_sources(tovexlink_core PRIVATE net_socket.cpp net_text.cpp)
