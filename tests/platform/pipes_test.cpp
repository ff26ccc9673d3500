// Named pipes across real processes: servers and clients are forked children with a namespace
// root of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/fault.h"
#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

constexpr const char* PipeName = "\\PIPE\\OMBX\\PRF";
constexpr ULONG PipeMode = 3;  // blocking byte pipe, at most three instances
constexpr uint32_t Go = 1;

APIRET CreateInstance(HPIPE* Handle, const char* Name = PipeName, ULONG Mode = PipeMode) {
  return DosCreateNPipe(Name, Handle, NP_ACCESS_DUPLEX, Mode, 8, 260, 5000);
}

// One server thread: takes clients one after another on its instance and answers each message
// with the same bytes, until Rounds clients have been served.
void ServeEcho(HPIPE Pipe, int Rounds) {
  for (int Round = 0; Round < Rounds; Round++) {
    ASSERT_EQ(DosConnectNPipe(Pipe), NO_ERROR);
    ULONG Identity = 0xFFFFFFFF;
    EXPECT_EQ(DosQueryNPipeInfo(Pipe, 2, &Identity, sizeof(Identity)), NO_ERROR);
    EXPECT_EQ(Identity, 0u) << "a client of the same user";
    char Buffer[260];
    ULONG Got = 0;
    while (DosRead(Pipe, Buffer, sizeof(Buffer), &Got) == NO_ERROR && Got > 0) {
      ULONG Written = 0;
      if (DosWrite(Pipe, Buffer, Got, &Written) != NO_ERROR) break;
    }
    EXPECT_EQ(DosDisConnectNPipe(Pipe), NO_ERROR);
  }
  EXPECT_EQ(DosClose(Pipe), NO_ERROR);
}

// A server process of PipeMode's three instances, each on a thread of its own serving Rounds
// clients; it says 0 once they all exist.
int EchoServer(Channel& Parent, int Rounds) {
  HPIPE Pipes[3];
  for (HPIPE& Pipe : Pipes) {
    if (CreateInstance(&Pipe) != NO_ERROR) return 2;
  }
  HPIPE Extra = 0;
  EXPECT_EQ(CreateInstance(&Extra), ERROR_PIPE_BUSY) << "one more than the pipe mode allows";
  std::vector<std::thread> Servers;
  for (HPIPE Pipe : Pipes) Servers.emplace_back(ServeEcho, Pipe, Rounds);
  Parent.Send(0);
  for (std::thread& T : Servers) T.join();
  return 0;
}

// Sends Text and expects it back.
bool Exchange(HFILE Pipe, const std::string& Text) {
  ULONG Written = 0;
  if (DosWrite(Pipe, Text.data(), static_cast<ULONG>(Text.size()), &Written) != NO_ERROR)
    return false;
  std::string Back(Text.size(), '\0');
  ULONG Have = 0;
  while (Have < Text.size()) {
    ULONG Got = 0;
    if (DosRead(Pipe, Back.data() + Have, static_cast<ULONG>(Text.size()) - Have, &Got) !=
            NO_ERROR ||
        Got == 0) {
      return false;
    }
    Have += Got;
  }
  return Back == Text;
}

// A client process: connects with TimeoutMs, reports the result and the time it took, exchanges
// a message, then stays connected until told to go.
int Client(Channel& Parent, LONG TimeoutMs) {
  HFILE Pipe = 0;
  int64_t Start = MonotonicMs();
  APIRET Result = HostOpenPipeClient(PipeName, TimeoutMs, &Pipe);
  Parent.Send(Result);
  Parent.Send(static_cast<uint32_t>(MonotonicMs() - Start));
  if (Result != NO_ERROR) return 0;
  EXPECT_TRUE(Exchange(Pipe, "hello from " + std::to_string(getpid())));
  Parent.Next();
  EXPECT_EQ(DosClose(Pipe), NO_ERROR);
  return 0;
}

