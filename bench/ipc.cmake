# The pipe and shared memory against a bare Unix socket: needs the test server of tests/client.
# The client code over the tree's one platform library, so the process has one arena view.
if(TARGET ombrix_test_server AND TARGET ombrix_client_core)
  add_executable(bench_ipc ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp)
  target_link_libraries(bench_ipc PRIVATE ombrix_client_core ombrix_test_server_process
                        benchmark::benchmark)
  target_compile_definitions(bench_ipc PRIVATE
    OMBRIX_TEST_SERVER="$<TARGET_FILE:ombrix_test_server>")
  add_dependencies(bench_ipc ombrix_test_server)
endif()
