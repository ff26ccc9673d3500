// The arena files a server is told by its clients' connections (the generations of the arena): what
// it refuses to take, where it finds a told client's blocks, how many it keeps, and what a file
// cut short under it does. Each test runs in a forked child with a namespace root of its own, as
// a server would; the arena files it tells are made by hand beside the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/arena_mapping.h"
#include "host/platform/arena_table.h"
#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;
constexpr ULONG BlockUnit = TableUnits + 3;  // where the hand-made arenas hold their one block
constexpr char BlockText[] = "told";

// An arena file made as a client's library makes one, mapped here anywhere, with one gettable
// block of this process at BlockUnit holding BlockText.
struct ArenaFile {
  explicit ArenaFile(const std::string& Path, mode_t Mode = 0600) {
    Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(Fd, 0) << Path;
    EXPECT_EQ(fchmod(Fd, Mode), 0);
    EXPECT_EQ(ftruncate(Fd, ArenaBytes), 0);
    void* Got = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
    EXPECT_NE(Got, MAP_FAILED);
    Header = static_cast<ArenaHeader*>(Got);
    EXPECT_TRUE(LayOutTable(Header, 0));
    HostProcess Self{};
    EXPECT_EQ(HostQueryProcess(static_cast<int32_t>(getpid()), &Self), NO_ERROR);
    EXPECT_TRUE(LockTable(Header, Fd));
    RecordBlock(Table(Header), BlockUnit, 1, 100, Gettable, Self.Pid, Self.StartTag);
    UnlockTable(Header);
    memcpy(reinterpret_cast<char*>(Header) + size_t{BlockUnit} * ArenaUnitBytes, BlockText,
           sizeof BlockText);
  }
  ~ArenaFile() {
    munmap(Header, ArenaBytes);
    close(Fd);
  }
  // A descriptor of the file for a connection to tell (the server takes it).
  int Tell() const { return dup(Fd); }

  int Fd = -1;
  ArenaHeader* Header = nullptr;
};

PVOID BlockAddress() { return HostPointerAt(static_cast<ULONG>(BaseOf(BlockUnit))); }

// This process as a server sees a client whose connection told Arena.
HostProcess ClientOf(uint32_t Arena) {
  HostProcess Client{};
  EXPECT_EQ(HostQueryProcess(static_cast<int32_t>(getpid()), &Client), NO_ERROR);
  Client.Arena = Arena;
  return Client;
}

// Grants the block of the hand-made arenas to a client that told Arena: the result, with the
// field as the call left it.
APIRET GrantBlock(uint32_t Arena, HostGrant* Field) {
  *Field = HostGrant{BlockAddress(), PAG_READ | PAG_WRITE, false, 0};
  HostProcess Client = ClientOf(Arena);
  return HostGetClientSharedMem(Field, 1, &Client);
}

bool Closed(int Fd) { return fcntl(Fd, F_GETFD) == -1 && errno == EBADF; }

// In a child's body: Expr must give NO_ERROR, or the child ends with a failure.
#define REQUIRE_OK(Expr)                    \
  do {                                      \
    APIRET Required = (Expr);               \
    EXPECT_EQ(Required, NO_ERROR) << #Expr; \
    if (Required != NO_ERROR) return 1;     \
  } while (0)

