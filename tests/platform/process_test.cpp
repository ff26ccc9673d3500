// Semaphores, threads, sleeping, priority, process exit and the one allocation routine.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

// Makes an unnamed semaphore that nobody owns yet. The checks are EXPECT, so a failed creation is
// recorded and the caller goes on with whatever handle it got.
HMTX CreateMutex() {
  HMTX Handle = 0;
  EXPECT_EQ(DosCreateMutexSem(nullptr, &Handle, 0, 0), NO_ERROR);
  EXPECT_NE(Handle, 0u);
  return Handle;
}

// Runs Call on a fresh thread, which owns no semaphore when it starts, and joins it before
// returning, so the caller can read Result without a lock. Call has to return by itself or the
// join blocks the test. 0xFFFF stays only if Call never assigned a result.
APIRET OnOtherThread(const std::function<APIRET()>& Call) {
  APIRET Result = 0xFFFF;
  std::thread T([&] { Result = Call(); });
  T.join();
  return Result;
}

// Follows one semaphore through its whole life on the main thread, with short-lived threads as the
// rivals. The second request brings the ownership count to 2, the first release to 1, where
// closing is still refused, and the next release to 0, after which another thread can take it.
TEST(MutexSem, OnlyTheOwnerReleasesAndNestingCounts) {
  HMTX Mutex = CreateMutex();
  EXPECT_EQ(DosReleaseMutexSem(Mutex), ERROR_NOT_OWNER) << "nobody owns it yet";
  EXPECT_FALSE(HostOwnsMutexSem(Mutex));
  ASSERT_EQ(DosRequestMutexSem(Mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
  EXPECT_TRUE(HostOwnsMutexSem(Mutex));
  EXPECT_EQ(OnOtherThread([&] { return HostOwnsMutexSem(Mutex) ? 1u : 0u; }), 0u)
      << "another thread does not own it";
  EXPECT_EQ(OnOtherThread([&] { return DosReleaseMutexSem(Mutex); }), ERROR_NOT_OWNER);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(Mutex, 0); }), ERROR_TIMEOUT);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(Mutex, 30); }), ERROR_TIMEOUT);
  EXPECT_EQ(DosRequestMutexSem(Mutex, SEM_INDEFINITE_WAIT), NO_ERROR) << "the owner may nest";
  EXPECT_EQ(DosReleaseMutexSem(Mutex), NO_ERROR);
  EXPECT_TRUE(HostOwnsMutexSem(Mutex)) << "still owned once";
  EXPECT_EQ(DosCloseMutexSem(Mutex), ERROR_SEM_BUSY) << "still owned once";
  EXPECT_EQ(DosReleaseMutexSem(Mutex), NO_ERROR);
  EXPECT_FALSE(HostOwnsMutexSem(Mutex));
  EXPECT_EQ(DosReleaseMutexSem(Mutex), ERROR_NOT_OWNER);
  // The same thread requests and releases, because ownership belongs to a thread and the main
  // thread could not release it on the other's behalf. The close below needs the semaphore
  // unowned.
  EXPECT_EQ(OnOtherThread([&] {
              APIRET Result = DosRequestMutexSem(Mutex, 1000);
              DosReleaseMutexSem(Mutex);
              return Result;
            }),
            NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(Mutex), NO_ERROR);
  EXPECT_FALSE(HostOwnsMutexSem(Mutex)) << "a closed handle names no semaphore";
  EXPECT_EQ(DosRequestMutexSem(Mutex, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCloseMutexSem(Mutex), ERROR_INVALID_HANDLE);
}

