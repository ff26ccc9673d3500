/*
 * Runs the daemon as a child process for the end-to-end tests and reaches it through the client
 * library, over a bare Unix socket, or with request bytes built by hand. The child's output goes
 * to files, which show its progress and, once it has ended, are searched for sanitizer reports.
 * Built requests go through a Transact method, and ReplyResult and ReplySize take the answer
 * apart. The namespace root must be settled before the library is first used, so the helpers that
 * may come first call TestRoot.
 */
#include "tests/e2e/daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

std::string ReadAll(const std::string& Path) {
  std::vector<uint8_t> Bytes = ReadFileBytes(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

// The record's memory is the message, so its layout and byte order are sent as they stand. T must
// be a plain struct.
template <typename T>
std::vector<uint8_t> BytesOf(const T& Record) {
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&Record);
  return std::vector<uint8_t>(P, P + sizeof Record);
}

}  // namespace

const std::string& TestRoot() { return ProcessNamespaceRoot(); }

Daemon::Daemon() : Daemon(Options{}) {}

// The argument and environment lists are built before the fork, which leaves the child little to
// do but make system calls before it becomes the daemon.
Daemon::Daemon(const Options& Opts) : ExpectQuietStderr_(Opts.ExpectQuietStderr) {
  std::string Root = Opts.Root.empty() ? TestRoot() : Opts.Root;
  std::string Out = Logs_.File("stdout");
  std::string Err = Logs_.File("stderr");
  std::vector<std::string> Args = {OMBRIXD_PATH};
  Args.insert(Args.end(), Opts.Arguments.begin(), Opts.Arguments.end());
  // These pointers lead into the strings of Args, so Args must not grow or change from here until
  // execve. The same holds for Envp and Variables.
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  // The daemon gets this list as its whole environment and inherits nothing from the test, so a
  // setting it needs has to be given in Opts.Environment.
  std::vector<std::string> Variables = {"OS2EMU_ROOT=" + Root};
  Variables.insert(Variables.end(), Opts.Environment.begin(), Opts.Environment.end());
  std::vector<char*> Envp;
  for (std::string& V : Variables) Envp.push_back(V.data());
  Envp.push_back(nullptr);

  Pid_ = fork();
  if (Pid_ < 0) {
    perror("fork");
    abort();
  }
  if (Pid_ == 0) {
    int In = open("/dev/null", O_RDONLY);
    int OutFd = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int ErrFd = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (In < 0 || OutFd < 0 || ErrFd < 0 || dup2(In, 0) < 0 || dup2(OutFd, 1) < 0 ||
        dup2(ErrFd, 2) < 0 || chdir(Work_.Path().c_str()) != 0) {
      // _exit skips the exit handlers and buffered output copied from the test process, which exit
      // would run and flush a second time.
      _exit(127);
    }
    // execve returns only when it fails, so the next line is reached when the daemon could not be
    // started.
    execve(Argv[0], Argv.data(), Envp.data());
    _exit(127);
  }
  // Until the daemon holds its pipe, a client would be told that none serves.
  if (Opts.WaitForPipe) WaitForPipeServer(Root, Pid_, 10000);
}

// The daemon is ended first, so that nothing more can be written to its standard error when it is
// compared.
Daemon::~Daemon() {
  Kill();
  if (ExpectQuietStderr_) {
    EXPECT_EQ(Stderr(), "") << "ombrixd wrote to standard error";
  }
}

// Does nothing once the process has been reaped, by an earlier Kill or by WaitExit. SIGKILL leaves
// the daemon no chance to tidy up or save.
void Daemon::Kill() {
  if (Pid_ <= 0) return;
  kill(Pid_, SIGKILL);
  int Status = 0;
  waitpid(Pid_, &Status, 0);
  // After waitpid the system may give the number to another process, so it is forgotten at once.
  // The report is read after the wait, when the file is complete.
  Pid_ = -1;
  std::string Report = SanitizerReport();
  if (!Report.empty()) ADD_FAILURE() << "the daemon's sanitizer reported:\n" << Report;
}

// Returns the text from the start of the line that holds the marker, at most 4000 characters, or
// an empty string. With "a\nx.c:3: runtime error: y" the newline before the marker is at 1, so the
// report starts at 2, with "x.c". "Sanitizer" is looked for first, even if the other marker stands
// earlier.
std::string Daemon::SanitizerReport() const {
  std::string Errors = Stderr();
  for (const char* Marker : {"Sanitizer", "runtime error:"}) {
    size_t At = Errors.find(Marker);
    if (At != std::string::npos) {
      size_t From = Errors.rfind('\n', At);
      return Errors.substr(From == std::string::npos ? 0 : From + 1, 4000);
    }
  }
  return "";
}