TEST(ArenaGenerations, ADescriptorThatIsNoArenaOfThisUserIsRefusedAndClosed) {
  TestRoot Root;
  Child Server([&](Channel&) {
    std::string Dir = Root.Path() + "/files";
    EXPECT_EQ(mkdir(Dir.c_str(), 0700), 0);
    struct Case {
      const char* Why;
      std::function<int()> Make;
    };
    auto Sized = [&](const char* Name, off_t Bytes, mode_t Mode) {
      std::string Path = Dir + "/" + Name;
      int Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_EQ(fchmod(Fd, Mode), 0);
      EXPECT_EQ(ftruncate(Fd, Bytes), 0);
      return Fd;
    };
    const Case Cases[] = {
        {"a pipe",
         [] {
           int Ends[2];
           EXPECT_EQ(pipe(Ends), 0);
           close(Ends[1]);
           return Ends[0];
         }},
        {"a directory", [&] { return open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
        {"a file of one page", [&] { return Sized("small", 4096, 0600); }},
        {"an arena's size of zeros: never laid out",
         [&] { return Sized("zeros", ArenaBytes, 0600); }},
        {"one byte beyond an arena", [&] { return Sized("long", ArenaBytes + 1, 0600); }},
        {"an arena that others may read", [&] { return ArenaFile(Dir + "/open", 0644).Tell(); }},
        {"an arena of another layout",
         [&] {
           ArenaFile Other(Dir + "/layout");
           Other.Header->Version = ArenaVersion + 1;
           return Other.Tell();
         }},
        {"an arena of another pid namespace",
         [&] {
           ArenaFile Other(Dir + "/namespace");
           Other.Header->PidNamespace = 1;  // no process's namespace has inode 1
           return Other.Tell();
         }},
        {"a good arena opened for reading only",
         [&] {
           ArenaFile Good(Dir + "/readonly");
           return open((Dir + "/readonly").c_str(), O_RDONLY | O_CLOEXEC);
         }},
    };
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.Why);
      int Fd = C.Make();
      EXPECT_GE(Fd, 0);
      ULONG Generation = 99;
      EXPECT_EQ(TakeToldArena(Fd, &Generation), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(Generation, 99u);
      EXPECT_TRUE(Closed(Fd)) << "a refused descriptor is not kept";
    }
    // A client whose told arena was refused is served no block, not one of the root's arena.
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 100, Gettable), NO_ERROR);
    HostGrant Field{Base, PAG_READ, false, 0};
    HostProcess Refused = ClientOf(HOST_ARENA_REFUSED);
    EXPECT_EQ(HostGetClientSharedMem(&Field, 1, &Refused), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Field.Held);
    HostProcess Untold = ClientOf(0);
    EXPECT_EQ(HostGetClientSharedMem(&Field, 1, &Untold), NO_ERROR) << "one that told nothing is";
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), NO_ERROR);
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(ArenaGenerations, AToldClientsBlocksAreFoundInItsOwnFileAndNowhereElse) {
  TestRoot Root;
  Child Server([&](Channel&) {
    // The root's arena, mapped at ArenaBase, holds no block at the hand-made block's address.
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 100, Gettable), NO_ERROR);
    EXPECT_NE(Base, BlockAddress());
    ArenaFile Old(Root.Path() + "/old-arena");
    ULONG First = 0, Again = 0;
    REQUIRE_OK(TakeToldArena(Old.Tell(), &First));
    EXPECT_NE(First, OwnGeneration);
    REQUIRE_OK(TakeToldArena(Old.Tell(), &Again));
    EXPECT_EQ(Again, First) << "one file is mapped once, whichever connection tells it";
    HostGrant Field;
    REQUIRE_OK(GrantBlock(First, &Field));
    EXPECT_TRUE(Field.Held);
    EXPECT_EQ(Field.Arena, First);
    EXPECT_EQ(Field.Bytes, 4096u);
    EXPECT_NE(Field.Here, Field.Address) << "reached through the server's own mapping of the file";
    EXPECT_STREQ(static_cast<const char*>(Field.Here), BlockText);
    // Written through the server's mapping, seen in the client's.
    strcpy(static_cast<char*>(Field.Here), "back");
    EXPECT_STREQ(reinterpret_cast<const char*>(Old.Header) + size_t{BlockUnit} * ArenaUnitBytes,
                 "back");
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), NO_ERROR);
    EXPECT_EQ(GrantBlock(OwnGeneration, &Field), ERROR_INVALID_ADDRESS)
        << "the root's arena holds no block there";
    // The root's own file told is served from ArenaBase.
    int OwnFd = open((Root.Path() + "/arena").c_str(), O_RDWR | O_CLOEXEC);
    ULONG Own = 99;
    EXPECT_EQ(TakeToldArena(OwnFd, &Own), NO_ERROR);
    EXPECT_EQ(Own, OwnGeneration);
    ReleaseToldArena(Own);
    ReleaseToldArena(First);
    ReleaseToldArena(Again);
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

