# Live load runs against tovex-camsim: the SDK's driver (many clients in one process, public API
# only) and ffmpeg as the peer, each measured as a whole process (live_bench.cpp says how).
find_package(X11 REQUIRED)
add_executable(tovex-live-driver ${CMAKE_CURRENT_LIST_DIR}/live_driver.cpp)
target_link_libraries(tovex-live-driver PRIVATE Tovexlink X11::X11 Threads::Threads)
target_include_directories(tovex-live-driver PRIVATE ${TOVEX_SOURCE_ROOT})
set_target_properties(tovex-live-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
tovex_add_bench(NAME bench_live SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp)
tovex_use_camsim(bench_live)
add_dependencies(bench_live tovex-live-driver)
target_compile_definitions(bench_live PRIVATE TOVEX_ALSA_NULL_CONF="${TOVEX_SOURCE_ROOT}/tests/integration/alsa-null.conf")
add_dependencies(bench_live tovexplay)
target_link_libraries(bench_live PRIVATE X11::X11)
