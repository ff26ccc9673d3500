# In-process benchmarks of queries and writes on profiles held by the table.
add_executable(ops_bench ${CMAKE_CURRENT_LIST_DIR}/ops_bench.cpp)
target_link_libraries(ops_bench PRIVATE ombrix_core benchmark::benchmark benchmark::benchmark_main)
