// Forks of a client whose other threads talk to the daemon without pause: each child uses the
// client library at once (connects, opens, queries, takes and frees a shared block) and ends. A
// child inherits every lock as it was at the fork, also those a thread of the parent held in the
// middle of a call, and that thread does not exist in the child: no child may hang on one.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/test_support.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a fork and the child's calls cost some 8 ms (its runtime stops the world
// at each fork; 1000 forks took 8.3 s here), so fewer forks keep the test within a few seconds.
constexpr int ForkCount = 300;
#else
constexpr int ForkCount = 1000;
#endif
// A child waits for an instance up to ConnectWaitMs (and then fails, exit code 2); one that has not
// ended well after that hangs.
constexpr int ConnectWaitMs = 10000;
constexpr int ChildWaitMs = 3 * ConnectWaitMs;
constexpr size_t QueryStackBytes = 3u << 20;

// What a child does: the library's calls that take the platform's locks. Its exit code names the
// call that failed.
int UseTheLibrary(const std::string& Profile) {
  Connection C;
  if (C.Connect(ConnectWaitMs) != 0) return 2;
  int32_t Handle = -1, Result = -2, Size = 0;
  if (OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle) != 0 || Handle < 0) return 3;
  if (OmbrixQueryProfile(C.Get(), Handle, OMBRIX_QUERY_SIZE, "App", "Key", nullptr, 0, &Result,
                         &Size) != 0 ||
      Result != 0) {
    return 4;
  }
  uint32_t Block = 0;
  if (OmbrixAllocShared(4096, &Block) != 0 || OmbrixFreeShared(Block) != 0) return 5;
  if (OmbrixCloseProfile(C.Get(), Handle, &Result) != 0) return 6;
  return 0;
}

// Waits for Pid up to ChildWaitMs: its wait status, or -1 when it still runs (it is then killed).
int WaitOrKill(pid_t Pid) {
  auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ChildWaitMs);
  int Status = 0;
  while (waitpid(Pid, &Status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > Until) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Status;
}

TEST(Forks, ForksBesideTwoQueryingThreadsNeverHang) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer takes no lock of its own allocator across a fork: a child
  // whose parent's thread was allocating at that moment hangs in its first allocation (seen: the
  // child's new thread blocked on the allocator's size-class mutex while it started). The plain
  // and ThreadSanitizer builds run the test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not safe to use in a forked child here";
#endif
  Daemon D;
  TempDir Dir;
  const std::string Profile = Dir.File("FORK.INI");
  {
    Connection C;
    ASSERT_EQ(C.Connect(), 0);
    int32_t Handle = -1, Result = -2;
    ASSERT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
    ASSERT_EQ(OmbrixWriteProfile(C.Get(), Handle, "App", "Key", "value", 5, &Result), 0);
    ASSERT_EQ(Result, 0);
  }
  std::atomic<bool> Done{false};
  std::atomic<uint64_t> Queries{0};
  auto Query = [&] {
    Connection C;
    int32_t Handle = -1;
    if (C.Connect() != 0 || OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle) != 0) return;
    char Buffer[64];
    while (!Done.load(std::memory_order_relaxed)) {
      int32_t Result = -2, Size = 0;
      OmbrixQueryProfile(C.Get(), Handle, OMBRIX_QUERY_DATA, "App", "Key", Buffer, sizeof Buffer,
                         &Result, &Size);
      Queries.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // The threads get stacks of a size no thread of the library asks for: a child's first thread
  // would otherwise be given the stack of one of them, which ThreadSanitizer takes for that thread
  // still running and stops the child.
  pthread_t Threads[2];
  pthread_attr_t Attributes;
  ASSERT_EQ(pthread_attr_init(&Attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&Attributes, QueryStackBytes), 0);
  auto Run = [](void* Body) -> void* {
    (*static_cast<decltype(Query)*>(Body))();
    return nullptr;
  };
  for (pthread_t& T : Threads) ASSERT_EQ(pthread_create(&T, &Attributes, Run, &Query), 0);
  pthread_attr_destroy(&Attributes);
  int Hung = 0, Failed = 0;
  for (int i = 0; i < ForkCount; ++i) {
    pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) _exit(UseTheLibrary(Profile));
    int Status = WaitOrKill(Pid);
    if (Status == -1) {
      ++Hung;
    } else if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
      ++Failed;
      ADD_FAILURE() << "fork " << i << " ended with status " << Status;
    }
  }
  Done.store(true);
  for (pthread_t T : Threads) pthread_join(T, nullptr);
  printf("forks: %d, hung %d, failed %d; the threads made %llu queries meanwhile\n", ForkCount,
         Hung, Failed, static_cast<unsigned long long>(Queries.load()));
  EXPECT_EQ(Hung, 0);
  EXPECT_GT(Queries.load(), static_cast<uint64_t>(ForkCount)) << "the threads were not querying";
}

}  // namespace
