# The frame callback's cost: two driver processes (with and without the callback) against one camsim.
add_executable(tovex-frames-driver ${CMAKE_CURRENT_LIST_DIR}/frames_driver.cpp)
target_link_libraries(tovex-frames-driver PRIVATE Tovexlink Threads::Threads)
target_include_directories(tovex-frames-driver PRIVATE ${TOVEX_SOURCE_ROOT})
set_target_properties(tovex-frames-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
tovex_add_bench(NAME bench_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_bench.cpp LIBS nlohmann_json::nlohmann_json)
tovex_use_camsim(bench_frames)
add_dependencies(bench_frames tovex-frames-driver)