// Returns the raw wait status, which the caller must take apart with WIFEXITED and its kin: exit
// code 3 comes back as 768 on Linux. It gives -1 if no process is left or the time runs out. In
// the second case Pid_ stays set, so the daemon can still be waited for or killed.
int Daemon::WaitExit(int TimeoutMs) {
  if (Pid_ <= 0) return -1;
  for (int Waited = 0;; Waited += 10) {
    int Status = 0;
    // With WNOHANG this gives 0 while the daemon runs, so the loop goes round again in steps of 10
    // ms.
    pid_t Got = waitpid(Pid_, &Status, WNOHANG);
    if (Got == Pid_) {
      Pid_ = -1;
      std::string Report = SanitizerReport();
      if (!Report.empty()) ADD_FAILURE() << "the daemon's sanitizer reported:\n" << Report;
      return Status;
    }
    if (Waited >= TimeoutMs) return -1;
    SleepMs(10);
  }
}

// Counts bytes, not lines, and reads the file afresh every 10 ms. The size is tested before the
// time, so a timeout of 0 still checks once. A daemon that has ended is not noticed, and the wait
// then lasts its full time.
bool Daemon::WaitForOutput(size_t Bytes, int TimeoutMs) const {
  for (int Waited = 0;; Waited += 10) {
    if (Stdout().size() >= Bytes) return true;
    if (Waited >= TimeoutMs) return false;
    SleepMs(10);
  }
}

std::string Daemon::Stdout() const { return ReadAll(Logs_.File("stdout")); }
std::string Daemon::Stderr() const { return ReadAll(Logs_.File("stderr")); }

Connection::~Connection() {
  if (C_ != nullptr) OmbrixDisconnect(C_);
}

int32_t Connection::Connect(int32_t TimeoutMs) {
  TestRoot();  // the root must be named before the library's first call
  return OmbrixConnect(TimeoutMs, &C_);
}

int32_t Connection::Transact(const std::vector<uint8_t>& Request, std::vector<uint8_t>* Answer,
                             int32_t TimeoutMs) {
  uint8_t Buffer[16] = {};
  uint32_t Length = 0;
  int32_t Status = OmbrixTransact(C_, Request.data(), static_cast<uint32_t>(Request.size()), Buffer,
                                  sizeof Buffer, &Length, TimeoutMs);
  // Length is used only on success; after a failure Answer is emptied, so no earlier reply can be
  // taken for this one.
  Answer->assign(Buffer, Buffer + (Status == 0 ? Length : 0));
  return Status;
}

