/*
 * Forks a child connected to the test by two pipes, one for each direction, and gives both sides a
 * Channel carrying whole 32-bit words. Child owns the parent's pipe ends and the pid: Wait reaps
 * once and keeps the status, and destruction kills whatever has not been reaped. The remaining
 * helpers drop privileges, set up a temporary root directory and read clocks.
 */
#include "tests/platform/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

void Channel::Send(uint32_t Word) {
  ssize_t Written = write(WriteFd_, &Word, sizeof(Word));
  (void)Written;
}

bool Channel::Receive(uint32_t* Word, int TimeoutMs) {
  pollfd Poll{ReadFd_, POLLIN, 0};
  int64_t Deadline = MonotonicMs() + TimeoutMs;
  for (;;) {
    int Left = static_cast<int>(Deadline - MonotonicMs());
    // An interrupted poll goes round again with only the time left; the clamp to 0 matters because
    // a negative timeout would wait forever.
    int Ready = poll(&Poll, 1, Left > 0 ? Left : 0);
    if (Ready > 0) break;
    if (Ready == 0) return false;
  }
  ssize_t Got;
  do {
    Got = read(ReadFd_, Word, sizeof(*Word));
  } while (Got < 0 && errno == EINTR);
  // End of file reads 0 bytes, so a closed far side gives false.
  return Got == sizeof(*Word);
}

uint32_t Channel::Next(int TimeoutMs) {
  uint32_t Word = NoWord;
  return Receive(&Word, TimeoutMs) ? Word : NoWord;
}

Child::Child(std::function<int(Channel&)> Body) {
  int ToChild[2];
  int FromChild[2];
  if (pipe2(ToChild, O_CLOEXEC) != 0 || pipe2(FromChild, O_CLOEXEC) != 0) abort();
  // Text still buffered at the fork would be printed twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  Pid_ = fork();
  if (Pid_ < 0) abort();
  if (Pid_ == 0) {
    // A test ended from outside (a time-out) must not leave its children running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A side that kept its copy of the far write end would never see end of file.
    close(ToChild[1]);
    close(FromChild[0]);
    Channel Mine(ToChild[0], FromChild[1]);
    int Code = Body(Mine);
    if (::testing::Test::HasFailure() && Code == 0) Code = 1;
    fflush(stdout);
    fflush(stderr);
    // Skips the exit handlers and static destructors inherited from the test process.
    _exit(Code);
  }
  close(ToChild[0]);
  close(FromChild[1]);
  Fds_[0] = FromChild[0];
  Fds_[1] = ToChild[1];
  Channel_ = new Channel(FromChild[0], ToChild[1]);
}

Child::~Child() {
  if (!Reaped_) Kill();
  delete Channel_;
  close(Fds_[0]);
  close(Fds_[1]);
}

int Child::Wait() {
  if (!Reaped_) {
    while (waitpid(Pid_, &Status_, 0) < 0 && errno == EINTR) {
    }
    Reaped_ = true;
  }
  if (WIFEXITED(Status_)) return WEXITSTATUS(Status_);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(Status_)) return 128 + WTERMSIG(Status_);
  return -1;
}

void Child::Kill() {
  // Once reaped, the pid may belong to another process.
  if (Reaped_) return;
  kill(Pid_, SIGKILL);
  Wait();
}

bool BecomeNobody() {
  const gid_t Nobody = 65534;
  // Groups go first: after the uid changes, the process may no longer change them.
  return setgroups(0, nullptr) == 0 && setresgid(Nobody, Nobody, Nobody) == 0 &&
         setresuid(Nobody, Nobody, Nobody) == 0;
}

TestRoot::TestRoot() {
  char Template[] = "/tmp/ombrix-root-XXXXXX";
  if (mkdtemp(Template) == nullptr) abort();
  Path_ = Template;
  setenv("OS2EMU_ROOT", Path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  unsetenv("OS2EMU_ROOT");
  std::error_code Ignored;
  std::filesystem::remove_all(Path_, Ignored);
}

int64_t MonotonicMs() {
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

uint32_t ThreadCpuUs(const std::function<void()>& Body) {
  auto Now = [] {
    timespec T;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<int64_t>(T.tv_sec) * 1000000 + T.tv_nsec / 1000;
  };
  int64_t Start = Now();
  Body();
  return static_cast<uint32_t>(Now() - Start);
}
