# bench_all: every program of this folder (what `make bench` builds), collected once every fragment
# has added its own.
function(tovex_collect_benchmarks)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  list(REMOVE_ITEM targets bench_all)
  add_custom_target(bench_all DEPENDS ${targets})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL tovex_collect_benchmarks)
