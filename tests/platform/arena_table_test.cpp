// The shared memory arena's table over a plain buffer: the blocks it records and finds, the grants
// that keep a freed block, what it makes of entries that do not hold together, and its repair after
// a locker that died holding the lock. Over a file cut short: a guarded locker whose lock went with
// its page forgets it and lets no other holder's lock go.
#include "host/platform/arena_table.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "host/platform/processes.h"

namespace {

constexpr ULONG Rw = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

// A laid-out table in ordinary memory; no file behind it, so freed units are only marked free.
class TableBuffer {
 public:
  TableBuffer() : Words_(TableBytes / sizeof(uint64_t) + 1) {
    EXPECT_TRUE(LayOutTable(Header(), 0));
  }
  ArenaHeader* Header() { return reinterpret_cast<ArenaHeader*>(Words_.data()); }
  ArenaEntry* Entries() { return Table(Header()); }

  // Records a block of Size bytes for this process, as an allocation does; its first unit.
  ULONG Allocate(ULONG Size) {
    ULONG Units = (Size + ArenaUnitBytes - 1) / ArenaUnitBytes;
    EXPECT_TRUE(LockTable(Header(), -1));
    int64_t Start = FindRoom(Header(), -1, Units);
    EXPECT_GE(Start, 0);
    RecordBlock(Entries(), static_cast<ULONG>(Start), Units, Size, Rw, Me(), MyTag());
    UnlockTable(Header());
    return static_cast<ULONG>(Start);
  }

  // The block that holds Address, as a call about it sees it (-1: none).
  int64_t BlockHolding(ULONG Address) {
    TableView View{};
    EXPECT_TRUE(LockTable(Header(), -1));
    ViewAddress(Header(), -1, HostPointerAt(Address), &View);
    UnlockTable(Header());
    return View.Start;
  }

  // Runs Step on the view of Address with the lock held, as this process.
  template <typename F>
  APIRET WithView(ULONG Address, F Step) {
    TableView View{};
    EXPECT_TRUE(LockTable(Header(), -1));
    ViewAddress(Header(), -1, HostPointerAt(Address), &View);
    View.Pid = Me();
    View.Tag = MyTag();
    APIRET Result = View.Start < 0 ? ERROR_INVALID_ADDRESS : Step(View);
    UnlockTable(Header());
    return Result;
  }

  static int32_t Me() { return static_cast<int32_t>(getpid()); }
  static uint32_t MyTag() { return ProcessTag(Me()); }

 private:
  std::vector<uint64_t> Words_;
};

ULONG AddressOf(ULONG Start, ULONG Offset = 0) {
  return static_cast<ULONG>(BaseOf(Start)) + Offset;
}

// The pid of a process that has ended and been reaped.
int32_t DeadPid() {
  pid_t Child = fork();
  if (Child == 0) _exit(0);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return static_cast<int32_t>(Child);
}

TEST(ArenaTable, FindsABlockFromAnyAddressInItsExtentAndNothingPastIt) {
  TableBuffer T;
  ULONG First = T.Allocate(ArenaUnitBytes + 100);  // two units, an extent of one unit and a page
  ULONG Second = T.Allocate(10);
  EXPECT_EQ(First, TableUnits) << "the first block takes the first unit after the table";
  EXPECT_EQ(Second, First + 2);
  EXPECT_EQ(T.BlockHolding(AddressOf(First)), First);
  EXPECT_EQ(T.BlockHolding(AddressOf(First, ArenaUnitBytes + ArenaPageBytes - 1)), First);
  EXPECT_EQ(T.BlockHolding(AddressOf(First, ArenaUnitBytes + ArenaPageBytes)), -1)
      << "past the last page of the block's size";
  EXPECT_EQ(T.BlockHolding(AddressOf(Second, 4095)), Second);
  EXPECT_EQ(T.BlockHolding(AddressOf(0)), -1) << "the table's own units";
  EXPECT_EQ(T.BlockHolding(AddressOf(Second + 1)), -1) << "a free unit";
}

TEST(ArenaTable, AFreedBlockStaysUntilItsLastGrantGoesBack) {
  TableBuffer T;
  ULONG Start = T.Allocate(5000);
  auto Grant = [](const TableView& V) { return AddGrant(V, PAG_READ | PAG_WRITE); };
  bool WasGrant = false;
  auto Give = [&](ULONG Address) {
    return T.WithView(Address, [&](const TableView& V) {
      return GiveBack(V, HostPointerAt(Address), &WasGrant);
    });
  };
  ASSERT_EQ(T.WithView(AddressOf(Start, 100), Grant), NO_ERROR);
  ASSERT_EQ(T.WithView(AddressOf(Start), Grant), NO_ERROR);
  // This process is both holder and owner: its grants go back before its own block.
  EXPECT_EQ(Give(AddressOf(Start, 8)), NO_ERROR);
  EXPECT_TRUE(WasGrant);
  EXPECT_EQ(Give(AddressOf(Start)), NO_ERROR);
  EXPECT_TRUE(WasGrant);
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), Start) << "the owner has not freed it yet";
  EXPECT_EQ(Give(AddressOf(Start, 8)), ERROR_INVALID_ADDRESS)
      << "an owner frees a block by its base only";
  EXPECT_EQ(Give(AddressOf(Start)), NO_ERROR);
  EXPECT_FALSE(WasGrant);
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), -1) << "no grant left: the block is gone";
  EXPECT_EQ(T.Entries()[Start].State, UnitFree);
}

