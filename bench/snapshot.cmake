# The snapshot encoder at 1920 x 1080 against libjpeg-turbo compressing the same picture at 4:4:4 and
# the same quantisation tables (its quality 85 scales the example tables to 30 %).
tovex_add_bench(NAME bench_snapshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_bench.cpp LIBS tovexlink_core turbojpeg)
