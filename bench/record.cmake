# Alarm recording throughput and AVI chunk cost per frame, against fwrite of the same bytes.
tovex_add_bench(NAME bench_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_bench.cpp LIBS tovexlink_core)
