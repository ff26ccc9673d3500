// Starts the small test server (test_server.cpp) as a process of its own, for the client tests
// and the benchmark, and ends it (by its pid) when the object goes.
#pragma once

#include <sys/types.h>

class TestServerProcess {
 public:
  // Runs the server at ServerPath with the current OS2EMU_ROOT and waits until it serves.
  explicit TestServerProcess(const char* ServerPath);
  ~TestServerProcess();
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  bool Ready() const { return Ready_; }
  pid_t Pid() const { return Pid_; }

 private:
  pid_t Pid_ = -1;
  bool Ready_ = false;
};
