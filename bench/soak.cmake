# Soak run (make soak MINUTES=N): 16 live clients with recordings, snapshots and reconnects, memory,
# descriptors and threads reported over time (bench/soak.cpp).
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE Tovexlink Threads::Threads)
target_include_directories(soak PRIVATE ${TOVEX_SOURCE_ROOT})
target_compile_definitions(soak PRIVATE TOVEX_ALSA_NULL_CONF="${TOVEX_SOURCE_ROOT}/tests/integration/alsa-null.conf")
set_target_properties(soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
tovex_use_camsim(soak)
