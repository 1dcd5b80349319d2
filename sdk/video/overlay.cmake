# The default overlay and the device-context calls for hosts' draw callbacks (KVNET_Dc*).
target_sources(tovexlink_core PRIVATE overlay.cpp overlay_dc.cpp)
