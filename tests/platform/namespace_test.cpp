// The namespace root: where it is, its creation, and the roots that are refused, seen through the
// pipe calls, the memory calls and the report for tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

// Each test points OS2EMU_ROOT at a candidate root, and all but the last then call Judge, which
// runs a pipe create, a client open, a shared allocation and the root check against it and returns
// the four codes with the check's message. The variable is state of the whole process, so it must
// be set before Judge runs; the child that Judge forks for the allocation inherits it. The tests
// then compare the codes and, where a refusal matters, the wording, and look on disk for what was
// or was not made.
constexpr const char* PipeName = "\\PIPE\\OMBX\\PRF";
constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

// What every call that uses the root says about the current one; the arena is tried in a child,
// so that this process never maps it.
struct Verdict {
  APIRET Create;
  APIRET Open;
  APIRET Alloc;
  APIRET Check;
  std::string Why;
};

Verdict Judge() {
  Verdict V;
  HPIPE Pipe = 0;
  V.Create = DosCreateNPipe(PipeName, &Pipe, NP_ACCESS_DUPLEX, 3, 8, 260, 5000);
  // The instance is closed before the client's open, so in a sound root that open finds no server
  // and gives ERROR_PIPE_NOT_CONNECTED.
  if (V.Create == NO_ERROR) DosClose(Pipe);
  HFILE Client = 0;
  // A time-out of 0 makes one attempt, so the open never waits for a server.
  V.Open = HostOpenPipeClient(PipeName, 0, &Client);
  Child Alloc([](Channel& Parent) {
    PVOID Base = nullptr;
    Parent.Send(DosAllocSharedMem(&Base, nullptr, 10, Gettable));
    return 0;
  });
  // The child's only word is the allocation's result, sent back over the channel.
  V.Alloc = Alloc.Next();
  char Message[512];
  V.Check = HostCheckRoot(Message, sizeof(Message));
  V.Why = Message;
  return V;
}

