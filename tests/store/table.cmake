# The profile table: slots, the window, sharing entries, failed opens and closes.
ombrix_add_test(profile_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_table_test.cpp
  LIBS ombrix_core)
