// Other users: run as root (as CI does), a process switched to another user must reach neither
// the pipe nor the arena of root's namespace, and a client of another user that does reach the
// socket is not taken for a local one. Skipped with a message when not run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

constexpr const char* PipeName = "\\PIPE\\OMBX\\PRF";
constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user"

// A server that takes one client and reports the identity DosQueryNPipeInfo gives it.
int IdentityServer(Channel& Parent) {
  HPIPE Pipe = 0;
  EXPECT_EQ(DosCreateNPipe(PipeName, &Pipe, NP_ACCESS_DUPLEX, 3, 8, 260, 5000), NO_ERROR);
  PVOID Base = nullptr;
  EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 10, Gettable), NO_ERROR);  // the arena exists
  Parent.Send(HostAddressOf(Base));
  EXPECT_EQ(DosConnectNPipe(Pipe), NO_ERROR);
  ULONG Identity = 0;
  EXPECT_EQ(DosQueryNPipeInfo(Pipe, 2, &Identity, sizeof(Identity)), NO_ERROR);
  Parent.Send(Identity);
  return 0;
}

// Connects to the socket directly, past the layer's own checks; the errno, or 0.
int RawConnect(const std::string& SocketPath) {
  int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  strncpy(Address.sun_path, SocketPath.c_str(), sizeof(Address.sun_path) - 1);
  int Result = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 ? 0 : errno;
  if (Result == 0) {
    char Byte = 1;
    EXPECT_EQ(recv(Fd, &Byte, 1, 0), 1);
    EXPECT_EQ(Byte, 0) << "an instance took the client";
  }
  close(Fd);
  return Result;
}

TEST(Security, AnotherUserCanNeitherConnectNorOpenTheArena) {
  REQUIRE_ROOT();
  TestRoot Root;
  Child Server(IdentityServer);
  uint32_t Block = Server.Next();
  ASSERT_NE(Block, NoWord);
  Child Intruder([&](Channel&) {
    if (!BecomeNobody()) {
      ADD_FAILURE() << "cannot switch to uid 65534";
      return 1;
    }
    HFILE Pipe = 0;
    EXPECT_EQ(HostOpenPipeClient(PipeName, 200, &Pipe), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RawConnect(Root.Path() + "/pipe/OMBX/PRF"), EACCES);
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 10, Gettable), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosGetSharedMem(HostPointerAt(Block), PAG_READ), ERROR_ACCESS_DENIED);
    EXPECT_LT(open((Root.Path() + "/arena").c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, EACCES);
    char Why[512];
    EXPECT_EQ(HostCheckRoot(Why, sizeof(Why)), ERROR_ACCESS_DENIED);
    EXPECT_NE(strstr(Why, "belongs to uid 0"), nullptr) << Why;
    return 0;
  });
  EXPECT_EQ(Intruder.Wait(), 0);
}

// Becomes uid 65534 but keeps the power to pass file permissions, so that it can reach root's
// socket and the peer check is what stands in its way.
bool BecomeNobodyThatPassesPermissions() {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || !BecomeNobody()) return false;
  __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct Data[2] = {};
  Data[0].effective = Data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  return syscall(SYS_capset, &Header, Data) == 0;
}

TEST(Security, AClientOfAnotherUserIsNotIdentifiedAsLocal) {
  REQUIRE_ROOT();
  TestRoot Root;
  Child Server(IdentityServer);
  ASSERT_NE(Server.Next(), NoWord);
  Child Intruder([&](Channel&) {
    if (!BecomeNobodyThatPassesPermissions()) {
      ADD_FAILURE() << "cannot switch to uid 65534 keeping CAP_DAC_OVERRIDE";
      return 1;
    }
    EXPECT_EQ(RawConnect(Root.Path() + "/pipe/OMBX/PRF"), 0);
    return 0;
  });
  EXPECT_EQ(Intruder.Wait(), 0);
  uint32_t Identity = Server.Next();
  EXPECT_NE(Identity, 0u);
  EXPECT_NE(Identity, NoWord);
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(Security, AProcessOfAnotherPidNamespaceCannotJoinTheArena) {
  REQUIRE_ROOT();
  TestRoot Root;
  Child Owner([](Channel& Parent) {
    PVOID Base = nullptr;
    Parent.Send(DosAllocSharedMem(&Base, nullptr, 10, Gettable));
    Parent.Next();
    return 0;
  });
  ASSERT_EQ(Owner.Next(), NO_ERROR);
  constexpr int NoNamespace = 77;
  Child Outsider([](Channel& Parent) {
    // Its pids, and so the liveness of every owner and holder, would mean other processes.
    if (unshare(CLONE_NEWPID) != 0) return NoNamespace;
    pid_t Inside = fork();
    if (Inside == 0) {
      PVOID Base = nullptr;
      _exit(static_cast<int>(DosAllocSharedMem(&Base, nullptr, 10, Gettable)));
    }
    int Status = 0;
    waitpid(Inside, &Status, 0);
    Parent.Send(WIFEXITED(Status) ? WEXITSTATUS(Status) : NoWord);
    return 0;
  });
  uint32_t Result = Outsider.Next();
  if (Outsider.Wait() == NoNamespace) GTEST_SKIP() << "cannot make a pid namespace here";
  EXPECT_EQ(Result, ERROR_ACCESS_DENIED);
  Owner.Send(0);
  EXPECT_EQ(Owner.Wait(), 0);
}

}  // namespace