// Joins the daemon's pipe as a plain socket client, past the library. The connection counts once
// the server has sent a single zero byte; Greeting starts at 0xFF so that an unset byte cannot
// pass for it.
RawClient::RawClient() {
  std::string Path = TestRoot() + "/pipe/OMBX/PRF";
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  strncpy(Address.sun_path, Path.c_str(), sizeof Address.sun_path - 1);
  Fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint8_t Greeting = 0xFF;
  if (Fd_ < 0 || connect(Fd_, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      recv(Fd_, &Greeting, 1, 0) != 1 || Greeting != 0) {
    ADD_FAILURE() << "no instance took the raw client";
    if (Fd_ >= 0) close(Fd_);
    // Transact looks for -1 and returns an empty answer, so a failed connection is not used later.
    Fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (Fd_ >= 0) close(Fd_);
}

// Sends Request in one message and returns up to 16 bytes of the reply. If Told is 0 or more, that
// file descriptor travels along as SCM_RIGHTS data, and the receiver gets its own copy of it; the
// caller keeps Told.
std::vector<uint8_t> RawClient::Transact(const std::vector<uint8_t>& Request, int Told) {
  if (Fd_ < 0) return {};
  iovec Data{const_cast<uint8_t*>(Request.data()), Request.size()};
  // Control data is read through cmsghdr, so the plain char array needs that type's alignment.
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
  msghdr Message{};
  Message.msg_iov = &Data;
  Message.msg_iovlen = 1;
  if (Told >= 0) {
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    cmsghdr* C = CMSG_FIRSTHDR(&Message);
    C->cmsg_level = SOL_SOCKET;
    C->cmsg_type = SCM_RIGHTS;
    C->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(C), &Told, sizeof Told);
  }
  pollfd Ready{Fd_, POLLIN, 0};
  uint8_t Buffer[16];
  ssize_t Got = -1;
  // MSG_NOSIGNAL makes a send to a closed socket fail with an error; otherwise SIGPIPE could end
  // the whole test program.
  if (sendmsg(Fd_, &Message, MSG_NOSIGNAL) == static_cast<ssize_t>(Request.size()) &&
      poll(&Ready, 1, 5000) == 1) {
    Got = recv(Fd_, Buffer, sizeof Buffer, 0);
  }
  // Got is -1 if the send failed, 5 seconds passed or the read failed, and 0 if the server hung
  // up.
  if (Got <= 0) {
    ADD_FAILURE() << "no reply came to the raw client";
    return {};
  }
  return std::vector<uint8_t>(Buffer, Buffer + Got);
}

SharedBlock::SharedBlock(uint32_t Size) {
  TestRoot();
  int32_t Status = OmbrixAllocShared(Size, &Address_);
  if (Status != 0) {
    ADD_FAILURE() << "OmbrixAllocShared(" << Size << ") gave " << Status;
    Address_ = 0;
  }
}

SharedBlock::~SharedBlock() { Free(); }

// Clearing the address lets a test free the block early, and the destructor then does nothing.
void SharedBlock::Free() {
  if (Address_ != 0) OmbrixFreeShared(Address_);
  Address_ = 0;
}

uint8_t* SharedBlock::Bytes() const { return static_cast<uint8_t*>(OmbrixSharedPointer(Address_)); }

// Copies the closing zero as well, so the block must hold at least S.size() + 1 bytes: "abc" needs
// 4.
void SharedBlock::Store(const std::string& S) const { memcpy(Bytes(), S.c_str(), S.size() + 1); }

std::vector<uint8_t> OpenBytes(const std::string& FileName) {
  OpenRequest R = {};
  R.Code = RequestOpen;
  R.FileNameLength = static_cast<uint8_t>(FileName.size());
  // The copy stops at the field's width, so a longer name cannot run past the end of R.
  memcpy(R.FileName, FileName.data(), std::min<size_t>(FileName.size(), FileNameFieldLength));
  return BytesOf(R);
}

std::vector<uint8_t> CloseBytes(int32_t Handle) {
  return BytesOf(CloseRequest{RequestClose, Handle});
}

// The names and the buffer are passed as 32-bit addresses, such as those of a SharedBlock, and go
// into the request unchecked, so a test can send any number it likes.
std::vector<uint8_t> QueryBytes(int32_t Handle, int32_t Mode, uint32_t AppName, uint32_t KeyName,
                                uint32_t Buffer, int32_t BufferSize) {
  return BytesOf(QueryRequest{RequestQuery, Handle, Mode, AppName, KeyName, Buffer, BufferSize});
}

std::vector<uint8_t> WriteBytes(int32_t Handle, uint32_t AppName, uint32_t KeyName, uint32_t Value,
                                int32_t ValueSize) {
  return BytesOf(WriteRequest{RequestWrite, Handle, AppName, KeyName, Value, ValueSize});
}

// The result is the first four bytes of the reply. A shorter answer gives 0, so a test that must
// tell the two apart has to look at the answer's size too.
int32_t ReplyResult(const std::vector<uint8_t>& Answer) {
  int32_t Result = 0;
  if (Answer.size() >= 4) memcpy(&Result, Answer.data(), 4);
  return Result;
}

// The size follows the result, at offset 4, so it needs an answer of at least 8 bytes; a shorter
// one gives 0.
int32_t ReplySize(const std::vector<uint8_t>& Answer) {
  int32_t Size = 0;
  if (Answer.size() >= 8) memcpy(&Size, Answer.data() + 4, 4);
  return Size;
}

// Returns the value, or the result in angle brackets if it is not 0, so that one comparison covers
// both and a mismatch prints the code. A Result the call left alone shows as "<-2>".
std::string QueryText(OmbrixConnection* C, int32_t Handle, const char* App, const char* Key) {
  std::vector<char> Buffer(8192);
  int32_t Result = -2;
  int32_t Size = 0;
  EXPECT_EQ(OmbrixQueryProfile(C, Handle, 1, App, Key, Buffer.data(),
                               static_cast<int32_t>(Buffer.size()), &Result, &Size),
            0);
  if (Result != 0) return "<" + std::to_string(Result) + ">";
  return std::string(Buffer.data(), static_cast<size_t>(Size));
}

// Opens a connection of its own and writes Why as the value, so reading it back proves this write
// arrived and not an earlier one with another reason. A failed ASSERT leaves this function alone;
// the calling test goes on.
void ExpectServes(const std::string& Profile, const std::string& Why) {
  SCOPED_TRACE("the daemon still serves: " + Why);
  Connection C;
  ASSERT_EQ(C.Connect(), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
  ASSERT_GE(Handle, 0);
  int32_t Result = -2;
  ASSERT_EQ(OmbrixWriteProfile(C.Get(), Handle, "Check", "Alive", Why.data(),
                               static_cast<int32_t>(Why.size()), &Result),
            0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(QueryText(C.Get(), Handle, "Check", "Alive"), Why);
  ASSERT_EQ(OmbrixCloseProfile(C.Get(), Handle, &Result), 0);
  EXPECT_EQ(Result, 0);
}

// Gives the exit code, or 128 plus the signal number if a signal ended the program: SIGKILL, 9,
// gives 137. Argv must not be empty, and its first word must be a path, since execv does not
// search PATH. A program that cannot be started gives 127.
int RunQuietly(const std::vector<std::string>& Argv) {
  pid_t Pid = fork();
  if (Pid == 0) {
    std::vector<std::string> Words = Argv;
    std::vector<char*> Pointers;
    for (std::string& W : Words) Pointers.push_back(W.data());
    Pointers.push_back(nullptr);
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    execv(Pointers[0], Pointers.data());
    _exit(127);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}