TEST(MutexSem, RefusesWhatItCannotBe) {
  HMTX Handle;
  EXPECT_EQ(DosCreateMutexSem("\\SEM32\\X", &Handle, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateMutexSem(nullptr, &Handle, 1, 0), ERROR_INVALID_PARAMETER) << "shared";
  EXPECT_EQ(DosRequestMutexSem(0, 0), ERROR_INVALID_HANDLE);
}

TEST(MutexSem, CreatedOwnedAndExcludesOtherThreads) {
  HMTX Mutex = 0;
  // The last argument, 1, makes the creating thread the owner at once, so the other thread's
  // request times out without any request having been made here.
  ASSERT_EQ(DosCreateMutexSem(nullptr, &Mutex, 0, 1), NO_ERROR);
  EXPECT_EQ(OnOtherThread([&] { return DosRequestMutexSem(Mutex, 0); }), ERROR_TIMEOUT);
  ASSERT_EQ(DosReleaseMutexSem(Mutex), NO_ERROR);
  constexpr int Threads = 4, Rounds = 2000;
  // A plain long on purpose: if two threads were ever inside together, increments could be lost
  // and the total would fall short of 4 * 2000 = 8000.
  long Counter = 0;  // guarded by Mutex alone
  std::vector<std::thread> Running;
  for (int t = 0; t < Threads; ++t) {
    Running.emplace_back([&] {
      for (int i = 0; i < Rounds; ++i) {
        DosRequestMutexSem(Mutex, SEM_INDEFINITE_WAIT);
        ++Counter;
        DosReleaseMutexSem(Mutex);
      }
    });
  }
  for (std::thread& T : Running) T.join();
  EXPECT_EQ(Counter, Threads * Rounds);
  EXPECT_EQ(DosCloseMutexSem(Mutex), NO_ERROR);
}

// A waiter tries a held semaphore only briefly: one held for long is waited for asleep, whether
// the wait has a time-out or none.
TEST(MutexSem, AWaiterSleepsWhileTheOwnerHoldsOn) {
  HMTX Mutex = CreateMutex();
  constexpr int HoldMs = 600;
  constexpr uint32_t MostCpuUs = 100000;  // far above a bounded try, far below a spin of HoldMs
  ASSERT_EQ(DosRequestMutexSem(Mutex, SEM_INDEFINITE_WAIT), NO_ERROR);
  // Counts timed waits that have ended, not threads still blocked. It goes from 0 to 1 once the
  // timed request returns.
  std::atomic<int> Waiting{0};
  uint32_t TimedCpuUs = 0, IndefiniteCpuUs = 0;
  APIRET Timed = 0xFFFF, Indefinite = 0xFFFF;
  std::thread TimedWaiter([&] {
    // Half of HoldMs is 300 ms, so this request runs out midway through the 600 ms hold. The CPU
    // figures and results are plain variables, read by the main thread only after both joins.
    TimedCpuUs = ThreadCpuUs([&] { Timed = DosRequestMutexSem(Mutex, HoldMs / 2); });
    if (Timed == NO_ERROR) DosReleaseMutexSem(Mutex);  // a wrong answer must not hang the test
    ++Waiting;
  });
  std::thread Waiter([&] {
    IndefiniteCpuUs =
        ThreadCpuUs([&] { Indefinite = DosRequestMutexSem(Mutex, SEM_INDEFINITE_WAIT); });
    DosReleaseMutexSem(Mutex);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(HoldMs));
  EXPECT_EQ(Waiting.load(), 1) << "the timed wait ended before the owner let go";
  ASSERT_EQ(DosReleaseMutexSem(Mutex), NO_ERROR);
  TimedWaiter.join();
  Waiter.join();
  EXPECT_EQ(Timed, ERROR_TIMEOUT);
  EXPECT_EQ(Indefinite, NO_ERROR) << "the sleeping waiter got the semaphore once it was free";
  EXPECT_LT(TimedCpuUs, MostCpuUs);
  EXPECT_LT(IndefiniteCpuUs, MostCpuUs);
  EXPECT_EQ(DosCloseMutexSem(Mutex), NO_ERROR);
}

std::atomic<ULONG> SeenParameter{0};
std::atomic<ULONG> SeenNumber{0};

// The number is stored before the parameter, so a thread that sees the awaited parameter also sees
// the number that belongs to it.
void RecordThread(ULONG Parameter) {
  SeenNumber = HostThreadNumber();
  SeenParameter = Parameter;  // last: the test waits for it
}

void EndThisThread(ULONG) {
  DosExit(EXIT_THREAD, 0);
  SeenParameter = 1;  // never reached
}

// Polls about once a millisecond and has no time-out: if Wanted never appears, the test hangs
// instead of failing.
void WaitFor(const std::atomic<ULONG>& Value, ULONG Wanted) {
  while (Value.load() != Wanted) DosSleep(1);
}

TEST(DosCreateThread, RunsEntryWithItsParameter) {
  TID Tid = 0;
  // The tests share this variable, so it is cleared first; a value left by an earlier one could
  // end the wait too soon.
  SeenParameter = 0;
  ASSERT_EQ(DosCreateThread(&Tid, RecordThread, 0x5EED, CREATE_READY | STACK_COMMITTED, 32768),
            NO_ERROR);
  WaitFor(SeenParameter, 0x5EED);
  EXPECT_EQ(SeenNumber.load(), Tid) << "the thread's number is its id";
  EXPECT_EQ(HostThreadNumber(), 1u) << "the main thread is thread 1";
  EXPECT_GT(Tid, 1u);
  EXPECT_EQ(HostThreadNumber(), HostThreadNumber()) << "a thread keeps its number";
  EXPECT_EQ(DosCreateThread(&Tid, RecordThread, 0, 1, 32768), ERROR_INVALID_PARAMETER)
      << "suspended threads are not offered";
}

TEST(DosExit, EndsOnlyTheThreadOrTheWholeProcess) {
  TID Tid;
  SeenParameter = 0;
  ASSERT_EQ(DosCreateThread(&Tid, EndThisThread, 0, STACK_COMMITTED, 32768), NO_ERROR);
  ASSERT_EQ(DosCreateThread(&Tid, RecordThread, 9, STACK_COMMITTED, 32768), NO_ERROR);
  WaitFor(SeenParameter, 9);  // the process lives on after the first thread ended

  int Out[2];
  ASSERT_EQ(pipe(Out), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    dup2(Out[1], STDOUT_FILENO);
    // Without a newline the text stays in stdio's buffer, so it reaches the pipe only if ending
    // the process flushes it.
    fputs("buffered", stdout);
    DosExit(EXIT_PROCESS, 7);
  }
  // The parent's copy of the write end must go, or the read below would block forever if the child
  // wrote nothing.
  close(Out[1]);
  char Buffer[32] = {};
  ssize_t N = read(Out[0], Buffer, sizeof Buffer - 1);
  close(Out[0]);
  int Status;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 7);
  EXPECT_EQ(std::string(Buffer, N > 0 ? N : 0), "buffered") << "standard output was flushed";
}

TEST(DosSetPriority, RaisesAsFarAsAllowedAndNeverFails) {
  int Before = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_FOREGROUNDSERVER, 0, 0), NO_ERROR);
  // A lower nice value means a higher priority. Equality is accepted because the system may not
  // let this process raise itself.
  EXPECT_LE(getpriority(PRIO_PROCESS, 0), Before);
  EXPECT_EQ(DosSetPriority(7, PRTYC_FOREGROUNDSERVER, 0, 0), ERROR_INVALID_PARAMETER);
}

