# The load generator (ombrix-bench, on the client library) and the peer figures (ombrix-peers: the
# socket and save floors, Redis, SQLite). bench/peers.sh runs them side by side.
add_library(ombrix_bench_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/floors.cpp)
find_package(Threads REQUIRED)
target_link_libraries(ombrix_bench_harness PUBLIC Threads::Threads)

find_package(SQLite3 QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(HIREDIS QUIET IMPORTED_TARGET hiredis)
endif()
if(SQLite3_FOUND AND HIREDIS_FOUND)
  add_executable(ombrix-peers ${CMAKE_CURRENT_LIST_DIR}/ombrix_peers.cpp)
  target_link_libraries(ombrix-peers PRIVATE ombrix_bench_harness SQLite::SQLite3 PkgConfig::HIREDIS)
endif()

if(TARGET ombrix_client)
  add_executable(ombrix-bench ${CMAKE_CURRENT_LIST_DIR}/ombrix_bench.cpp)
  target_link_libraries(ombrix-bench PRIVATE ombrix_bench_harness ombrix_client_core ombrix_core)
endif()
