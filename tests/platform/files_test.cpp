// The file calls of the platform layer on real files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "host/platform/dispatch.h"
#include "host/platform/os2.h"
#include "tests/support/test_support.h"

namespace {

// Both halves of the open flags at once: 0x01 opens a file that exists and 0x10 creates one that
// is missing, so this open succeeds either way and leaves existing contents alone. The writer's
// 0x12 differs in the low digit, which replaces the contents instead.
constexpr ULONG LoaderFlags = 0x11;
constexpr ULONG LoaderMode = 0x21A2;  // read/write, deny write, not inherited, sequential
constexpr ULONG WriterMode = 0x2192;  // read/write, deny read and write, not inherited, sequential
constexpr ULONG ReadOnlyDenyNone = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr ULONG ReadOnlyDenyWrite = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYWRITE;
constexpr ULONG ReadWriteDenyNone = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

// Copies the characters without a terminating null, so "hello" becomes exactly the 5 bytes that
// the size tables count on.
std::vector<uint8_t> Bytes(const std::string& Text) { return {Text.begin(), Text.end()}; }

std::string ReadText(const std::string& Path) {
  std::vector<uint8_t> Data = ReadFileBytes(Path);
  return std::string(Data.begin(), Data.end());
}

// DosOpen with the arguments that stay the same throughout these tests filled in. Size matters
// when the open creates or replaces a file; an open that keeps the existing file ignores it.
APIRET Open(const std::string& Name, ULONG Flags, ULONG Mode, HFILE* Handle, ULONG* Action,
            ULONG Size = 0) {
  return DosOpen(Name.c_str(), Handle, Action, Size, FILE_NORMAL, Flags, Mode, nullptr);
}

// Each row gets a fresh directory, so no file or open handle of one case can influence the next.
// The size is read back with stat after the handle is closed, independently of the calls under
// test.
TEST(DosOpen, FlagsGiveTheActionAndSizeOfTheirTable) {
  struct OpenCase {
    const char* Why;
    // When true, the file is there beforehand with the 5 bytes of "hello"; a SizeAfter of 5
    // therefore means that the open left it untouched.
    bool Exists;
    // The low hex digit chooses what happens to an existing file (0 fail, 1 open, 2 replace), the
    // next digit what happens to a missing one (0 fail, 1 create). So 0x12 replaces or creates,
    // and 0x10 fails when the name is taken.
    ULONG Flags;
    ULONG Mode;
    ULONG Size;
    APIRET Result;
    // What the call must store as the action taken; a refused open has to store 0 here.
    ULONG Action;
    long SizeAfter;  // -1: the file does not exist afterwards
  };
  // The first row asks for size 9 yet expects 5, because opening an existing file must not resize
  // it. Replacing with size 12 gives 12 bytes and with size 0 gives none. The rows with bad
  // parameters all start from an existing file, so they also show that a refused request does not
  // damage it.
  const OpenCase Cases[] = {
      {"open if exists: opened as it is", true, 0x01, LoaderMode, 9, NO_ERROR, FILE_EXISTED, 5},
      {"open if exists, missing", false, 0x01, LoaderMode, 0, ERROR_FILE_NOT_FOUND, 0, -1},
      {"replace: emptied", true, 0x02, WriterMode, 0, NO_ERROR, FILE_TRUNCATED, 0},
      {"replace: emptied, then given its size", true, 0x02, WriterMode, 12, NO_ERROR,
       FILE_TRUNCATED, 12},
      {"replace, missing", false, 0x02, WriterMode, 0, ERROR_FILE_NOT_FOUND, 0, -1},
      {"create if new, exists", true, 0x10, WriterMode, 0, ERROR_FILE_EXISTS, 0, 5},
      {"create if new, missing", false, 0x10, WriterMode, 7, NO_ERROR, FILE_CREATED, 7},
      {"loader's open of an existing file", true, LoaderFlags, LoaderMode, 0, NO_ERROR,
       FILE_EXISTED, 5},
      {"loader's open of a missing file creates it empty", false, LoaderFlags, LoaderMode, 0,
       NO_ERROR, FILE_CREATED, 0},
      {"writer's open of an existing file", true, 0x12, WriterMode, 3, NO_ERROR, FILE_TRUNCATED, 3},
      {"writer's open of a missing file", false, 0x12, WriterMode, 4, NO_ERROR, FILE_CREATED, 4},
      {"read-only create", false, 0x10, ReadOnlyDenyNone, 0, NO_ERROR, FILE_CREATED, 0},
      {"fail either way is no request", true, 0x00, LoaderMode, 0, ERROR_INVALID_PARAMETER, 0, 5},
      {"open-if-exists and replace at once", true, 0x03, LoaderMode, 0, ERROR_INVALID_PARAMETER, 0,
       5},
      {"unknown flag bit", true, 0x41, LoaderMode, 0, ERROR_INVALID_PARAMETER, 0, 5},
      {"no sharing mode", true, 0x01, OPEN_ACCESS_READWRITE, 0, ERROR_INVALID_PARAMETER, 0, 5},
      {"access mode 3", true, 0x01, 0x0043, 0, ERROR_INVALID_PARAMETER, 0, 5},
  };
  for (const OpenCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    std::string Name = Dir.File("P.INI");
    if (C.Exists) WriteFileBytes(Name, Bytes("hello"));
    // The handle and the action start with values that no row expects, so a failing open that
    // forgets to set them to 0 is caught by the checks below.
    HFILE Handle = 123;
    ULONG Action = 99;
    EXPECT_EQ(Open(Name, C.Flags, C.Mode, &Handle, &Action, C.Size), C.Result);
    EXPECT_EQ(Action, C.Action);
    if (C.Result == NO_ERROR) {
      EXPECT_NE(Handle, 0u);
      EXPECT_EQ(DosClose(Handle), NO_ERROR);
    } else {
      EXPECT_EQ(Handle, 0u);
    }
    struct stat St;
    // A failed open must not leave a file behind either: the rows with -1 check that a missing
    // name is still missing.
    if (C.SizeAfter < 0) {
      EXPECT_FALSE(FileExists(Name));
    } else {
      ASSERT_EQ(stat(Name.c_str(), &St), 0);
      EXPECT_EQ(St.st_size, C.SizeAfter);
    }
  }
}

// A file that an open creates because it was missing is made as every program makes files (0666
// less the umask): a new profile is as open as the user's other files, and every save keeps its
// mode. Only an exclusive create, a save's temporary file, starts open to its owner alone.
TEST(DosOpen, CreatedFilesTakeTheUmaskUnlessCreatedExclusively) {
  struct ModeCase {
    const char* Why;
    ULONG Flags;
    ULONG Mode;
    // The umask in force during the open. The expected mode is 0666 with these bits cleared: 022
    // gives 0644 and 027 gives 0640.
    mode_t Umask;
    mode_t Created;
  };
  // The exclusive case runs with umask 0 on purpose. Nothing is masked out then, so an ordinary
  // create would give 0666, and 0600 can come from nothing but the open itself.
  const ModeCase Cases[] = {
      {"the loader's open of a missing file", LoaderFlags, LoaderMode, 022, 0644},
      {"the loader's open under another umask", LoaderFlags, LoaderMode, 027, 0640},
      {"a replacing open of a missing file", 0x12, WriterMode, 022, 0644},
      {"an exclusive create, whatever the umask", 0x10, WriterMode, 0, 0600},
  };
  for (const ModeCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    HFILE Handle = 0;
    ULONG Action = 0;
    // The umask belongs to the whole process, so it is changed for this one call and put back
    // before the first assertion, which could leave the test early and pass the altered mask on to
    // later tests.
    mode_t Saved = umask(C.Umask);
    APIRET Result = Open(Dir.File("NEW.INI"), C.Flags, C.Mode, &Handle, &Action);
    umask(Saved);
    ASSERT_EQ(Result, NO_ERROR);
    EXPECT_EQ(Action, FILE_CREATED);
    DosClose(Handle);
    struct stat St;
    ASSERT_EQ(stat(Dir.File("NEW.INI").c_str(), &St), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits along with
    // set-user-ID, set-group-ID and sticky, so an unexpected special bit fails the comparison too.
    EXPECT_EQ(St.st_mode & 07777, C.Created);
  }
}

// Opens the same file twice, first read-only and inheritable, then with the loader's mode, to show
// that both the access right and the inheritance bit come from the mode argument.
TEST(DosOpen, ModeGivesAccessAndCloseOnExec) {
  TempDir Dir;
  std::string Name = Dir.File("a");
  WriteFileBytes(Name, Bytes("abc"));
  HFILE Handle;
  ULONG Action, Actual;
  ASSERT_EQ(Open(Name, 0x01, ReadOnlyDenyNone, &Handle, &Action), NO_ERROR);
  EXPECT_EQ(DosWrite(Handle, "x", 1, &Actual), ERROR_ACCESS_DENIED);
  // Receives the table entry behind a handle. The test needs its descriptor, because the
  // close-on-exec flag can be asked of the system but not through the Dos calls used here.
  HandleSlot Slot;
  ASSERT_TRUE(LookupHandle(Handle, &Slot));
  EXPECT_EQ(fcntl(Slot.Fd, F_GETFD) & FD_CLOEXEC, 0) << "inherited unless NOINHERIT";
  DosClose(Handle);
  ASSERT_EQ(Open(Name, 0x01, LoaderMode, &Handle, &Action), NO_ERROR);
  ASSERT_TRUE(LookupHandle(Handle, &Slot));
  EXPECT_NE(fcntl(Slot.Fd, F_GETFD) & FD_CLOEXEC, 0);
  // Writing starts at offset 0 and the open has not emptied the file, so "xy" over "abc" must
  // leave "xyc", as the last line checks.
  EXPECT_EQ(DosWrite(Handle, "xy", 2, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 2u);
  DosClose(Handle);
  EXPECT_EQ(ReadText(Name), "xyc");
}

// An open that waited for the other end of the FIFO would hang the test, so returning at all is
// part of what is checked. An inotify watch on each name then shows whether the refusal came
// before any open.
TEST(DosOpen, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir Dir;
  std::string Fifo = Dir.File("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  struct OtherCase {
    const char* Why;
    std::string Name;
    ULONG Flags;
    ULONG Mode;
  };
  // The rows cover read-only, write-only, read/write and replacing opens, since a FIFO blocks in
  // different ways depending on the access asked for. The flags that may create or replace must
  // not turn a name of the wrong kind into a regular file.
  const OtherCase Cases[] = {
      {"FIFO opened read/write by the loader", Fifo, LoaderFlags, LoaderMode},
      {"FIFO opened read-only (would wait for a writer)", Fifo, 0x01, ReadOnlyDenyNone},
      {"FIFO opened write-only (would wait for a reader)", Fifo, 0x01,
       OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE},
      {"FIFO replaced by the writer", Fifo, 0x12, WriterMode},
      {"directory opened read-only", Dir.Path(), 0x01, ReadOnlyDenyNone},
      {"directory opened by the loader", Dir.Path(), LoaderFlags, LoaderMode},
      {"character device", "/dev/null", 0x01, ReadOnlyDenyNone},
  };
  // Nothing is even opened: opening a device can act on it (a watchdog arms, a tape rewinds), and
  // an open of a FIFO counts as its reader or writer.
  int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(Watch, 0);
  // The watches are set before the first case and ask for open events alone, so other operations
  // on these names, such as a look at their attributes, add nothing to the count.
  for (const std::string& Name : {Fifo, Dir.Path(), std::string("/dev/null")}) {
    ASSERT_GE(inotify_add_watch(Watch, Name.c_str(), IN_OPEN), 0) << Name;
  }
  for (const OtherCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // A nonzero start value, so that the check for 0 proves that the refused open cleared the
    // handle.
    HFILE Handle = 7;
    ULONG Action;
    EXPECT_EQ(Open(C.Name, C.Flags, C.Mode, &Handle, &Action), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Handle, 0u);
    // Events of the watched names themselves (a directory's carry the name of its entry).
    alignas(inotify_event) char Events[4096];
    // The watch descriptor is non-blocking: with no event waiting, read returns -1 and the loop
    // below does not run, which is the result wanted. Reading after each case also empties the
    // queue, so an event is charged to the case that caused it.
    ssize_t Length = read(Watch, Events, sizeof Events);
    int Opens = 0;
    // Records have no fixed size: each is a header followed by len bytes of name, so the next one
    // starts at the header size plus len.
    for (ssize_t At = 0; At < Length;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Events + At);
      // A len of 0 marks an event on the watched object itself. The FIFO lies in the watched
      // directory, so opening it would also be reported by the directory's watch, with a name
      // attached; skipping that record avoids counting one open twice.
      if (Event->len == 0) ++Opens;
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
    EXPECT_EQ(Opens, 0) << "the name was opened";
  }
  close(Watch);
  struct stat St;
  // Uses lstat so that the name itself is examined, not something it might point to.
  ASSERT_EQ(lstat(Fifo.c_str(), &St), 0);
  EXPECT_TRUE(S_ISFIFO(St.st_mode)) << "the FIFO is left as it was";
}

// The link stands where the program expects its own file. An open that may create has to refuse
// rather than write through the link, and the target is checked afterwards for both kinds of harm:
// changed contents and a file newly created.
TEST(DosOpen, NeverFollowsALinkToCreateOrReplace) {
  struct LinkCase {
    const char* Why;
    bool TargetExists;
    ULONG Flags;
    APIRET Result;
  };
  // With 0x10 the link itself counts as an existing name, even when it points nowhere, hence
  // ERROR_FILE_EXISTS. With 0x11 or 0x12 an existing name is no obstacle, so the dangling link
  // needs a refusal of its own, ERROR_ACCESS_DENIED.
  const LinkCase Cases[] = {
      {"exclusive create over a link to a file", true, 0x10, ERROR_FILE_EXISTS},
      {"exclusive create over a dangling link", false, 0x10, ERROR_FILE_EXISTS},
      {"create-if-new through a dangling link", false, 0x12, ERROR_ACCESS_DENIED},
      {"loader's open through a dangling link", false, LoaderFlags, ERROR_ACCESS_DENIED},
  };
  for (const LinkCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    std::string Target = Dir.File("victim");
    std::string Link = Dir.File("P.~$~");
    if (C.TargetExists) WriteFileBytes(Target, Bytes("keep"));
    ASSERT_EQ(symlink(Target.c_str(), Link.c_str()), 0);
    HFILE Handle;
    ULONG Action;
    // The size of 10 differs from the 4 bytes of "keep", so an open that did reach the target and
    // size it would be visible in its contents.
    EXPECT_EQ(Open(Link, C.Flags, WriterMode, &Handle, &Action, 10), C.Result);
    if (C.TargetExists) {
      EXPECT_EQ(ReadText(Target), "keep");
    } else {
      EXPECT_FALSE(FileExists(Target)) << "the link's target was created";
    }
  }
}

// Both opens are made by the same thread of one process, so the sharing rules have to hold between
// two handles of one process.
TEST(DosOpen, SharingModesConflict) {
  struct ShareCase {
    const char* Why;
    ULONG First;
    ULONG Second;
    APIRET Result;
  };
  // A conflict can arise from either side: the second open wants an access that the first denies,
  // or it denies an access that the first already holds. In the third row the reader denies
  // nothing, yet the newcomer is refused because it denies reading.
  const ShareCase Cases[] = {
      {"a second loader of one file", LoaderMode, LoaderMode, ERROR_SHARING_VIOLATION},
      {"a reader while the writer denies all", WriterMode, ReadOnlyDenyNone,
       ERROR_SHARING_VIOLATION},
      {"a writer denying all while someone reads", ReadOnlyDenyNone, WriterMode,
       ERROR_SHARING_VIOLATION},
      {"a reader denying write while someone writes", ReadWriteDenyNone, ReadOnlyDenyWrite,
       ERROR_SHARING_VIOLATION},
      {"two readers that deny writing", ReadOnlyDenyWrite, ReadOnlyDenyWrite, NO_ERROR},
      {"two readers that deny nothing", ReadOnlyDenyNone, ReadOnlyDenyNone, NO_ERROR},
  };
  for (const ShareCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    std::string Name = Dir.File("P.INI");
    WriteFileBytes(Name, Bytes("x"));
    HFILE First, Second;
    ULONG Action;
    ASSERT_EQ(Open(Name, 0x01, C.First, &First, &Action), NO_ERROR);
    EXPECT_EQ(Open(Name, 0x01, C.Second, &Second, &Action), C.Result);
    if (C.Result == NO_ERROR) DosClose(Second);
    DosClose(First);
    // The second mode is tried again with the first handle closed. Success shows that the refusal
    // came from the first open alone and that closing gives up its claim.
    ASSERT_EQ(Open(Name, 0x01, C.Second, &Second, &Action), NO_ERROR) << "free once closed";
    DosClose(Second);
  }
}

TEST(DosReadWrite, MoveTheWholeCountUntilTheEnd) {
  TempDir Dir;
  std::string Name = Dir.File("data");
  HFILE Handle;
  ULONG Action, Actual;
  // Large enough that the data may take several system calls to move; the caller must still see
  // one complete count.
  std::string Big(200000, 'q');
  ASSERT_EQ(Open(Name, 0x12, WriterMode, &Handle, &Action, 0), NO_ERROR);
  EXPECT_EQ(DosWrite(Handle, Big.data(), static_cast<ULONG>(Big.size()), &Actual), NO_ERROR);
  EXPECT_EQ(Actual, Big.size());
  EXPECT_EQ(DosResetBuffer(Handle), NO_ERROR);
  EXPECT_EQ(DosClose(Handle), NO_ERROR);
  EXPECT_EQ(DosClose(Handle), ERROR_INVALID_HANDLE) << "a closed handle is gone";
  // The action variable merely serves as a one-byte buffer here; the closed handle has to be
  // refused before anything is read.
  EXPECT_EQ(DosRead(Handle, &Action, 1, &Actual), ERROR_INVALID_HANDLE);

  ASSERT_EQ(Open(Name, LoaderFlags, LoaderMode, &Handle, &Action), NO_ERROR);
  // Ten bytes longer than the file: 200010 are asked for and 200000 must arrive, with NO_ERROR,
  // because a short count at the end of the file is not a failure.
  std::string Back(Big.size() + 10, '\0');
  EXPECT_EQ(DosRead(Handle, Back.data(), static_cast<ULONG>(Back.size()), &Actual), NO_ERROR);
  EXPECT_EQ(Actual, Big.size()) << "a read stops only at the end of the file";
  EXPECT_EQ(Back.substr(0, Actual), Big);
  // Now at the end of the file, a further read still succeeds and reports 0 bytes; callers
  // recognise the end by the count, not by an error code.
  EXPECT_EQ(DosRead(Handle, Back.data(), 10, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 0u);
  DosClose(Handle);
}

TEST(DosMove, NeverReplacesAndChangesNothingOnFailure) {
  struct MoveCase {
    const char* Why;
    bool OldExists;
    bool NewExists;
    APIRET Result;
  };
  // The last row fixes the order of the errors: when the old name is missing and the new one is
  // taken, the missing old name is what gets reported.
  const MoveCase Cases[] = {
      {"plain rename", true, false, NO_ERROR},
      {"new name taken: never replaced", true, true, ERROR_FILE_EXISTS},
      {"old name missing", false, false, ERROR_FILE_NOT_FOUND},
      {"old name missing, new name there", false, true, ERROR_FILE_NOT_FOUND},
  };
  for (const MoveCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    std::string Old = Dir.File("P.INI"), New = Dir.File("P.~O~");
    if (C.OldExists) WriteFileBytes(Old, Bytes("old"));
    if (C.NewExists) WriteFileBytes(New, Bytes("new"));
    EXPECT_EQ(DosMove(Old.c_str(), New.c_str()), C.Result);
    if (C.Result == NO_ERROR) {
      EXPECT_FALSE(FileExists(Old));
      EXPECT_EQ(ReadText(New), "old");
    } else {
      // After a failure both names must be as they were, contents included, so a move that removed
      // or overwrote one before noticing the problem is caught.
      EXPECT_EQ(FileExists(Old), C.OldExists);
      if (C.OldExists) {
        EXPECT_EQ(ReadText(Old), "old");
      }
      if (C.NewExists) {
        EXPECT_EQ(ReadText(New), "new");
      }
    }
  }
}

// A separate check for the target followed by a rename could let both threads through, the second
// replacing the first one's file. The checking and the renaming must therefore act as one step.
TEST(DosMove, OfTwoRacingMovesToOneNameExactlyOneWins) {
  // Whether the two calls really overlap depends on the scheduler, so the race is repeated with
  // fresh files.
  constexpr int Rounds = 50;
  for (int Round = 0; Round < Rounds; ++Round) {
    TempDir Dir;
    std::string A = Dir.File("a"), B = Dir.File("b"), Target = Dir.File("t");
    WriteFileBytes(A, Bytes("A"));
    WriteFileBytes(B, Bytes("B"));
    // Both results start as failures, so a success can come only from the call. Each thread writes
    // its own variable, and both are joined before either is read.
    APIRET ResultA = 1, ResultB = 1;
    std::thread First([&] { ResultA = DosMove(A.c_str(), Target.c_str()); });
    std::thread Second([&] { ResultB = DosMove(B.c_str(), Target.c_str()); });
    First.join();
    Second.join();
    ASSERT_EQ((ResultA == NO_ERROR) + (ResultB == NO_ERROR), 1) << "round " << Round;
    EXPECT_EQ(ReadText(Target), ResultA == NO_ERROR ? "A" : "B");
    EXPECT_TRUE(FileExists(ResultA == NO_ERROR ? B : A)) << "the loser keeps its file";
  }
}

TEST(HostFileCalls, KindModeNameMaxFlushAndDelete) {
  TempDir Dir;
  std::string File = Dir.File("f"), Missing = Dir.File("none");
  WriteFileBytes(File, Bytes("x"));
  struct KindCase {
    const char* Why;
    std::string Name;
    ULONG Kind;
  };
  // A missing file and a missing parent directory are both answers, not errors: the query returns
  // NO_ERROR with HOST_PATH_MISSING.
  const KindCase Kinds[] = {
      {"regular file", File, HOST_PATH_REGULAR},
      {"directory", Dir.Path(), HOST_PATH_OTHER},
      {"missing", Missing, HOST_PATH_MISSING},
      {"missing directory", Dir.File("none/f"), HOST_PATH_MISSING},
  };
  for (const KindCase& C : Kinds) {
    SCOPED_TRACE(C.Why);
    ULONG Kind = 99;
    EXPECT_EQ(HostQueryPathKind(C.Name.c_str(), &Kind), NO_ERROR);
    EXPECT_EQ(Kind, C.Kind);
    // The call that gathers all facts at once must agree with the single-purpose query on the
    // kind.
    HostFileFacts Facts;
    EXPECT_EQ(HostQueryFileFacts(C.Name.c_str(), &Facts), NO_ERROR);
    EXPECT_EQ(Facts.Kind, C.Kind);
  }

  // Sets the source's mode explicitly, whatever umask it was created under. 0640 differs from the
  // 0600 of the new file, so copying it later has a visible effect.
  ASSERT_EQ(chmod(File.c_str(), 0640), 0);
  HFILE Handle;
  ULONG Action;
  mode_t Mask = umask(022);
  ASSERT_EQ(Open(Dir.File("g"), 0x10, WriterMode, &Handle, &Action), NO_ERROR);
  umask(Mask);
  struct stat Created;
  ASSERT_EQ(stat(Dir.File("g").c_str(), &Created), 0);
  EXPECT_EQ(Created.st_mode & 07777, 0600u)
      << "an exclusive create is open to no one else at first";
  // Facts of an existing and of a missing file. Both queries succeed, so the caller learns from
  // Kind that the second set holds no mode worth copying, and HostCopyFileMode has to refuse it.
  HostFileFacts From, None;
  ASSERT_EQ(HostQueryFileFacts(File.c_str(), &From), NO_ERROR);
  ASSERT_EQ(HostQueryFileFacts(Missing.c_str(), &None), NO_ERROR);
  EXPECT_EQ(From.Mode, 0640u);
  HostFileStamp Stamp;
  ASSERT_EQ(HostQueryFileStamp(File.c_str(), &Stamp), NO_ERROR);
  EXPECT_EQ(From.Stamp.Inode, Stamp.Inode) << "one look gives the stamp too";
  EXPECT_EQ(From.Stamp.ModifiedNs, Stamp.ModifiedNs);
  EXPECT_EQ(HostCopyFileMode(&None, Handle), ERROR_INVALID_PARAMETER) << "nothing to copy";
  EXPECT_EQ(HostCopyFileMode(&From, Handle), NO_ERROR);
  DosClose(Handle);
  struct stat St;
  ASSERT_EQ(stat(Dir.File("g").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0640u);

  // The longest name depends on the file system, so the test asks for a lower bound instead of an
  // exact value.
  ULONG Max = 0;
  EXPECT_EQ(HostQueryNameMax(File.c_str(), &Max), NO_ERROR);
  EXPECT_GE(Max, 14u);
  // Takes the name of a file and flushes the directory that holds it. That is why "none/f", whose
  // parent does not exist, gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(HostFlushDirectory(File.c_str()), NO_ERROR);
  EXPECT_EQ(HostFlushDirectory(Dir.File("none/f").c_str()), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DosDelete(File.c_str()), NO_ERROR);
  EXPECT_FALSE(FileExists(File));
  EXPECT_EQ(DosDelete(File.c_str()), ERROR_FILE_NOT_FOUND);
}

// Runs the test's body in a directory of its own and comes back afterwards.
class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. Expected results are compared
    // as text, so they must be built from its real path.
    char Real[PATH_MAX];
    ASSERT_NE(realpath(Dir.Path().c_str(), Real), nullptr);
    Root = Real;
    ASSERT_EQ(mkdir((Root + "/sub").c_str(), 0700), 0);
    // The old working directory is recorded before the change, since TearDown goes back to it. The
    // working directory is shared by the whole process, so later tests would otherwise run in this
    // one.
    ASSERT_NE(getcwd(Saved, sizeof Saved), nullptr);
    ASSERT_EQ(chdir((Root + "/sub").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(Saved), 0); }
  // Destroyed after TearDown has run, when the process has already left the directory.
  TempDir Dir;
  std::string Root;
  char Saved[PATH_MAX];
};

TEST_F(ResolvePathTest, NamesOfOneFileResolveAlike) {
  WriteFileBytes(Root + "/sub/real.ini", Bytes("x"));
  ASSERT_EQ(symlink("sub", (Root + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("real.ini", (Root + "/sub/alias.ini").c_str()), 0);
  // The target is relative to the directory of the link, and the file does not exist. The resolved
  // name must still come out as Root/sub/target.ini, with the ".." gone.
  ASSERT_EQ(symlink("../sub/target.ini", (Root + "/sub/dangling.ini").c_str()), 0);
  struct ResolveCase {
    const char* Why;
    std::string Name;
    APIRET Result;
    std::string Resolved;
  };
  // The last component may be missing, so that a file about to be created has a resolved name too;
  // everything before it must be an existing directory. Different spellings of one file must give
  // identical text.
  const ResolveCase Cases[] = {
      {"relative name", "real.ini", NO_ERROR, Root + "/sub/real.ini"},
      {"./ in front", "./real.ini", NO_ERROR, Root + "/sub/real.ini"},
      {".. in the directory", "../sub/real.ini", NO_ERROR, Root + "/sub/real.ini"},
      {"absolute name", Root + "/sub/real.ini", NO_ERROR, Root + "/sub/real.ini"},
      {"directory reached by a link", "../linkdir/real.ini", NO_ERROR, Root + "/sub/real.ini"},
      {"the file is a link", "alias.ini", NO_ERROR, Root + "/sub/real.ini"},
      {"a dangling link names its target", "dangling.ini", NO_ERROR, Root + "/sub/target.ini"},
      {"missing file in an existing directory", "new.ini", NO_ERROR, Root + "/sub/new.ini"},
      {"missing file beyond a link", "../linkdir/new.ini", NO_ERROR, Root + "/sub/new.ini"},
      {"missing directory", "nodir/x.ini", ERROR_PATH_NOT_FOUND, ""},
      {"a file used as a directory", "real.ini/x", ERROR_PATH_NOT_FOUND, ""},
  };
  for (const ResolveCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    char Resolved[PATH_MAX];
    EXPECT_EQ(HostResolvePath(C.Name.c_str(), Resolved, sizeof Resolved), C.Result);
    if (C.Result == NO_ERROR) {
      EXPECT_EQ(std::string(Resolved), C.Resolved);
    }
  }
}

// The daemon's notice of changes: every kind of change to a name in a watched folder is counted by
// the next question, nothing else is, and the folders of two files share one watch.
TEST(DirectoryChanges, EveryChangeInAWatchedFolderIsCountedByTheNextQuestion) {
  // Other is never watched; a write there shows that changes elsewhere are not counted.
  TempDir Dir, Other;
  const std::string File = Dir.File("a.ini");
  WriteFileBytes(File, {1, 2, 3});
  LONG Watch = -1, Second = -1;
  ASSERT_EQ(HostWatchDirectoryChanges(File.c_str(), &Watch), NO_ERROR);
  // The file b.ini does not exist. The watch is on the folder, so the name given need not be
  // there, and a second request for the folder returns the same watch.
  ASSERT_EQ(HostWatchDirectoryChanges(Dir.File("b.ini").c_str(), &Second), NO_ERROR);
  EXPECT_EQ(Second, Watch) << "one folder, one watch";
  struct Case {
    const char* Why;
    std::function<void()> Change;
    bool Counted;
  };
  // The rows run in this order on one file and build on each other: it is removed in one row and
  // made anew in the next. The rows without a change show that asking does not itself move the
  // number.
  const Case Cases[] = {
      {"nothing", [] {}, false},
      {"a file in another folder written", [&] { WriteFileBytes(Other.File("x"), {1}); }, false},
      {"the file rewritten in place",
       [&] {
         WriteFileBytes(File, {4, 5});
       },
       true},
      {"the file truncated", [&] { ASSERT_EQ(truncate(File.c_str(), 0), 0); }, true},
      {"another file renamed over it",
       [&] {
         WriteFileBytes(Dir.File("new"), {6});
         ASSERT_EQ(rename(Dir.File("new").c_str(), File.c_str()), 0);
       },
       true},
      {"the file removed", [&] { ASSERT_EQ(unlink(File.c_str()), 0); }, true},
      {"the file made anew", [&] { WriteFileBytes(File, {7}); }, true},
      // More events than one read of the queue takes: all are taken, the next question sees none.
      {"many files made and removed",
       [&] {
         // The names are 101 or 102 characters long, and each file is both made and removed, which
         // gives at least 200 events before the next question.
         for (int i = 0; i < 100; ++i) {
           std::string Name = Dir.File(std::string(100, 'n') + std::to_string(i));
           WriteFileBytes(Name, {1});
           ASSERT_EQ(unlink(Name.c_str()), 0);
         }
       },
       true},
      {"nothing after them", [] {}, false},
  };
  // The starting point is taken after the watches are set; each later question is compared with
  // the one before it.
  uint64_t Before = HostDirectoryChangeGeneration();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    C.Change();
    uint64_t After = HostDirectoryChangeGeneration();
    ASSERT_NE(After, 0u);
    // Tests for a difference, not for a step of one, because a single row can cause several
    // events, such as creating "new" and then renaming it.
    EXPECT_EQ(After != Before, C.Counted);
    Before = After;
  }
  // Given back by both files, the watch ends: changes are no longer counted.
  HostUnwatchDirectoryChanges(Watch);
  WriteFileBytes(File, {8});
  EXPECT_NE(HostDirectoryChangeGeneration(), Before) << "still watched for the second file";
  HostUnwatchDirectoryChanges(Second);
  // The number is read again because the write of {8} has moved it; without this new starting
  // point the last comparison would fail.
  Before = HostDirectoryChangeGeneration();
  WriteFileBytes(File, {9});
  EXPECT_EQ(HostDirectoryChangeGeneration(), Before);
}

TEST_F(ResolvePathTest, ResultTooLongForTheBufferIsRefused) {
  std::string Expected = Root + "/sub/new.ini";
  // Exactly the length of the result plus one byte for the terminating null, the smallest buffer
  // that must still be accepted.
  std::vector<char> Resolved(Expected.size() + 1);
  EXPECT_EQ(HostResolvePath("new.ini", Resolved.data(), static_cast<ULONG>(Resolved.size())),
            NO_ERROR);
  EXPECT_EQ(std::string(Resolved.data()), Expected);
  // Announces one byte less, which leaves room for the characters but not for the null, so the
  // call has to refuse instead of returning a cut or unterminated name.
  EXPECT_EQ(HostResolvePath("new.ini", Resolved.data(), static_cast<ULONG>(Expected.size())),
            ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
