/*
 * Forks a child that runs the server program in a fresh temporary directory with its standard
 * output on a pipe, while the parent reads that pipe. Ready_ becomes true only when the first six
 * bytes are "ready\n"; a step that fails before that leaves it false. The destructor kills and
 * reaps the child before it removes the directory.
 */
#include "tests/client/test_server_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

TestServerProcess::TestServerProcess(const char* ServerPath) {
  char Template[] = "/tmp/ombrix-server-XXXXXX";
  if (mkdtemp(Template) == nullptr) return;
  Directory_ = Template;
  int Out[2];
  if (pipe(Out) != 0) return;
  fflush(stdout);
  Pid_ = fork();
  if (Pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the server goes with the test or benchmark that ran it
    dup2(Out[1], STDOUT_FILENO);
    close(Out[0]);
    close(Out[1]);
    if (chdir(Directory_.c_str()) != 0) _exit(126);
    execl(ServerPath, ServerPath, static_cast<char*>(nullptr));
    fprintf(stderr, "cannot run %s: %s\n", ServerPath, strerror(errno));
    _exit(127);
  }
  // While the parent held this write end, a server that died early would never end the stream.
  close(Out[1]);
  char Line[16] = {};
  size_t Have = 0;
  while (Pid_ > 0 && Have < 6) {
    ssize_t Got = read(Out[0], Line + Have, 6 - Have);
    if (Got <= 0 && errno != EINTR) break;
    if (Got > 0) Have += static_cast<size_t>(Got);
  }
  close(Out[0]);
  Ready_ = Have == 6 && memcmp(Line, "ready\n", 6) == 0;
}

TestServerProcess::~TestServerProcess() {
  if (Pid_ > 0) {
    kill(Pid_, SIGKILL);
    int Status;
    while (waitpid(Pid_, &Status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code Ignored;
  if (!Directory_.empty()) std::filesystem::remove_all(Directory_, Ignored);
}
