# The standard RTSP client's parsers: camera URLs, session descriptions, login challenges, the RTP
# adapter (H.264 aggregation and parameter sets).
tovex_add_fuzz(NAME camera_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_url_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/net/camera_url.cpp)
tovex_add_fuzz(NAME sdp SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_fuzz.cpp ${TOVEX_SOURCE_ROOT}/sdk/stream/sdp.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/h264_params.cpp LIBS crypto)
tovex_add_fuzz(NAME auth_challenge SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_challenge_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/net/http_auth.cpp ${TOVEX_SOURCE_ROOT}/sdk/net/net_text.cpp LIBS crypto)
tovex_add_fuzz(NAME rtp_media SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_media_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/rtp_media.cpp ${TOVEX_SOURCE_ROOT}/sdk/stream/h264_params.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/stream/aac_rtp.cpp ${TOVEX_SOURCE_ROOT}/sdk/stream/sdp.cpp
               LIBS crypto)
