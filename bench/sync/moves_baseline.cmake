# Builds this tree's moves bench against another commit's sync engine, as the
# baseline its figures stand beside. Configure that commit's tree with this
# file as its project include, then build the one target:
#   cmake -S <other tree> -B <build dir> -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DZT_WERROR=ON -DZT_BUILD_BENCH=OFF \
#     -DCMAKE_PROJECT_INCLUDE=<this tree>/bench/sync/moves_baseline.cmake
#   cmake --build <build dir> --target zt_sync_moves_bench
# The baseline runs only as the bench's child: the mounts and the turns are
# this tree's.
include_guard(GLOBAL)
set(ZT_MOVES_BENCH_SOURCE "${CMAKE_CURRENT_LIST_DIR}/moves_bench.cpp")

function(zt_add_baseline_moves_bench)
  add_executable(zt_sync_moves_bench "${ZT_MOVES_BENCH_SOURCE}")
  target_link_libraries(zt_sync_moves_bench PRIVATE zt_options zt_sync zt_fake_tarsel)
  target_compile_definitions(zt_sync_moves_bench PRIVATE ZT_MOVES_BENCH_CHILD_ONLY)
endfunction()

# Once every target of that tree is defined.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL zt_add_baseline_moves_bench)
