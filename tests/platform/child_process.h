// Real processes for the pipe and shared memory tests: a forked child that runs a body and talks
// to the test through two pipes. A body may use GoogleTest's EXPECT_* macros: their messages are
// printed by the child, and a child with a failed expectation ends with exit code 1. Also the
// processor time of a thread's wait, which tells a waiter that sleeps from one that spins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

// One end of the conversation between a test and a child: 32-bit words in both directions.
class Channel {
 public:
  Channel(int ReadFd, int WriteFd) : ReadFd_(ReadFd), WriteFd_(WriteFd) {}
  void Send(uint32_t Word);
  // Waits up to TimeoutMs for a word; false on time-out or when the other side has gone.
  bool Receive(uint32_t* Word, int TimeoutMs = 20000);
  // Receive that returns the word, or 0xFFFFFFFF when none came.
  uint32_t Next(int TimeoutMs = 20000);

 private:
  int ReadFd_;
  int WriteFd_;
};

constexpr uint32_t NoWord = 0xFFFFFFFF;

class Child {
 public:
  // Forks at once; the child runs Body and ends with its result (1 when an expectation failed).
  explicit Child(std::function<int(Channel&)> Body);
  // A child still running is killed (by its pid) and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return Pid_; }
  Channel& Talk() { return *Channel_; }
  void Send(uint32_t Word) { Channel_->Send(Word); }
  uint32_t Next(int TimeoutMs = 20000) { return Channel_->Next(TimeoutMs); }
  // Waits for the child to end: its exit code, or 128 + the signal that ended it.
  int Wait();
  // Ends the child with SIGKILL and reaps it.
  void Kill();

 private:
  pid_t Pid_ = -1;
  bool Reaped_ = false;
  int Status_ = 0;
  Channel* Channel_ = nullptr;
  int Fds_[2] = {-1, -1};
};

// Switches the calling process to uid and gid 65534 with no supplementary groups. False when
// that fails (for example when the process is not root).
bool BecomeNobody();

// The namespace root for one test: a fresh directory under /tmp, named by OS2EMU_ROOT while the
// object lives, removed afterwards.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  const std::string& Path() const { return Path_; }

 private:
  std::string Path_;
};

// Milliseconds on a monotonic clock.
int64_t MonotonicMs();

// The processor time in microseconds that the calling thread spends in Body.
uint32_t ThreadCpuUs(const std::function<void()>& Body);
