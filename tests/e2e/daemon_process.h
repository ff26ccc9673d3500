// For the end-to-end tests: the real ombrixd started as a process of its own on a namespace root
// of its own, and small helpers for talking to it through the client library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/ombrix_client.h"
#include "host/protocol.h"
#include "tests/support/test_support.h"

// The namespace root of this test process, made once under /tmp and named by OS2EMU_ROOT, so the
// client calls of this process and every daemon it starts meet there. Removed at exit.
const std::string& TestRoot();

// One ombrixd process. Its standard output and error go to files that the test can read; its
// working directory is a directory of its own. The destructor ends it (by its pid) if it still
// runs.
class Daemon {
 public:
  struct Options {
    std::string Root;                    // empty: TestRoot()
    std::vector<std::string> Arguments;  // passed after the program name
    // More of its environment ("NAME=value"), beside OS2EMU_ROOT, which is always set.
    std::vector<std::string> Environment;
    // Whether the constructor waits until a process holds the pipe's lock (up to 10 s), so that
    // a client is served at once; false returns as soon as the process runs.
    bool WaitForPipe = true;
    // The daemon writes nothing to standard error unless memory runs out; a sanitizer's report
    // would show there too. Checked when the object goes.
    bool ExpectQuietStderr = true;
  };
  Daemon();
  explicit Daemon(const Options& Opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t Pid() const { return Pid_; }
  const std::string& WorkDir() const { return Work_.Path(); }
  // Ends the process with SIGKILL and reaps it.
  void Kill();
  // The first report of a sanitizer on its standard error, or "". A sanitizer build's daemon that
  // a test ends with SIGKILL never gets to fail for what its sanitizer found (ThreadSanitizer goes
  // on running after a report), so Kill and WaitExit fail the test when there is one.
  std::string SanitizerReport() const;
  // Waits up to TimeoutMs for the process to end; returns its wait status, or -1 if it still runs.
  int WaitExit(int TimeoutMs);
  // Waits up to TimeoutMs until standard output holds at least Bytes bytes.
  bool WaitForOutput(size_t Bytes, int TimeoutMs) const;
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  TempDir Logs_;
  TempDir Work_;
  bool ExpectQuietStderr_ = true;
  pid_t Pid_ = -1;
};

// A connection of the client library, disconnected when it goes.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Connects, waiting up to TimeoutMs for an instance; the client library's status.
  int32_t Connect(int32_t TimeoutMs = 5000);
  OmbrixConnection* Get() const { return C_; }
  // Sends Request in one write and reads the reply (up to 16 bytes) within TimeoutMs. Returns the
  // library's status: 0 with the reply in *Answer, 640 when none came, 109 when the daemon hung up.
  int32_t Transact(const std::vector<uint8_t>& Request, std::vector<uint8_t>* Answer,
                   int32_t TimeoutMs = 5000);

 private:
  OmbrixConnection* C_ = nullptr;
};

// A client that speaks the protocol over the pipe's socket itself, as a program in another language
// would, without the client library (which tells the daemon the arena it maps). Connected at once.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Connected() const { return Fd_ >= 0; }
  // Sends Request in one write, with the descriptor Told beside it as SCM_RIGHTS data when it is
  // not -1, and reads one reply of up to 16 bytes (waiting up to 5 s). Returns the reply; a reply
  // that does not come (or the daemon hanging up) fails the test, and the result is then empty.
  std::vector<uint8_t> Transact(const std::vector<uint8_t>& Request, int Told = -1);

 private:
  int Fd_ = -1;
};

// A gettable shared block of the client library, freed when it goes.
class SharedBlock {
 public:
  explicit SharedBlock(uint32_t Size);
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  uint32_t Address() const { return Address_; }
  uint8_t* Bytes() const;
  // Frees the block now (the destructor then does nothing).
  void Free();
  // Stores a zero-terminated string at the start of the block.
  void Store(const std::string& S) const;

 private:
  uint32_t Address_ = 0;
};

// Runs the program Argv[0] with Argv, its output thrown away, and waits for it: its exit code, or
// 128 plus the signal that ended it.
int RunQuietly(const std::vector<std::string>& Argv);

// Request builders: the exact bytes a well-behaved client would send.
std::vector<uint8_t> OpenBytes(const std::string& FileName);
std::vector<uint8_t> CloseBytes(int32_t Handle);
std::vector<uint8_t> QueryBytes(int32_t Handle, int32_t Mode, uint32_t AppName, uint32_t KeyName,
                                uint32_t Buffer, int32_t BufferSize);
std::vector<uint8_t> WriteBytes(int32_t Handle, uint32_t AppName, uint32_t KeyName, uint32_t Value,
                                int32_t ValueSize);
// The reply as Result and, for 8 bytes, Size.
int32_t ReplyResult(const std::vector<uint8_t>& Answer);
int32_t ReplySize(const std::vector<uint8_t>& Answer);

// What a query in QueryData mode answers through the library (into 8192 bytes): its Size bytes
// (a value, or a name list without its closing byte), or "<R>" for a result R other than 0. Key
// null lists App's keys; App null lists the applications.
std::string QueryText(OmbrixConnection* C, int32_t Handle, const char* App, const char* Key);

// Through a fresh connection: opens Profile, sets a value, reads it back and closes. Fails the
// test (non-fatally) with Why when the daemon does not answer as it should.
void ExpectServes(const std::string& Profile, const std::string& Why);