TEST(ArenaTable, AGrantOutlivesTheOwnersFreeAndAFreedBlockTakesNoNewGrant) {
  TableBuffer T;
  ULONG Start = T.Allocate(100);
  // Another live process (the parent of this one) holds a grant.
  T.Entries()[Start].Holders[0] = ArenaHolder{static_cast<int32_t>(getppid()),
                                              ProcessTag(static_cast<int32_t>(getppid())), 1, 0};
  bool WasGrant = true;
  EXPECT_EQ(T.WithView(AddressOf(Start),
                       [&](const TableView& V) {
                         return GiveBack(V, HostPointerAt(AddressOf(Start)), &WasGrant);
                       }),
            NO_ERROR);
  EXPECT_FALSE(WasGrant) << "the owner's free";
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), Start) << "still there for its holder";
  EXPECT_EQ(T.WithView(AddressOf(Start), [](const TableView& V) { return AddGrant(V, PAG_READ); }),
            ERROR_INVALID_ADDRESS);
}

TEST(ArenaTable, EntriesThatDoNotHoldTogetherAreNoBlock) {
  struct Case {
    const char* What;
    ArenaEntry Entry;
  };
  ArenaEntry Start{UnitStart, 0, 1, 100, 1, 0, Rw, 0, {}};
  const std::vector<Case> Cases = {
      {"no units",
       [&] {
         ArenaEntry E = Start;
         E.Units = 0;
         return E;
       }()},
      {"units past the arena's end",
       [&] {
         ArenaEntry E = Start;
         E.Units = ArenaUnitCount;
         return E;
       }()},
      {"a size of 0",
       [&] {
         ArenaEntry E = Start;
         E.Size = 0;
         return E;
       }()},
      {"a size past its units",
       [&] {
         ArenaEntry E = Start;
         E.Size = ArenaUnitBytes + 1;
         return E;
       }()},
      {"unknown flags",
       [&] {
         ArenaEntry E = Start;
         E.Flags = 0x80000000;
         return E;
       }()},
      {"an unknown state",
       [&] {
         ArenaEntry E = Start;
         E.State = 7;
         return E;
       }()},
  };
  for (const Case& C : Cases) {
    TableBuffer T;
    T.Entries()[TableUnits] = C.Entry;
    EXPECT_EQ(T.BlockHolding(AddressOf(TableUnits)), -1) << C.What;
  }
  // Parts that name a start after themselves, inside the table, or a start that is not theirs.
  TableBuffer T;
  ULONG Block = T.Allocate(100);
  ArenaEntry* E = T.Entries();
  E[Block + 1] = ArenaEntry{UnitPart, Block + 2, 0, 0, 0, 0, 0, 0, {}};
  E[Block + 3] = ArenaEntry{UnitPart, 0, 0, 0, 0, 0, 0, 0, {}};
  E[Block + 4] = ArenaEntry{UnitPart, Block, 0, 0, 0, 0, 0, 0, {}};
  for (ULONG Unit : {Block + 1, Block + 3, Block + 4}) {
    EXPECT_EQ(T.BlockHolding(AddressOf(Unit)), -1) << "unit " << Unit;
  }
}