TEST(ArenaGenerations, GenerationsAreBoundedAndAnIdleOneMakesRoomAtOnce) {
  TestRoot Root;
  Child Server([&](Channel&) {
    // This process maps no arena of its own: every generation is a told one.
    std::vector<std::unique_ptr<ArenaFile>> Files;
    std::vector<ULONG> Told;
    for (ULONG i = 0; i + 1 < GenerationCount; ++i) {
      Files.push_back(std::make_unique<ArenaFile>(Root.Path() + "/arena-" + std::to_string(i)));
      ULONG Generation = 0;
      EXPECT_EQ(TakeToldArena(Files.back()->Tell(), &Generation), NO_ERROR) << i;
      Told.push_back(Generation);
    }
    ArenaFile Late(Root.Path() + "/late");
    ULONG Generation = 0;
    int Fd = Late.Tell();
    EXPECT_EQ(TakeToldArena(Fd, &Generation), ERROR_NOT_ENOUGH_MEMORY) << "every one is in use";
    EXPECT_TRUE(Closed(Fd));
    // A grant keeps a generation in use after its connection has gone.
    HostGrant Field;
    EXPECT_EQ(GrantBlock(Told[0], &Field), NO_ERROR);
    ReleaseToldArena(Told[0]);
    EXPECT_EQ(TakeToldArena(Late.Tell(), &Generation), ERROR_NOT_ENOUGH_MEMORY);
    // The client rewrites its table meanwhile, the grant's record with it: the grant still goes
    // from the server's count when it is given back, or the file would stay mapped for good.
    memset(&Table(Files[0]->Header)[BlockUnit], 0, sizeof(ArenaEntry));
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), ERROR_INVALID_ADDRESS);
    REQUIRE_OK(TakeToldArena(Late.Tell(), &Generation));
    EXPECT_EQ(Generation, Told[0]);
    REQUIRE_OK(GrantBlock(Generation, &Field));
    EXPECT_STREQ(static_cast<const char*>(Field.Here), BlockText);
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), NO_ERROR);
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

// A client may cut its arena file at any moment: below its table, the server's requests for it
// fail (the table's end is read under the guard), and once the file is whole again they are
// served as before.
TEST(ArenaGenerations, AToldFileCutBelowItsTableFailsRequestsUntilItIsWholeAgain) {
  TestRoot Root;
  Child Server([&](Channel&) {
    ArenaFile Cut(Root.Path() + "/cut-arena");
    ULONG Generation = 0;
    REQUIRE_OK(TakeToldArena(Cut.Tell(), &Generation));
    HostGrant Field;
    REQUIRE_OK(GrantBlock(Generation, &Field));
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), NO_ERROR);
    for (off_t Bytes : {off_t{4096}, off_t{TableBytes} - 1, off_t{0}}) {
      SCOPED_TRACE(Bytes);
      EXPECT_EQ(ftruncate(Cut.Fd, Bytes), 0);
      EXPECT_EQ(GrantBlock(Generation, &Field), ERROR_INVALID_ADDRESS);
      EXPECT_FALSE(Field.Held);
    }
    // Grown back: what was cut reads as zeros, the block's entry with it.
    EXPECT_EQ(ftruncate(Cut.Fd, ArenaBytes), 0);
    EXPECT_EQ(GrantBlock(Generation, &Field), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(LayOutTable(Cut.Header, 0));
    HostProcess Self = ClientOf(Generation);
    EXPECT_TRUE(LockTable(Cut.Header, Cut.Fd));
    RecordBlock(Table(Cut.Header), BlockUnit, 1, 100, Gettable, Self.Pid, Self.StartTag);
    UnlockTable(Cut.Header);
    EXPECT_EQ(GrantBlock(Generation, &Field), NO_ERROR);
    EXPECT_EQ(HostFreeClientSharedMem(&Field, 1), NO_ERROR);
    ReleaseToldArena(Generation);
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

}  // namespace