// A reader polls only briefly before it sleeps: waiting through a second of silence, the server's
// read on its instance, the client's wait for a reply and the client's read of it each use a
// sliver of processor time. The bound is generous; it tells polling that stops from polling that
// does not.
TEST(Pipes, AWaitingReaderUsesNoProcessorTime) {
  TestRoot Root;
  static constexpr int SilenceMs = 1000;
  constexpr uint32_t MostCpuUs = 100000;
  Child Server([](Channel& Parent) {
    HPIPE Pipe = 0;
    if (CreateInstance(&Pipe) != NO_ERROR) return 2;
    Parent.Send(0);
    EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR);
    char Byte = 0;
    ULONG Got = 0;
    Parent.Send(ThreadCpuUs([&] { EXPECT_EQ(DosRead(Pipe, &Byte, 1, &Got), NO_ERROR); }));
    for (int Reply = 0; Reply < 2; ++Reply) {
      Parent.Next();  // the client waits for this reply
      std::this_thread::sleep_for(std::chrono::milliseconds(SilenceMs));
      ULONG Written = 0;
      EXPECT_EQ(DosWrite(Pipe, &Byte, 1, &Written), NO_ERROR);
    }
    Parent.Next();
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  HFILE Pipe = 0;
  ASSERT_EQ(HostOpenPipeClient(PipeName, 20000, &Pipe), NO_ERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(SilenceMs));
  ULONG Written = 0;
  ASSERT_EQ(DosWrite(Pipe, "q", 1, &Written), NO_ERROR);
  EXPECT_LT(Server.Next(), MostCpuUs) << "the server's read";
  Server.Send(Go);
  EXPECT_LT(ThreadCpuUs([&] { EXPECT_EQ(HostWaitReadable(Pipe, 20000), NO_ERROR); }), MostCpuUs)
      << "the client's wait";
  char Byte = 0;
  ULONG Got = 0;
  ASSERT_EQ(DosRead(Pipe, &Byte, 1, &Got), NO_ERROR);
  Server.Send(Go);
  EXPECT_LT(ThreadCpuUs([&] { EXPECT_EQ(DosRead(Pipe, &Byte, 1, &Got), NO_ERROR); }), MostCpuUs)
      << "the client's read";
  EXPECT_EQ(Got, 1u);
  Server.Send(Go);
  EXPECT_EQ(DosClose(Pipe), NO_ERROR);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(Pipes, ThreeInstancesServeThreeClientsAndAFourthWaitsInTheQueue) {
  TestRoot Root;
  Child Server([](Channel& Parent) { return EchoServer(Parent, 2); });
  ASSERT_EQ(Server.Next(), 0u);
  Child First([](Channel& Parent) { return Client(Parent, 20000); });
  Child Second([](Channel& Parent) { return Client(Parent, 20000); });
  Child Third([](Channel& Parent) { return Client(Parent, 20000); });
  for (Child* C : {&First, &Second, &Third}) {
    EXPECT_EQ(C->Next(), NO_ERROR);
    C->Next();
  }
  EXPECT_FALSE(HostPipeHasWaiters(PipeName)) << "three served clients wait for nothing";
  Child Impatient([](Channel& Parent) { return Client(Parent, 300); });
  EXPECT_EQ(Impatient.Next(), ERROR_PIPE_BUSY) << "no instance is free within its time-out";
  EXPECT_GE(Impatient.Next(), 300u);
  EXPECT_EQ(Impatient.Wait(), 0);
  EXPECT_FALSE(HostPipeHasWaiters(PipeName)) << "a client that gave up waits no more";
  Child Patient([](Channel& Parent) { return Client(Parent, 20000); });
  uint32_t Word = 0;
  EXPECT_FALSE(Patient.Talk().Receive(&Word, 300)) << "still waiting while all three are busy";
  EXPECT_TRUE(HostPipeHasWaiters(PipeName)) << "and it says so";
  First.Send(Go);
  EXPECT_EQ(First.Wait(), 0);
  EXPECT_EQ(Patient.Next(), NO_ERROR) << "served once an instance came free";
  EXPECT_FALSE(HostPipeHasWaiters(PipeName)) << "a served client waits no more";
  Patient.Next();
  for (Child* C : {&Second, &Third, &Patient}) {
    C->Send(Go);
    EXPECT_EQ(C->Wait(), 0);
  }
  Child Last([](Channel& Parent) { return Client(Parent, 20000); });
  Child Other([](Channel& Parent) { return Client(Parent, 20000); });
  for (Child* C : {&Last, &Other}) {
    EXPECT_EQ(C->Next(), NO_ERROR);
    C->Next();
    C->Send(Go);
    EXPECT_EQ(C->Wait(), 0);
  }
  EXPECT_EQ(Server.Wait(), 0);
}

// A lease whose linger would keep its instance for a minute keeps it from nobody: once a client
// waits, the server takes the idle instance back (the lease's socket is bound, so the server may),
// the lease's next write fails before any byte went, and a new instance serves it. Asked, a lease
// gives an idle instance back at once.
TEST(Pipes, ALeasesIdleInstanceGoesToAWaitingClient) {
  TestRoot Root;
  Child Server([](Channel& Parent) { return EchoServer(Parent, 2); });  // six clients in all
  ASSERT_EQ(Server.Next(), 0u);
  Child First([](Channel& Parent) { return Client(Parent, 20000); });
  Child Second([](Channel& Parent) { return Client(Parent, 20000); });
  for (Child* C : {&First, &Second}) {
    EXPECT_EQ(C->Next(), NO_ERROR);
    C->Next();
  }
  HLEASE Lease = nullptr;
  ASSERT_EQ(HostOpenPipeLease(PipeName, 20000, 60000000, &Lease), NO_ERROR);
  HFILE Pipe = 0;
  ASSERT_EQ(HostTakePipe(Lease, &Pipe), NO_ERROR);
  EXPECT_TRUE(Exchange(Pipe, "lease"));
  HostGivePipe(Lease, 1);
  Child Waiting([](Channel& Parent) { return Client(Parent, 20000); });
  EXPECT_EQ(Waiting.Next(), NO_ERROR) << "served on the instance the server took back";
  Waiting.Next();
  ASSERT_EQ(HostTakePipe(Lease, &Pipe), NO_ERROR);
  ULONG Written = 0;
  EXPECT_EQ(DosWrite(Pipe, "x", 1, &Written), ERROR_BROKEN_PIPE) << "nothing reached the server";
  HostGivePipe(Lease, 0);
  // The instance that served the waiting client has served its two; the first client's is free
  // once that client goes.
  for (Child* C : {&Waiting, &First}) {
    C->Send(Go);
    EXPECT_EQ(C->Wait(), 0);
  }
  ASSERT_EQ(HostTakePipe(Lease, &Pipe), NO_ERROR) << "a new instance for the next use";
  EXPECT_TRUE(Exchange(Pipe, "lease again"));
  HostGivePipe(Lease, 1);
  EXPECT_EQ(HostReleasePipe(Lease), 1) << "its idle instance, given back when asked";
  EXPECT_EQ(HostReleasePipe(Lease), 0) << "no instance left to give back";
  HostClosePipeLease(Lease);
  Second.Send(Go);
  EXPECT_EQ(Second.Wait(), 0);
  Child Last([](Channel& Parent) { return Client(Parent, 20000); });
  EXPECT_EQ(Last.Next(), NO_ERROR);
  Last.Next();
  Last.Send(Go);
  EXPECT_EQ(Last.Wait(), 0);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(Pipes, ASecondProcessCannotCreateTheInstanceUntilTheFirstHasEnded) {
  TestRoot Root;
  auto Holder = [](Channel& Parent) {
    HPIPE Pipe = 0;
    Parent.Send(CreateInstance(&Pipe));
    Parent.Next();
    return 0;
  };
  auto Try = [](Channel& Parent) {
    HPIPE Pipe = 0;
    Parent.Send(CreateInstance(&Pipe));
    return 0;
  };
  Child First(Holder);
  ASSERT_EQ(First.Next(), NO_ERROR);
  Child Refused(Try);
  EXPECT_EQ(Refused.Next(), ERROR_PIPE_BUSY);
  // Killed, not closed: the socket stays behind and the lock goes with the process.
  First.Kill();
  struct stat St;
  EXPECT_EQ(lstat((Root.Path() + "/pipe/OMBX/PRF").c_str(), &St), 0);
  Child Clients([](Channel& Parent) {
    HFILE Pipe = 0;
    Parent.Send(HostOpenPipeClient(PipeName, 200, &Pipe));
    return 0;
  });
  EXPECT_EQ(Clients.Next(), ERROR_PIPE_NOT_CONNECTED) << "a stale socket serves nobody";
  bool Served = true;
  EXPECT_EQ(HostQueryPipeServer(PipeName, &Served), NO_ERROR);
  EXPECT_FALSE(Served) << "the lock went with the process";
  Child Second(Holder);
  EXPECT_EQ(Second.Next(), NO_ERROR) << "the first process has ended";
  Second.Send(Go);
  EXPECT_EQ(Second.Wait(), 0);
}

TEST(Pipes, InstancesOfOneProcessAreLimitedByThePipeMode) {
  TestRoot Root;
  Child Run([&](Channel&) {
    HPIPE Pipes[3];
    for (HPIPE& P : Pipes) EXPECT_EQ(CreateInstance(&P), NO_ERROR);
    HPIPE Fourth = 0;
    EXPECT_EQ(CreateInstance(&Fourth, "\\pipe\\Ombx\\prf"), ERROR_PIPE_BUSY)
        << "the same name in another case";
    EXPECT_EQ(DosClose(Pipes[1]), NO_ERROR);
    EXPECT_EQ(CreateInstance(&Pipes[1]), NO_ERROR);
    struct stat St;
    std::string Socket = Root.Path() + "/pipe/OMBX/PRF";
    EXPECT_EQ(lstat(Socket.c_str(), &St), 0);
    EXPECT_TRUE(S_ISSOCK(St.st_mode));
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    for (HPIPE P : Pipes) EXPECT_EQ(DosClose(P), NO_ERROR);
    EXPECT_NE(lstat(Socket.c_str(), &St), 0) << "the last instance removes the socket";
    EXPECT_EQ(lstat((Socket + ".lock").c_str(), &St), 0) << "the lock file stays";
    HPIPE Many[5];
    for (HPIPE& P : Many)
      EXPECT_EQ(CreateInstance(&P, "\\PIPE\\MANY", NP_UNLIMITED_INSTANCES), NO_ERROR);
    for (HPIPE P : Many) DosClose(P);
    return 0;
  });
  EXPECT_EQ(Run.Wait(), 0);
}

TEST(Pipes, BadNamesAndModesAreRefused) {
  TestRoot Root;
  struct Case {
    const char* Why;
    const char* Name;
    ULONG OpenMode;
    ULONG PipeMode;
    APIRET Expected;
  };
  const Case Cases[] = {
      {"no \\PIPE\\ prefix", "\\OMBX\\PRF", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"only the prefix", "\\PIPE\\", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"an empty component", "\\PIPE\\A\\\\B", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"a trailing backslash", "\\PIPE\\A\\", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"a parent component", "\\PIPE\\..\\ARENA", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"a dot component", "\\PIPE\\.\\A", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"a slash", "\\PIPE\\A/B", NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"null", nullptr, NP_ACCESS_DUPLEX, 3, ERROR_PATH_NOT_FOUND},
      {"no instances", PipeName, NP_ACCESS_DUPLEX, 0, ERROR_INVALID_PARAMETER},
      {"a message pipe", PipeName, NP_ACCESS_DUPLEX, 0x0403, ERROR_INVALID_PARAMETER},
      {"a non-blocking pipe", PipeName, NP_ACCESS_DUPLEX, 0x8003, ERROR_INVALID_PARAMETER},
      {"an inbound pipe", PipeName, 0, 3, ERROR_INVALID_PARAMETER},
      {"three dots are a name", "\\PIPE\\...", NP_ACCESS_DUPLEX, 3, NO_ERROR},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    HPIPE Pipe = 0;
    EXPECT_EQ(DosCreateNPipe(C.Name, &Pipe, C.OpenMode, C.PipeMode, 8, 260, 5000), C.Expected);
    if (C.Expected == NO_ERROR) DosClose(Pipe);
  }
  HFILE Client = 0;
  EXPECT_EQ(HostOpenPipeClient("\\OMBX\\PRF", 0, &Client), ERROR_PATH_NOT_FOUND);
}

// What a server leaves in the root, for a client to find: its lock file, taken or free, and its
// socket, listening or stale.
enum class Leftover { Nothing, FreeLockFile, StaleSocket, HeldLock, HeldLockStaleSocket };

// Makes Leftover under Root. *LockFd is the descriptor that holds the lock (or -1).
void Leave(const std::string& Root, Leftover What, int* LockFd) {
  *LockFd = -1;
  if (What == Leftover::Nothing) return;
  std::string Socket = Root + "/pipe/OMBX/PRF";
  ASSERT_EQ(mkdir((Root + "/pipe").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((Root + "/pipe/OMBX").c_str(), 0700), 0);
  int Fd = open((Socket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(Fd, 0);
  if (What == Leftover::HeldLock || What == Leftover::HeldLockStaleSocket) {
    struct flock Lock = {};
    Lock.l_type = F_WRLCK;
    Lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(Fd, F_OFD_SETLK, &Lock), 0);
    *LockFd = Fd;
  } else {
    close(Fd);
  }
  if (What == Leftover::StaleSocket || What == Leftover::HeldLockStaleSocket) {
    // Bound and closed without listening: the file stays and a connect to it is refused.
    int Bound = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    strncpy(Address.sun_path, Socket.c_str(), sizeof(Address.sun_path) - 1);
    ASSERT_EQ(bind(Bound, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    close(Bound);
  }
}

// A client waits for a server only while a live process holds the name's lock: one that is
// starting (the lock taken, the socket not yet there) or whose instances are all busy. With nobody
// holding it, no socket or a stale one means no server, and the client is told at once.
TEST(Pipes, AClientWaitsOnlyWhileAProcessHoldsThePipesLock) {
  struct Case {
    const char* Why;
    Leftover What;
    bool Waits;
  };
  const Case Cases[] = {
      {"a root no server ever used", Leftover::Nothing, false},
      {"a lock file that nobody holds, and no socket", Leftover::FreeLockFile, false},
      {"the socket of a server that was killed, its lock free", Leftover::StaleSocket, false},
      {"a server that has taken the lock and not yet bound", Leftover::HeldLock, true},
      {"a server that has taken the lock and not yet listens", Leftover::HeldLockStaleSocket, true},
  };
  constexpr LONG TimeoutMs = 1500;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TestRoot Root;
    int LockFd = -1;
    Leave(Root.Path(), C.What, &LockFd);
    bool Served = !C.Waits;
    EXPECT_EQ(HostQueryPipeServer(PipeName, &Served), NO_ERROR);
    EXPECT_EQ(Served, C.Waits);
    HFILE Pipe = 0;
    int64_t Start = MonotonicMs();
    EXPECT_EQ(HostOpenPipeClient(PipeName, TimeoutMs, &Pipe),
              C.Waits ? ERROR_PIPE_BUSY : ERROR_PIPE_NOT_CONNECTED);
    int64_t Took = MonotonicMs() - Start;
    if (C.Waits) {
      EXPECT_GE(Took, TimeoutMs);
    } else {
      EXPECT_LT(Took, TimeoutMs / 2) << "told at once";
    }
    if (LockFd >= 0) close(LockFd);
  }
}

// Another process of the user puts a FIFO where a side file of the pipe goes: an open of it for
// reading would wait for a writer, for ever. Looking for waiting clients (which every server
// instance does while it serves), looking for a server, and a client announcing that it waits
// for an instance (here of a server that holds the lock and does not listen) all answer at once.
TEST(Pipes, AFifoInPlaceOfASideFileHoldsNobody) {
  enum class Call { Waiters, Served, Announce };
  struct Case {
    const char* Why;
    const char* Suffix;
    Call What;
  };
  const Case Cases[] = {{"a server looks for waiting clients", ".wait", Call::Waiters},
                        {"a client looks for a server", ".lock", Call::Served},
                        {"a client waits for an instance", ".wait", Call::Announce}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TestRoot Root;
    int LockFd = -1;
    ASSERT_NO_FATAL_FAILURE(Leave(
        Root.Path(), C.What == Call::Announce ? Leftover::HeldLock : Leftover::Nothing, &LockFd));
    if (C.What != Call::Announce) {
      ASSERT_EQ(mkdir((Root.Path() + "/pipe").c_str(), 0700), 0);
      ASSERT_EQ(mkdir((Root.Path() + "/pipe/OMBX").c_str(), 0700), 0);
    }
    ASSERT_EQ(mkfifo((Root.Path() + "/pipe/OMBX/PRF" + C.Suffix).c_str(), 0600), 0);
    Child Looker([&](Channel& Parent) {
      bool Served = false;
      HFILE Pipe = 0;
      switch (C.What) {
        case Call::Waiters:
          EXPECT_EQ(HostPipeHasWaiters(PipeName), 0);
          break;
        case Call::Served:
          EXPECT_EQ(HostQueryPipeServer(PipeName, &Served), NO_ERROR);
          break;
        case Call::Announce:
          EXPECT_EQ(HostOpenPipeClient(PipeName, 200, &Pipe), ERROR_PIPE_BUSY);
          break;
      }
      Parent.Send(1);
      return 0;
    });
    EXPECT_EQ(Looker.Next(5000), 1u) << "the call waited for the FIFO";
    if (LockFd >= 0) close(LockFd);
  }
}

// A time-out of 0 is one attempt: a free instance takes the client, a busy server does not hold it.
TEST(Pipes, AZeroTimeOutIsOneAttempt) {
  TestRoot Root;
  Child Server([](Channel& Parent) { return EchoServer(Parent, 1); });
  ASSERT_EQ(Server.Next(), 0u);
  Child Clients[3] = {Child([](Channel& Parent) { return Client(Parent, 0); }),
                      Child([](Channel& Parent) { return Client(Parent, 0); }),
                      Child([](Channel& Parent) { return Client(Parent, 0); })};
  for (Child& C : Clients) {
    EXPECT_EQ(C.Next(), NO_ERROR) << "an idle instance takes a client that does not wait";
    C.Next();
  }
  Child Fourth([](Channel& Parent) { return Client(Parent, 0); });
  EXPECT_EQ(Fourth.Next(), ERROR_PIPE_BUSY) << "every instance is busy";
  EXPECT_LT(Fourth.Next(), 1000u);
  EXPECT_EQ(Fourth.Wait(), 0);
  for (Child& C : Clients) {
    C.Send(Go);
    EXPECT_EQ(C.Wait(), 0);
  }
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(Pipes, AClientThatVanishesMakesTheServersWriteFailWithoutASignal) {
  TestRoot Root;
  Child Server([](Channel& Parent) {
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this process
    HPIPE Pipe = 0;
    EXPECT_EQ(CreateInstance(&Pipe), NO_ERROR);
    Parent.Send(0);
    EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR);
    char Byte;
    ULONG Got = 1;
    EXPECT_EQ(DosRead(Pipe, &Byte, 1, &Got), NO_ERROR);
    EXPECT_EQ(Got, 0u) << "0 bytes: the client has gone";
    ULONG Written = 0;
    std::vector<char> Reply(100000, 'r');
    EXPECT_EQ(DosWrite(Pipe, Reply.data(), static_cast<ULONG>(Reply.size()), &Written),
              ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosDisConnectNPipe(Pipe), NO_ERROR);
    EXPECT_EQ(DosWrite(Pipe, Reply.data(), 8, &Written), ERROR_PIPE_NOT_CONNECTED);
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  Child Client([](Channel&) {
    HFILE Pipe = 0;
    EXPECT_EQ(HostOpenPipeClient(PipeName, 20000, &Pipe), NO_ERROR);
    return 0;  // ends without a word
  });
  EXPECT_EQ(Client.Wait(), 0);
  EXPECT_EQ(Server.Wait(), 0) << "128 + 13 would be SIGPIPE";
}

TEST(Pipes, DisconnectDropsTheClientAndTheInstanceTakesTheNext) {
  TestRoot Root;
  Child Server([](Channel& Parent) {
    HPIPE Pipe = 0;
    EXPECT_EQ(CreateInstance(&Pipe), NO_ERROR);
    Parent.Send(0);
    for (int Round = 0; Round < 2; Round++) {
      EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR);
      EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR) << "already connected";
      Parent.Next();  // the client has written, and will not read until the disconnect
      EXPECT_EQ(DosDisConnectNPipe(Pipe), NO_ERROR);
    }
    ULONG Identity = 0;
    EXPECT_EQ(DosQueryNPipeInfo(Pipe, 2, &Identity, 4), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(DosQueryNPipeInfo(Pipe, 1, &Identity, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(Pipe), NO_ERROR);
    EXPECT_EQ(DosConnectNPipe(Pipe), ERROR_INVALID_HANDLE);
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  for (int Round = 0; Round < 2; Round++) {
    Child Client([](Channel& Parent) {
      HFILE Pipe = 0;
      EXPECT_EQ(HostOpenPipeClient(PipeName, 20000, &Pipe), NO_ERROR);
      ULONG Written = 0;
      EXPECT_EQ(DosWrite(Pipe, "unread", 6, &Written), NO_ERROR);
      EXPECT_EQ(HostWaitReadable(Pipe, 50), ERROR_TIMEOUT);
      Parent.Send(0);
      EXPECT_EQ(HostWaitReadable(Pipe, 10000), NO_ERROR) << "the hang-up is readable";
      char Byte;
      ULONG Got = 1;
      APIRET Result = DosRead(Pipe, &Byte, 1, &Got);
      EXPECT_TRUE(Result == ERROR_BROKEN_PIPE || (Result == NO_ERROR && Got == 0));
      return 0;
    });
    EXPECT_EQ(Client.Next(), 0u);
    Server.Send(Go);
    EXPECT_EQ(Client.Wait(), 0);
  }
  EXPECT_EQ(Server.Wait(), 0);
}

// The pauses a server's DosConnectNPipe took, as DosSleep calls that the script answers at once.
std::vector<ULONG> Pauses;
bool RecordPause(Service S, CallArgs& Args, APIRET* Result) {
  if (S != Service::Sleep) return false;
  Pauses.push_back(Args.Count);
  *Result = NO_ERROR;
  return true;
}

// Lowers the descriptor limit to the lowest free descriptor, so that no new one can be had.
rlimit ExhaustDescriptors() {
  rlimit Old;
  getrlimit(RLIMIT_NOFILE, &Old);
  int Lowest = dup(0);
  close(Lowest);
  rlimit Low = Old;
  Low.rlim_cur = static_cast<rlim_t>(Lowest);
  setrlimit(RLIMIT_NOFILE, &Low);
  return Old;
}

TEST(Pipes, AcceptsThatFailForWantOfDescriptorsBackOffAndRecover) {
  TestRoot Root;
  Child Server([](Channel& Parent) {
    HPIPE Pipe = 0;
    EXPECT_EQ(CreateInstance(&Pipe), NO_ERROR);
    Parent.Send(0);
    Parent.Next();  // a client waits in the backlog
    FaultSetScript(RecordPause);
    rlimit Old = ExhaustDescriptors();
    for (int Call = 0; Call < 10; ++Call) {
      EXPECT_EQ(DosConnectNPipe(Pipe), ERROR_TOO_MANY_OPEN_FILES);
    }
    // At once twice, then growing pauses up to 100 ms.
    EXPECT_EQ(Pauses, (std::vector<ULONG>{1, 2, 4, 8, 16, 32, 64, 100}));
    setrlimit(RLIMIT_NOFILE, &Old);
    Pauses.clear();
    EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR) << "the waiting client is taken";
    EXPECT_EQ(Pauses, (std::vector<ULONG>{100}));
    EXPECT_EQ(DosDisConnectNPipe(Pipe), NO_ERROR);
    Pauses.clear();
    ExhaustDescriptors();
    for (int Call = 0; Call < 3; ++Call) {
      EXPECT_EQ(DosConnectNPipe(Pipe), ERROR_TOO_MANY_OPEN_FILES);
    }
    EXPECT_EQ(Pauses, (std::vector<ULONG>{1})) << "a success starts the pauses afresh";
    setrlimit(RLIMIT_NOFILE, &Old);
    FaultReset();
    EXPECT_EQ(DosClose(Pipe), NO_ERROR);
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  // A client by hand, so that it is known to wait in the backlog before the instance accepts.
  std::string SocketPath = Root.Path() + "/pipe/OMBX/PRF";
  Child Client([&SocketPath](Channel& Parent) {
    int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    strcpy(Address.sun_path, SocketPath.c_str());
    EXPECT_EQ(connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    Parent.Send(0);
    uint8_t Byte = 0xFF;
    EXPECT_EQ(read(Fd, &Byte, 1), 1);
    EXPECT_EQ(Byte, 0) << "the instance took it";
    return 0;
  });
  EXPECT_EQ(Client.Next(), 0u);
  Server.Send(Go);
  EXPECT_EQ(Client.Wait(), 0);
  EXPECT_EQ(Server.Wait(), 0);
}

}  // namespace
