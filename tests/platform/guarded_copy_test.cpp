// The guard over copies into and out of memory that another process may cut away: a mapped file
// shortened under a copy fails the copy and the process goes on; a fault outside any guard still
// ends the process. A block mapped from a root file that another process cuts reads as zeros
// instead, and its owner can map a new file in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

constexpr size_t Page = 4096;
constexpr size_t MappedBytes = 4 * Page;

// A file of MappedBytes mapped shared, as a client's block is; cut short with Cut.
class CutFile {
 public:
  CutFile() {
    char Name[] = "/tmp/ombrix-guard-XXXXXX";
    Fd_ = mkstemp(Name);
    unlink(Name);
    if (Fd_ >= 0 && ftruncate(Fd_, MappedBytes) == 0) {
      void* At = mmap(nullptr, MappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd_, 0);
      if (At != MAP_FAILED) Bytes_ = static_cast<char*>(At);
    }
  }
  ~CutFile() {
    if (Bytes_ != nullptr) munmap(Bytes_, MappedBytes);
    if (Fd_ >= 0) close(Fd_);
  }
  char* Bytes() const { return Bytes_; }
  bool Cut(size_t To) const { return ftruncate(Fd_, static_cast<off_t>(To)) == 0; }

 private:
  int Fd_ = -1;
  char* Bytes_ = nullptr;
};

TEST(GuardedCopy, ACopyThatMeetsACutPageFailsAndTheProcessGoesOn) {
  CutFile F;
  ASSERT_NE(F.Bytes(), nullptr);
  memset(F.Bytes(), 'm', MappedBytes);
  std::string Out(MappedBytes, 'o');
  std::string In(MappedBytes, 'i');
  ASSERT_TRUE(F.Cut(2 * Page));
  // Out of the mapping, across the file's end (what a failed copy left is unspecified: memcpy
  // copies in no fixed order).
  EXPECT_FALSE(HostCopyClientMemory(Out.data(), F.Bytes(), MappedBytes));
  // What lies before the end is copied as ever.
  EXPECT_TRUE(HostCopyClientMemory(Out.data(), F.Bytes(), 2 * Page));
  EXPECT_TRUE(Out.compare(0, 2 * Page, std::string(2 * Page, 'm')) == 0);
  // Into the mapping, both across the end and wholly past it.
  EXPECT_FALSE(HostCopyClientMemory(F.Bytes() + Page, In.data(), 2 * Page));
  EXPECT_FALSE(HostCopyClientMemory(F.Bytes() + 3 * Page, In.data(), 16));
  // Once the file grows back, every page is there again.
  ASSERT_TRUE(F.Cut(MappedBytes));
  EXPECT_TRUE(HostCopyClientMemory(F.Bytes() + 3 * Page, In.data(), Page));
  EXPECT_EQ(F.Bytes()[3 * Page], 'i');
}

// A guard inside guarded work catches its own fault; the outer work goes on and ends well.
TEST(GuardedCopy, GuardsNest) {
  CutFile F;
  ASSERT_NE(F.Bytes(), nullptr);
  ASSERT_TRUE(F.Cut(Page));
  struct Nested {
    char* Gone;
    bool InnerCopied;
    bool AfterInner;
  } Work = {F.Bytes() + 2 * Page, true, false};
  auto Outer = [](void* Context) {
    auto* W = static_cast<Nested*>(Context);
    char Byte = 'x';
    W->InnerCopied = HostCopyClientMemory(W->Gone, &Byte, 1);
    W->AfterInner = true;
  };
  EXPECT_TRUE(HostRunGuarded(Outer, &Work));
  EXPECT_FALSE(Work.InnerCopied);
  EXPECT_TRUE(Work.AfterInner);
  // The outer guard is gone again: a fault in it is caught by a new one, in this same thread.
  char Byte = 0;
  EXPECT_FALSE(HostCopyClientMemory(&Byte, F.Bytes() + 2 * Page, 1));
}

// Outside a guard a cut page ends the process, as it would without the guard's handler: that
// handler is there once a guarded copy has run, and passes every other fault on.
TEST(GuardedCopy, AFaultOutsideAGuardStillEndsTheProcess) {
  Child C([](Channel& Talk) {
    CutFile F;
    if (F.Bytes() == nullptr || !F.Cut(Page)) return 2;
    char Byte = 0;
    if (HostCopyClientMemory(&Byte, F.Bytes() + 2 * Page, 1)) return 3;
    Talk.Send(1);
    volatile char* Gone = F.Bytes() + 2 * Page;
    *Gone = 'x';
    Talk.Send(2);  // never reached
    return 0;
  });
  EXPECT_EQ(C.Next(), 1u);
  EXPECT_EQ(C.Next(), NoWord);
  int End = C.Wait();
  // A sanitizer build's own handler reports the fault and exits; a plain build dies of it.
#ifndef OMBRIX_SANITIZER_BUILD
  EXPECT_EQ(End, 128 + SIGBUS);
#else
  EXPECT_NE(End, 0);
#endif
}

// A root file cut short, to nothing or past its first page, and grown back or not: the first
// touch of a page that went leaves the whole block reading as zeros, and the cut is told; writes
// go on into the stand-in. A renewed file takes the name and the place: what the owner writes
// then is in the file other processes map, and the block is no longer cut.
TEST(GuardedCopy, ARootFileCutShortReadsAsZerosUntilItIsRenewed) {
  TestRoot Root;
  constexpr ULONG Bytes = 4 * Page;
  const std::string Path = Root.Path() + "/cut-me";
  struct Case {
    const char* Why;
    off_t CutTo;
    bool GrowBack;
    size_t Touch;  // the byte touched after the cut
  };
  const Case Cases[] = {{"cut to nothing", 0, false, 0},
                        {"cut past the first page", static_cast<off_t>(Page), false, 2 * Page},
                        {"cut to nothing, grown back", 0, true, 3 * Page}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    void* Base = nullptr;
    ASSERT_EQ(HostMapRootFile("cut-me", Bytes, 1, &Base), 0u);
    auto* P = static_cast<volatile char*>(Base);
    for (size_t i = 0; i < Bytes; i += Page) P[i] = 'x';
    EXPECT_FALSE(HostRootFileCut(Base));
    ASSERT_EQ(truncate(Path.c_str(), C.CutTo), 0);
    if (C.GrowBack) {
      ASSERT_EQ(truncate(Path.c_str(), Bytes), 0);
    }
    if (!C.GrowBack) {
      EXPECT_EQ(P[C.Touch], 0) << "a page past the end";
      EXPECT_TRUE(HostRootFileCut(Base));
      EXPECT_EQ(P[0], 0) << "the whole block stands in";
    } else {
      EXPECT_EQ(P[C.Touch], 0) << "the file's own zeros";
    }
    P[Page] = 'y';
    EXPECT_EQ(P[Page], 'y');
    ASSERT_EQ(HostRenewRootFile("cut-me", Bytes, Base), 0u);
    EXPECT_FALSE(HostRootFileCut(Base));
    EXPECT_EQ(P[Page], 0) << "a new file";
    P[Page] = 'z';
    int Fd = open(Path.c_str(), O_RDONLY);
    ASSERT_GE(Fd, 0);
    char Byte = 0;
    EXPECT_EQ(pread(Fd, &Byte, 1, static_cast<off_t>(Page)), 1);
    close(Fd);
    EXPECT_EQ(Byte, 'z') << "written into the file others map";
    HostUnmapRootFile(Base, Bytes);
  }
}

}  // namespace
