target_sources(tovexlink_core PRIVATE rtsp_reply.cpp rtsp_session.cpp)