TEST(ArenaTable, ALockerThatDiedMidAllocationLeavesPartsTheNextLockerFrees) {
  TableBuffer T;
  ULONG Whole = T.Allocate(3 * ArenaUnitBytes);
  // A block being recorded: its parts are written before its start, which never came.
  ArenaEntry* E = T.Entries();
  ULONG Torn = Whole + 3;
  for (ULONG i = 1; i < 3; i++) E[Torn + i] = ArenaEntry{UnitPart, Torn, 0, 0, 0, 0, 0, 0, {}};
  std::thread Dying([&] { ASSERT_EQ(pthread_mutex_lock(&T.Header()->Lock), 0); });
  Dying.join();  // ends holding the robust lock
  EXPECT_TRUE(LockTable(T.Header(), -1));
  UnlockTable(T.Header());
  EXPECT_EQ(E[Torn + 1].State, UnitFree);
  EXPECT_EQ(E[Torn + 2].State, UnitFree);
  EXPECT_EQ(T.BlockHolding(AddressOf(Whole, 2 * ArenaUnitBytes)), Whole) << "the whole block stays";
  EXPECT_TRUE(LockTable(T.Header(), -1)) << "the lock is usable again";
  UnlockTable(T.Header());
}

TEST(ArenaTable, SpaceRunningShortGivesBackWhatDeadProcessesLeft) {
  TableBuffer T;
  int32_t Dead = DeadPid();
  // Every unit taken by one block of a dead owner, and one grant of a dead holder on it.
  ULONG Units = ArenaUnitCount - TableUnits;
  ASSERT_TRUE(LockTable(T.Header(), -1));
  RecordBlock(T.Entries(), TableUnits, Units, Units * ArenaUnitBytes, Rw, Dead, 0);
  T.Entries()[TableUnits].Holders[1] = ArenaHolder{Dead, 0, 2, 1};
  UnlockTable(T.Header());
  EXPECT_EQ(T.Allocate(10), TableUnits) << "the dead owner's block was freed to make room";
  EXPECT_EQ(T.Entries()[TableUnits + 1].State, UnitFree);
}

// A laid-out table in a file mapped shared (anywhere: a guarded locker knows nothing of where),
// which the test cuts short as another process of the user could.
class TableFile {
 public:
  TableFile() {
    char Name[] = "/tmp/ombrix-table-XXXXXX";
    Fd_ = mkstemp(Name);
    unlink(Name);
    if (Fd_ < 0 || ftruncate(Fd_, Bytes) != 0) return;
    void* At = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd_, 0);
    if (At != MAP_FAILED) Header_ = static_cast<ArenaHeader*>(At);
  }
  ~TableFile() {
    if (Header_ != nullptr) munmap(Header_, Bytes);
    if (Fd_ >= 0) close(Fd_);
  }
  ArenaHeader* Header() const { return Header_; }
  bool Cut(off_t To) const { return ftruncate(Fd_, To) == 0; }
  bool Grow() const { return ftruncate(Fd_, Bytes) == 0; }

  static constexpr size_t Bytes = TableBytes;

 private:
  int Fd_ = -1;
  ArenaHeader* Header_ = nullptr;
};

// Whether the calling thread's robust list names no lock.
bool RobustListEmpty() {
  robust_list_head* Head = nullptr;
  size_t Length = 0;
  if (syscall(SYS_get_robust_list, 0, &Head, &Length) != 0 || Head == nullptr) return false;
  return Head->list.next == &Head->list;
}

