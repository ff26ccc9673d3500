# The daemon's request path measured through the real ombrixd, next to the bare floors it stands
# on: a Unix-socket ping-pong of the same sizes and the bare durable save cycle.
if(TARGET ombrix_client AND TARGET ombrixd)
  add_executable(ombrix_daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
  target_link_libraries(ombrix_daemon_bench PRIVATE ombrix_client benchmark::benchmark Threads::Threads)
  target_compile_definitions(ombrix_daemon_bench PRIVATE OMBRIXD_PATH="$<TARGET_FILE:ombrixd>")
  add_dependencies(ombrix_daemon_bench ombrixd)
endif()