TEST(DosSleep, WaitsAtLeastTheTimeAsked) {
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(DosSleep(20), NO_ERROR);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(20));
}

TEST(AllocateMemory, ZeroBytesGiveNullAndNullFreesNothing) {
  EXPECT_EQ(AllocateMemory(0), nullptr);
  FreeMemory(nullptr);
  auto* Block = static_cast<char*>(AllocateMemory(100));
  ASSERT_NE(Block, nullptr);
  Block[99] = 1;
  FreeMemory(Block);
}

// The failing allocation ends its process, so it runs in a forked child whose standard error and
// exit status the parent then examines.
TEST(AllocateMemory, ExhaustionReportsRuntimeError203AndExits) {
#ifdef OMBRIX_SANITIZER_BUILD
  GTEST_SKIP() << "sanitizers end the process themselves on an allocation this large";
#else
  int Err[2];
  ASSERT_EQ(pipe(Err), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    dup2(Err[1], STDERR_FILENO);
    // The limit is 256 MiB of address space and the request below is 1 GiB, so it cannot be met.
    // Set after the fork, it leaves the test process unrestricted.
    struct rlimit Limit = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &Limit);
    AllocateMemory(size_t{1} << 30);
    _exit(0);  // not reached
  }
  // The loop below reads until end of file, which comes only when every write end is closed, this
  // one included.
  close(Err[1]);
  std::string Report;
  char Buffer[256];
  ssize_t N;
  while ((N = read(Err[0], Buffer, sizeof Buffer)) > 0) Report.append(Buffer, N);
  close(Err[0]);
  int Status;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 203);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(Report.rfind("Runtime error 203", 0), 0u) << Report;
  EXPECT_NE(Report.find("in thread 1:"), std::string::npos) << Report;
  EXPECT_EQ(Report.find('\n'), Report.size() - 1) << "one line";
#endif
}

}  // namespace
