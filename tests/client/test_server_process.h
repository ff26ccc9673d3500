// Starts the test server (test_server.cpp) as a process of its own, in a working directory of its
// own that holds the profiles it serves, for the client tests and the benchmark; ends it (by its
// pid) and removes the directory when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

class TestServerProcess {
 public:
  // Runs the server at ServerPath with the current OS2EMU_ROOT and waits until it serves.
  explicit TestServerProcess(const char* ServerPath);
  ~TestServerProcess();
  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  bool Ready() const { return Ready_; }
  pid_t Pid() const { return Pid_; }
  // The server's working directory: relative profile names are opened there.
  const std::string& Directory() const { return Directory_; }

 private:
  std::string Directory_;
  pid_t Pid_ = -1;
  bool Ready_ = false;
};
