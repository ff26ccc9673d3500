// Helpers shared by the tests: temporary directories and small file utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return Path_; }
  std::string File(const std::string& Name) const { return Path_ + "/" + Name; }

 private:
  std::string Path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& Path);
void WriteFileBytes(const std::string& Path, const std::vector<uint8_t>& Bytes);
bool FileExists(const std::string& Path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& Path);
// The folder of real profile files written on OS/2 (OMBRIX_FIXTURES, or else the one beside the
// repository), or "" when it is absent.
std::string FixturesDir();
// Whether the real files must be there: in CI (the environment has CI=true), which always has
// them beside the checkout.
bool FixturesRequired();
// What is missing, in one line, for the message of a test that needs the real files.
std::string FixturesMissing();
// Ends the calling test when Fixtures (from FixturesDir) is empty: a failure where the files are
// required, otherwise a skip that says what is missing.
#define END_TEST_WITHOUT_FIXTURES(Fixtures)                \
  do {                                                     \
    if ((Fixtures).empty()) {                              \
      if (FixturesRequired()) FAIL() << FixturesMissing(); \
      GTEST_SKIP() << FixturesMissing();                   \
    }                                                      \
  } while (0)

// The namespace root of this test process: a directory made under /tmp at the first call and named
// by OS2EMU_ROOT from then on, so the platform calls of this process and the daemons it starts
// meet there. Removed when the process ends.
const std::string& ProcessNamespaceRoot();

// A client of the daemon's pipe under the namespace root Root that talks to the socket itself
// (ROOT/pipe/OMBX/PRF, then the instance's one greeting byte) and then sends nothing unless a test
// makes it: it holds its one instance until it goes, which a program may do and the client
// library never does.
class SilentPipeClient {
 public:
  // Waits up to TimeoutMs for an instance to take it.
  explicit SilentPipeClient(const std::string& Root, int TimeoutMs = 20000);
  ~SilentPipeClient();
  SilentPipeClient(const SilentPipeClient&) = delete;
  SilentPipeClient& operator=(const SilentPipeClient&) = delete;
  // Whether an instance took it.
  bool Holds() const { return Fd_ >= 0; }
  // Sends Bytes in one write; whether all of them went.
  bool Send(const std::vector<uint8_t>& Bytes);
  // One read of up to 64 bytes into *Got within TimeoutMs: the number of bytes read, 0 when the
  // daemon ended the connection, -1 when nothing came.
  int Receive(std::vector<uint8_t>* Got, int TimeoutMs);

 private:
  int Fd_ = -1;
};

// Whether a process holds the lock of the profile pipe under Root (ROOT/pipe/OMBX/PRF.lock, an
// open-file-description lock, as its server takes it).
bool PipeLockHeld(const std::string& Root);

// Waits up to TimeoutMs until a process holds the lock of the profile pipe under Root (a daemon
// has started serving, or is about to bind its socket), or until the process Pid has ended (it is
// not reaped). True when the lock is held. A client that connects before then is told at once that
// no daemon serves.
bool WaitForPipeServer(const std::string& Root, int Pid, int TimeoutMs);
