# Loading and saving synthetic profiles of 1k, 10k and 100k keys.
add_executable(bench_files ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
target_link_libraries(bench_files PRIVATE ombrix_core benchmark::benchmark)
