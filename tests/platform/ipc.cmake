# The pipes, the namespace root and the shared memory arena, tested with real processes.
add_library(ombrix_child_process STATIC ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
target_link_libraries(ombrix_child_process PUBLIC GTest::gtest)
ombrix_add_test(ombrix_ipc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_memory_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pipes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/namespace_test.cpp ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp
  LIBS ombrix_platform ombrix_child_process)