// A guarded locker holds the table's lock when the file is cut: below the header (the lock goes
// with its page), below the header and grown back with a new table whose lock another process
// takes, or past the header's page (the lock stays, the table's far pages go). Touching the table
// fails, letting go never ends the process nor lets the other process's lock go, the lock that
// stayed is let go, and the thread's robust list names no lock afterwards, as one must for the
// thread's later locks and its exit not to write through it.
TEST(ArenaTable, AGuardedLockerWhoseLockWentWithTheFileForgetsIt) {
  struct Case {
    const char* Why;
    off_t CutTo;
    bool NewHolder;  // grown back, laid out anew, and locked by another process
  };
  const Case Cases[] = {{"the header's page cut away", 0, false},
                        {"cut away, grown back and locked by another process", 0, true},
                        {"only the table's far pages cut away", 2 * ArenaPageBytes, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TableFile F;
    ASSERT_NE(F.Header(), nullptr);
    ASSERT_TRUE(LayOutTable(F.Header(), 0));
    std::thread Locker([&] {
      ASSERT_TRUE(LockTable(F.Header(), -1, ServerTableWaitMs, true));
      ASSERT_TRUE(F.Cut(C.CutTo));
      ArenaEntry* Far = &Table(F.Header())[ArenaUnitCount - 1];
      EXPECT_FALSE(OnTable(true, [&] { Far->State = UnitFree; })) << "a page that went";
      int Held[2], Go[2];
      ASSERT_EQ(pipe(Held), 0);
      ASSERT_EQ(pipe(Go), 0);
      pid_t Other = -1;
      if (C.NewHolder) {
        ASSERT_TRUE(F.Grow());
        Other = fork();
        ASSERT_GE(Other, 0);
        if (Other == 0) {
          char Byte = 1;
          if (!LayOutTable(F.Header(), 0) || pthread_mutex_lock(&F.Header()->Lock) != 0) _exit(2);
          if (write(Held[1], &Byte, 1) != 1 || read(Go[0], &Byte, 1) != 1) _exit(3);
          _exit(pthread_mutex_unlock(&F.Header()->Lock) == 0 ? 0 : 4);
        }
        char Byte = 0;
        ASSERT_EQ(read(Held[0], &Byte, 1), 1);
      }
      UnlockTable(F.Header(), true);
      EXPECT_TRUE(RobustListEmpty());
      if (C.NewHolder) {
        uint32_t Word = static_cast<uint32_t>(F.Header()->Lock.__data.__lock);
        EXPECT_EQ(static_cast<pid_t>(Word & FUTEX_TID_MASK), Other)
            << "the other process's lock is still its own";
        char Byte = 1;
        EXPECT_EQ(write(Go[1], &Byte, 1), 1);
        int Status = 0;
        EXPECT_EQ(waitpid(Other, &Status, 0), Other);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
      }
      if (C.CutTo > 0) {
        EXPECT_TRUE(LockTable(F.Header(), -1, 0, true)) << "the lock that stayed was let go";
        UnlockTable(F.Header(), true);
      }
      for (int Fd : {Held[0], Held[1], Go[0], Go[1]}) close(Fd);
      // A later robust lock of this thread is not linked to the lock that went.
      TableBuffer Other2;
      EXPECT_TRUE(LockTable(Other2.Header(), -1, 0, true));
      UnlockTable(Other2.Header(), true);
      EXPECT_TRUE(RobustListEmpty());
    });
    Locker.join();
  }
}

// A holder stopped (as by Ctrl-Z) with the lock is not waited for, however long the caller would
// wait for a running one: the call fails and returns (an hour's wait would run past the test's
// time-out). Once the holder is killed, the lock is taken again.
TEST(ArenaTable, AStoppedHolderIsNotWaitedFor) {
  TableFile F;
  ASSERT_NE(F.Header(), nullptr);
  ASSERT_TRUE(LayOutTable(F.Header(), 0));
  pid_t Holder = fork();
  ASSERT_GE(Holder, 0);
  if (Holder == 0) {
    if (pthread_mutex_lock(&F.Header()->Lock) != 0) _exit(2);
    raise(SIGSTOP);
    _exit(0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Holder, &Status, WUNTRACED), Holder);
  ASSERT_TRUE(WIFSTOPPED(Status));
  for (bool Guarded : {false, true}) {
    EXPECT_FALSE(LockTable(F.Header(), -1, 3600000, Guarded)) << "guarded " << Guarded;
  }
  kill(Holder, SIGKILL);
  ASSERT_EQ(waitpid(Holder, &Status, 0), Holder);
  EXPECT_TRUE(LockTable(F.Header(), -1, 3600000, true)) << "a dead holder's lock is taken";
  UnlockTable(F.Header(), true);
}

}  // namespace