TEST(Namespace, RootsThatOtherUsersCouldReachAreRefused) {
  TestRoot Base;
  std::string Good = Base.Path() + "/good";
  ASSERT_EQ(mkdir(Good.c_str(), 0700), 0);
  struct Case {
    const char* Why;
    const char* Name;
    mode_t Mode;      // for a directory
    bool Link;        // a symbolic link to Good
    bool File;        // a regular file
    bool OtherOwner;  // owned by uid 65534 (root only)
    const char* Message;
  };
  const Case Cases[] = {
      {"open to others", "others", 0705, false, false, false,
       "open to group or others (mode 0705)"},
      {"open to the group", "group", 0770, false, false, false,
       "open to group or others (mode 0770)"},
      {"a symbolic link", "link", 0, true, false, false, "is a symbolic link"},
      {"a regular file", "file", 0, false, true, false, "is not a directory"},
      {"owned by another user", "theirs", 0700, false, false, true, "belongs to uid 65534"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    if (C.OtherOwner && geteuid() != 0) {
      printf("skipped \"%s\": only root can give a directory to another user\n", C.Why);
      // Only this case is passed over; the loop goes on with the others.
      continue;
    }
    std::string Root = Base.Path() + "/" + C.Name;
    if (C.Link) {
      // The link leads to a sound 0700 directory, so a refusal can only come from the link itself.
      ASSERT_EQ(symlink(Good.c_str(), Root.c_str()), 0);
    } else if (C.File) {
      std::ofstream(Root) << "x";
      chmod(Root.c_str(), 0600);
    } else {
      ASSERT_EQ(mkdir(Root.c_str(), 0700), 0);
      // mkdir's mode is cut by the umask: under 022, 0770 would become 0750 and the expected
      // message would not match. chmod sets the exact bits.
      ASSERT_EQ(chmod(Root.c_str(), C.Mode), 0);
      if (C.OtherOwner) {
        ASSERT_EQ(chown(Root.c_str(), 65534, 65534), 0);
      }
    }
    setenv("OS2EMU_ROOT", Root.c_str(), 1);
    Verdict V = Judge();
    EXPECT_EQ(V.Create, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Open, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Alloc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Check, ERROR_ACCESS_DENIED);
    EXPECT_NE(V.Why.find(Root), std::string::npos) << V.Why;
    EXPECT_NE(V.Why.find(C.Message), std::string::npos) << V.Why;
  }
}

// A relative root would name another directory for each working directory, so it is refused even
// where it names a sound one, and nothing is made for it.
TEST(Namespace, ARelativeRootIsRefusedWhereverTheProgramRuns) {
  TestRoot Base;
  char Before[4096];
  // The working directory belongs to the whole process, so it is kept here and restored at the end
  // for later tests.
  ASSERT_NE(getcwd(Before, sizeof Before), nullptr);
  ASSERT_EQ(chdir(Base.Path().c_str()), 0);
  ASSERT_EQ(mkdir("sound", 0700), 0);
  // The first two name an existing private directory, so only their being relative can refuse
  // them; "made" does not exist and shows that the refusal comes before any creation.
  for (const char* Named : {"sound", "./sound", "made"}) {
    SCOPED_TRACE(Named);
    setenv("OS2EMU_ROOT", Named, 1);
    Verdict V = Judge();
    EXPECT_EQ(V.Create, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Open, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Alloc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Check, ERROR_ACCESS_DENIED);
    EXPECT_EQ(V.Why, std::string("OS2EMU_ROOT names the relative path ") + Named +
                         "; the namespace root must be an absolute path, since each program "
                         "would take a relative one from its own working directory");
  }
  struct stat St;
  EXPECT_NE(lstat("made", &St), 0) << "nothing is created for it";
  EXPECT_NE(lstat("sound/pipe", &St), 0);
  ASSERT_EQ(chdir(Before), 0);
}

TEST(Namespace, AMissingRootIsCreatedPrivate) {
  TestRoot Base;
  std::string Root = Base.Path() + "/made";
  setenv("OS2EMU_ROOT", Root.c_str(), 1);
  // With a umask of 077, a root asked for with 0777 would still come out as 0700 and hide the
  // mistake; with 0, the mode on disk is the mode asked for.
  mode_t Old = umask(0);  // the root's mode does not depend on the umask
  Verdict V = Judge();
  umask(Old);
  EXPECT_EQ(V.Create, NO_ERROR);
  EXPECT_EQ(V.Open, ERROR_PIPE_NOT_CONNECTED) << "nobody serves it";
  EXPECT_EQ(V.Alloc, NO_ERROR);
  EXPECT_EQ(V.Check, NO_ERROR);
  struct stat St;
  ASSERT_EQ(lstat(Root.c_str(), &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(St.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((Root + "/arena").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0600u);

  // Several parents are missing here, whereas above only the last component was; only that one is
  // created.
  setenv("OS2EMU_ROOT", (Base.Path() + "/no/such/parent").c_str(), 1);
  V = Judge();
  EXPECT_EQ(V.Create, ERROR_PATH_NOT_FOUND);
  EXPECT_NE(V.Why.find("cannot be created"), std::string::npos) << V.Why;
}

TEST(Namespace, ARootTooLongForThePipesSocketFailsThePipeCallsOnly) {
  TestRoot Base;
  std::string Root = Base.Path() + "/";
  // The path under the root adds 14 bytes to 100, more than the 108 that a Linux socket address
  // holds. The arena is an ordinary file without that limit. The base path must stay within 100
  // bytes, or the unsigned subtraction wraps.
  Root += std::string(100 - Root.size(), 'r');  // <root>/pipe/OMBX/PRF is then 114 bytes
  setenv("OS2EMU_ROOT", Root.c_str(), 1);
  Verdict V = Judge();
  EXPECT_EQ(V.Create, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(V.Open, ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(V.Alloc, NO_ERROR);
  EXPECT_EQ(V.Check, NO_ERROR);
}

TEST(Namespace, TheDefaultRootIsPerUser) {
  char Path[256];
  // The cast gives both elements one type; a bare nullptr beside a string literal would leave the
  // list's type undeducible.
  for (const char* Setting : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(Setting == nullptr ? "unset" : "empty");
    if (Setting == nullptr) {
      unsetenv("OS2EMU_ROOT");
    } else {
      setenv("OS2EMU_ROOT", Setting, 1);
    }
    ASSERT_EQ(HostQueryRoot(Path, sizeof(Path)), NO_ERROR);
    struct stat St;
    // The expected parent is worked out from the machine the test runs on: uid 1000 gives
    // /dev/shm/os2emu-1000 where /dev/shm is a directory, else /tmp/os2emu-1000.
    std::string Parent = stat("/dev/shm", &St) == 0 && S_ISDIR(St.st_mode) ? "/dev/shm" : "/tmp";
    EXPECT_EQ(std::string(Path), Parent + "/os2emu-" + std::to_string(geteuid()));
  }
  setenv("OS2EMU_ROOT", "/some/where", 1);
  ASSERT_EQ(HostQueryRoot(Path, sizeof(Path)), NO_ERROR);
  EXPECT_STREQ(Path, "/some/where");
  // The path has 11 characters and needs 12 bytes with its terminator, so a buffer of 5 is
  // refused.
  EXPECT_EQ(HostQueryRoot(Path, 5), ERROR_FILENAME_EXCED_RANGE);
  unsetenv("OS2EMU_ROOT");
}

}  // namespace
