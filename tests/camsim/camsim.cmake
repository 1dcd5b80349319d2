# The camera simulator's own tests: parsers and packetisers in isolation, and the program itself
# driven over loopback by small clients, ffprobe and ffmpeg.
tovex_add_test(NAME camsim_tunnel_test SOURCES tunnel_test.cpp LABELS unit TIMEOUT 60)
tovex_use_camsim(camsim_tunnel_test)
tovex_add_test(NAME camsim_rtsp_test SOURCES rtsp_test.cpp LABELS unit TIMEOUT 60)
tovex_use_camsim(camsim_rtsp_test)
tovex_add_test(NAME camsim_pages_test SOURCES pages_test.cpp LIBS tovex_camsim_core LABELS unit TIMEOUT 60)
tovex_use_camsim(camsim_pages_test)
tovex_add_test(NAME camsim_faults_test SOURCES faults_test.cpp LABELS unit TIMEOUT 60)
tovex_use_camsim(camsim_faults_test)
tovex_add_test(NAME camsim_units_test SOURCES units_test.cpp LIBS tovex_camsim_core LABELS unit)
tovex_add_test(NAME camsim_cli_test SOURCES cli_test.cpp LABELS unit TIMEOUT 60)
tovex_use_camsim(camsim_cli_test)
