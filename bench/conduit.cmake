tovex_add_bench(NAME bench_conduit SOURCES conduit_bench.cpp LIBS tovexlink_core)
