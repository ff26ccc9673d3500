// The cost of the pipe and of client shared memory: a query's round trip (28-byte request, 8-byte
// reply) through the client library against the test server (the daemon's own request handler),
// next to a bare Unix-socket ping-pong of the same sizes between two processes; DosGetSharedMem
// plus DosFreeMem on one block; and the grants of a request's three fields taken and given back
// together, as the server does for each query and write.
//
// Run: bench_ipc [Google Benchmark flags]. It makes a namespace root of its own under /dev/shm (or
// /tmp) and ends
// the processes it started.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "client/ombrix_client.h"
#include "host/platform/os2.h"
#include "host/protocol.h"
#include "tests/client/test_server_process.h"

namespace {

constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

bool ReadAll(int Fd, void* Buffer, size_t Length) {
  char* Bytes = static_cast<char*>(Buffer);
  for (size_t Have = 0; Have < Length;) {
    ssize_t Got = read(Fd, Bytes + Have, Length - Have);
    if (Got <= 0) return false;
    Have += static_cast<size_t>(Got);
  }
  return true;
}

// The floor: a process that answers every 28-byte message with 8 bytes over a Unix stream socket.
void BM_BareSocketRoundTrip(benchmark::State& State) {
  int Pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) {
    State.SkipWithError("socketpair");
    return;
  }
  pid_t Echo = fork();
  if (Echo == 0) {
    close(Pair[0]);
    char Request[QueryRequestLength];
    Reply Answer{0, 4};
    while (ReadAll(Pair[1], Request, sizeof(Request)) &&
           write(Pair[1], &Answer, QueryReplyLength) == QueryReplyLength) {
    }
    _exit(0);
  }
  close(Pair[1]);
  QueryRequest Request{RequestQuery, 0, 1, 0, 0, 0, 4};
  Reply Answer{};
  for (auto _ : State) {
    if (write(Pair[0], &Request, sizeof(Request)) != sizeof(Request) ||
        !ReadAll(Pair[0], &Answer, QueryReplyLength)) {
      State.SkipWithError("the echo process failed");
      break;
    }
  }
  close(Pair[0]);
  waitpid(Echo, nullptr, 0);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

// A value read through the library: the names and buffer go through the connection's block, the
// server takes three grants, checks the names and copies the value.
void BM_LibraryQueryRoundTrip(benchmark::State& State) {
  OmbrixConnection* Connection = nullptr;
  int32_t Handle = -1;
  int32_t Result = -1;
  if (OmbrixConnect(5000, &Connection) != 0 ||
      OmbrixOpenProfile(Connection, "IPC.INI", &Handle) != 0 ||
      OmbrixWriteProfile(Connection, Handle, "Application", "Key", "abcd", 4, &Result) != 0) {
    State.SkipWithError("no test server");
    OmbrixDisconnect(Connection);
    return;
  }
  char Buffer[4];
  int32_t Size = 0;
  for (auto _ : State) {
    if (OmbrixQueryProfile(Connection, Handle, 1, "Application", "Key", Buffer, sizeof(Buffer),
                           &Result, &Size) != 0 ||
        Result != 0) {
      State.SkipWithError("the query failed");
      break;
    }
  }
  OmbrixDisconnect(Connection);
}
BENCHMARK(BM_LibraryQueryRoundTrip)->UseRealTime();

// The same exchange with no fields: the library's and the server's path without grants.
void BM_LibraryQueryWithoutFields(benchmark::State& State) {
  OmbrixConnection* Connection = nullptr;
  int32_t Handle = -1;
  if (OmbrixConnect(5000, &Connection) != 0 ||
      OmbrixOpenProfile(Connection, "IPC.INI", &Handle) != 0) {
    State.SkipWithError("no test server");
    OmbrixDisconnect(Connection);
    return;
  }
  int32_t Result = -1;
  int32_t Size = 0;
  for (auto _ : State) {
    if (OmbrixQueryProfile(Connection, Handle, 0, nullptr, nullptr, nullptr, 0, &Result, &Size) !=
        0) {
      State.SkipWithError("the query failed");
      break;
    }
  }
  OmbrixDisconnect(Connection);
}
BENCHMARK(BM_LibraryQueryWithoutFields)->UseRealTime();

// One grant and its give-back, uncontended.
void BM_GrantAndGiveBack(benchmark::State& State) {
  PVOID Block = nullptr;
  if (DosAllocSharedMem(&Block, nullptr, 4096, Gettable) != NO_ERROR) {
    State.SkipWithError("no shared memory");
    return;
  }
  void* Inside = static_cast<char*>(Block) + 100;
  for (auto _ : State) {
    if (DosGetSharedMem(Inside, PAG_READ | PAG_WRITE) != NO_ERROR ||
        DosFreeMem(Inside) != NO_ERROR) {
      State.SkipWithError("the grant failed");
      break;
    }
  }
  DosFreeMem(Block);
}
BENCHMARK(BM_GrantAndGiveBack);

// The grants of one request's three fields (two names and a buffer in one block, as the client
// library lays them out) and their give-back, as the server takes them for a query; with one
// thread, and with three at once on the same block, as the daemon's three server threads may.
void BM_RequestGrants(benchmark::State& State) {
  // One block for every run and thread, made by whichever thread comes first.
  static PVOID Block = [] {
    PVOID Base = nullptr;
    return DosAllocSharedMem(&Base, nullptr, 4096, Gettable) == NO_ERROR ? Base : nullptr;
  }();
  HostProcess Self{};
  if (Block == nullptr || HostQueryProcess(static_cast<int32_t>(getpid()), &Self) != NO_ERROR) {
    State.SkipWithError("no shared memory");
    return;
  }
  char* Base = static_cast<char*>(Block);
  HostGrant Fields[3] = {{Base + 16, PAG_READ, false, 0},
                         {Base + 272, PAG_READ, false, 0},
                         {Base + 528, PAG_READ | PAG_WRITE, false, 0}};
  for (auto _ : State) {
    if (HostGetClientSharedMem(Fields, 3, &Self) != NO_ERROR ||
        HostFreeClientSharedMem(Fields, 3) != NO_ERROR) {
      State.SkipWithError("the grants failed");
      break;
    }
  }
}
BENCHMARK(BM_RequestGrants)->Threads(1)->Threads(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Under /dev/shm, where the default root lives: a shared mapping of a file on a disk file system
  // costs write faults and writeback that a memory file system does not have.
  struct stat St;
  bool Shm = stat("/dev/shm", &St) == 0 && S_ISDIR(St.st_mode);
  char Root[] = "/dev/shm/ombrix-bench-XXXXXX";
  if (!Shm) memcpy(Root, "/tmp/ombrix-bench-XXXXXXXXXX", sizeof(Root));
  if (mkdtemp(Root) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  setenv("OS2EMU_ROOT", Root, 1);
  int Status = 1;
  {
    TestServerProcess Server(OMBRIX_TEST_SERVER);
    if (!Server.Ready()) {
      fprintf(stderr, "bench_ipc: the test server did not start\n");
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      Status = 0;
    }
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Root, Ignored);
  return Status;
}
