// Start-up and the end of the server threads, each run in a child process of the test so that the
// daemon's own end (DosExit of the whole process) can be seen from outside.
#include "host/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "host/platform/fault.h"
#include "host/protocol.h"
#include "ombrix_version.h"
#include "tests/host/scripted_pipe.h"
#include "tests/support/test_support.h"

namespace {

// Written by the child's script, read by the parent after the child has ended.
struct Shared {
  std::atomic<uint32_t> StartedThreads;
  std::atomic<uint32_t> Closes[3];         // instance closes by server: 0 main, 1 and 2 started
  std::atomic<uint32_t> Exits[3];          // DosExit calls by server
  std::atomic<uint32_t> SurvivorConnects;  // connects of server 2 after server 1 ended
};
Shared* Board = nullptr;

thread_local int ServerIndex = -1;
std::thread::id MainThread;

int WhichServer() {
  if (ServerIndex < 0) {
    ServerIndex = std::this_thread::get_id() == MainThread
                      ? 0
                      : static_cast<int>(Board->StartedThreads.fetch_add(1) + 1);
  }
  return ServerIndex;
}

void PauseMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Every client is remote, so every connection goes straight to its disconnect. Server 1 fails
// its disconnect at once; server 2 goes on serving; the main server fails its disconnect once
// server 1 has ended and server 2 has served three more clients.
bool EndingScript(Service S, CallArgs& Args, APIRET* Result) {
  if (S != Service::CreateNPipe && S != Service::ConnectNPipe && S != Service::QueryNPipeInfo &&
      S != Service::DisConnectNPipe && S != Service::Close && S != Service::Exit) {
    return false;
  }
  int Server = WhichServer();
  *Result = NO_ERROR;
  switch (S) {
    case Service::CreateNPipe:
      return false;  // real instances, under the test's root
    case Service::ConnectNPipe:
      if (Server == 2) {
        PauseMs(1);
        if (Board->Exits[1].load() > 0) Board->SurvivorConnects.fetch_add(1);
      }
      if (Server == 0) {
        for (int i = 0; i < 10000; ++i) {
          if (Board->Exits[1].load() > 0 && Board->SurvivorConnects.load() >= 3) break;
          PauseMs(1);
        }
      }
      return true;
    case Service::QueryNPipeInfo: {
      ULONG Remote = 1;
      memcpy(Args.Buffer, &Remote, sizeof Remote);
      return true;
    }
    case Service::DisConnectNPipe:
      if (Server != 2) *Result = ERROR_PIPE_NOT_CONNECTED;
      return true;
    case Service::Close:
      // No request is ever read, so every close is an instance's.
      Board->Closes[Server].fetch_add(1);
      return false;
    case Service::Exit:
      Board->Exits[Server].fetch_add(1);
      return false;  // the layer ends the thread or the process
    default:
      return false;
  }
}

// Runs the whole daemon in a child with its standard output and error in files of Dir; Arm sets up
// the child's faults first. Returns the child's wait status.
pid_t StartDaemonInChild(const TempDir& Dir, void (*Arm)()) {
  UseTestRoot();
  pid_t Pid = fork();
  if (Pid == 0) {
    int Out = open(Dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int Err = open(Dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Out < 0 || Err < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0) _exit(100);
    MainThread = std::this_thread::get_id();
    Arm();
    RunDaemon();
  }
  WaitForPipeServer(ProcessNamespaceRoot(), Pid, 10000);
  return Pid;
}

int RunDaemonInChild(const TempDir& Dir, void (*Arm)()) {
  pid_t Pid = StartDaemonInChild(Dir, Arm);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return Status;
}

// A client of this process: sends a close of a handle that names no open profile and returns the
// reply's Result, or 99 when no reply came.
int32_t CloseOfNoProfile(HFILE Pipe) {
  CloseRequest Request = {RequestClose, 5};
  ULONG Done = 0;
  int32_t Result = 99;
  if (DosWrite(Pipe, &Request, sizeof Request, &Done) != NO_ERROR ||
      HostWaitReadable(Pipe, 5000) != NO_ERROR ||
      DosRead(Pipe, &Result, sizeof Result, &Done) != NO_ERROR || Done != sizeof Result) {
    return 99;
  }
  return Result;
}

std::string Text(const std::vector<uint8_t>& Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}

const std::string Banner = "Ombrix for OS/2, Version " OMBRIX_VERSION "\r\n\r\n";

TEST(Startup, AFailedDisconnectEndsAStartedThreadAloneAndTheMainThreadWithTheProcess) {
  void* Page =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Page, MAP_FAILED);
  Board = new (Page) Shared{};
  TempDir Dir;
  int Status = RunDaemonInChild(Dir, [] {
    FaultReset();
    FaultSetScript(EndingScript);
  });
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_EQ(Board->StartedThreads.load(), 2u) << "two threads were started";
  EXPECT_EQ(Board->Closes[1].load(), 1u) << "the started thread closed its instance";
  EXPECT_EQ(Board->Exits[1].load(), 1u) << "and ended itself";
  EXPECT_GE(Board->SurvivorConnects.load(), 3u) << "the other started thread went on serving";
  EXPECT_EQ(Board->Closes[2].load(), 0u);
  EXPECT_EQ(Board->Closes[0].load(), 1u) << "the main thread closed its instance";
  EXPECT_EQ(Board->Exits[0].load(), 1u) << "and ended the process";
  EXPECT_EQ(Text(ReadFileBytes(Dir.File("stdout"))), Banner);
  EXPECT_EQ(Text(ReadFileBytes(Dir.File("stderr"))), "");
  munmap(Page, sizeof(Shared));
}

TEST(Startup, WithoutItsStartedThreadsTheDaemonServesOneClientAtATimeInTheMainThread) {
  TempDir Dir;
  pid_t Pid = StartDaemonInChild(Dir, [] {
    FaultReset();
    FaultFailNth(Service::CreateThread, 1, ERROR_NOT_ENOUGH_MEMORY, true);
  });
  HFILE First = 0, Second = 0;
  ASSERT_EQ(HostOpenPipeClient(ProfilePipeName, 5000, &First), NO_ERROR);
  EXPECT_EQ(CloseOfNoProfile(First), -1);
  EXPECT_EQ(HostOpenPipeClient(ProfilePipeName, 300, &Second), ERROR_PIPE_BUSY)
      << "the one instance is taken";
  DosClose(First);
  ASSERT_EQ(HostOpenPipeClient(ProfilePipeName, 5000, &Second), NO_ERROR);
  EXPECT_EQ(CloseOfNoProfile(Second), -1) << "the instance serves the next client";
  DosClose(Second);
  kill(Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
  EXPECT_EQ(Text(ReadFileBytes(Dir.File("stderr"))), "");
}

TEST(Startup, ATableLockThatCannotBeMadeEndsStartUpAsMemoryExhaustionDoes) {
  TempDir Dir;
  int Status = RunDaemonInChild(Dir, [] {
    FaultReset();
    FaultFailNth(Service::CreateMutexSem, 1, ERROR_NOT_ENOUGH_MEMORY, false);
  });
  ASSERT_TRUE(WIFEXITED(Status)) << Status;
  EXPECT_EQ(WEXITSTATUS(Status), 203);
  EXPECT_EQ(Text(ReadFileBytes(Dir.File("stdout"))), Banner) << "the banner comes first";
  std::string Err = Text(ReadFileBytes(Dir.File("stderr")));
  EXPECT_EQ(Err.rfind("Runtime error 203", 0), 0u) << Err;
  EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << "one line";
}

}  // namespace
