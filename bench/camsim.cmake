# Load run of the camera simulator (many cameras, one encoded stream sent to every client).
tovex_add_bench(NAME bench_camsim_load SOURCES camsim_load.cpp)
tovex_use_camsim(bench_camsim_load)
