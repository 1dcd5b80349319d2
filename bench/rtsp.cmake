# Receive + record of a standard RTSP stream from GStreamer's RTSP server: an SDK host against ffmpeg.
tovex_add_bench(NAME bench_rtsp SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_bench.cpp LIBS Tovexlink)
target_compile_definitions(bench_rtsp PRIVATE GST_RTSP_SERVER_SCRIPT="${TOVEX_SOURCE_ROOT}/tests/integration/gst_rtsp_server.py")
tovex_use_camsim(bench_rtsp)
