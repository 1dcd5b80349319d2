# The ONVIF replies' parser (pugixml underneath).
find_package(pugixml REQUIRED)
tovex_add_fuzz(NAME onvif_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_reply_fuzz.cpp
               ${TOVEX_SOURCE_ROOT}/sdk/onvif/onvif_reply.cpp LIBS pugixml::pugixml)
