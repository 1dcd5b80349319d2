# The snapshot JPEG encoder. Floating-point contraction stays off so that every build quantises the
# same way (a fused multiply-add rounds differently).
target_sources(tovexlink_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/snapshot_encoder.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/snapshot_encoder.cpp TARGET_DIRECTORY tovexlink_core
                            PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
