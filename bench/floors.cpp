// The exchange floor and the save floor (see floors.h).
#include "bench/floors.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "host/platform/os2.h"

// Provides two bare operations to measure against: a request and reply over a Unix socket, and a
// durable file replacement. StartFloorServer forks a server that answers each connection on a
// thread of its own; FloorExchange runs one round trip on a socket from ConnectUnix, and
// StopFloorServer ends the process and removes its directory. For the file, FloorFileIn makes the
// names, CreateFloorFile must write the first image, and SaveOnce can then replace it repeatedly.
// Functions that return a string give an empty one on success and otherwise a text with the errno
// message.
std::string Errno(const std::string& What) { return What + ": " + strerror(errno); }

namespace {

// One read of at most Length bytes, as read(2) but with EINTR retried. When Poll, it first polls
// with MSG_DONTWAIT for up to HOST_PIPE_POLL_US, yielding between polls.
ssize_t ReadSome(int Fd, void* Data, size_t Length, bool Poll) {
  ssize_t N;
  if (Poll && HOST_PIPE_POLL_US > 0) {
    uint64_t Deadline = 0;
    for (;;) {
      N = recv(Fd, Data, Length, MSG_DONTWAIT);
      // Data, end of stream (0) and real errors return at once; only an empty socket or a signal
      // keeps the polling going.
      if (N >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return N;
      timespec T;
      clock_gettime(CLOCK_MONOTONIC, &T);
      uint64_t Now = uint64_t(T.tv_sec) * 1000000u + uint64_t(T.tv_nsec) / 1000u;
      // The deadline is set after the first empty poll, so data that is already there costs no
      // clock call.
      if (Deadline == 0) {
        Deadline = Now + HOST_PIPE_POLL_US;
      } else if (Now >= Deadline) {
        break;
      }
      // Gives the peer a chance to run when both share a processor.
      sched_yield();
    }
  }
  // Reached without polling or when its time is used up; from here the thread sleeps in the kernel
  // until data comes.
  do {
    N = read(Fd, Data, Length);
  } while (N < 0 && errno == EINTR);
  return N;
}

void ServeFloorConnection(int Fd, bool Poll) {
  char Request[260];
  char Reply[FloorReplyLength] = {};
  for (;;) {
    // Whatever one read brings counts as one request, so a peer must wait for the reply before it
    // sends again; two requests read together would get one reply.
    ssize_t N = ReadSome(Fd, Request, sizeof Request, Poll);
    if (N <= 0) break;
    if (!SendAll(Fd, Reply, sizeof Reply)) break;
  }
  close(Fd);
}

[[noreturn]] void ServeFloor(int Listener, bool Poll) {
  for (;;) {
    int Fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) {
      // A signal or a connection dropped before it was accepted concerns no other client; other
      // errors end the server process.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    std::thread(ServeFloorConnection, Fd, Poll).detach();
  }
}

// write may take only part of the data, so the loop moves on by what was taken and retries after a
// signal.
bool WriteFileAll(int Fd, const char* P, size_t Length) {
  while (Length > 0) {
    ssize_t N = write(Fd, P, Length);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    P += N;
    Length -= size_t(N);
  }
  return true;
}

}  // namespace

std::string StartFloorServer(FloorServer* Server, bool Poll) {
  Server->Poll = Poll;
  char Template[] = "/tmp/ombrix-floor-XXXXXX";
  if (!mkdtemp(Template)) return Errno("mkdtemp");
  Server->Dir = Template;
  Server->Path = Server->Dir + "/floor.sock";
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  memcpy(Address.sun_path, Server->Path.c_str(), Server->Path.size() + 1);
  int Listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Listening begins before the fork, so a client can connect as soon as this function returns,
  // even if the child has not yet reached accept.
  if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      listen(Listener, 128) != 0) {
    std::string Error = Errno("the floor server's socket");
    if (Listener >= 0) close(Listener);
    rmdir(Server->Dir.c_str());
    return Error;
  }
  fflush(nullptr);
  Server->Pid = fork();
  if (Server->Pid == 0) ServeFloor(Listener, Poll);
  // The child keeps its own copy. With the parent's closed, the socket stops listening when the
  // server ends.
  close(Listener);
  return Server->Pid > 0 ? "" : Errno("fork");
}

void StopFloorServer(FloorServer* Server) {
  if (Server->Pid > 0) {
    kill(Server->Pid, SIGTERM);
    waitpid(Server->Pid, nullptr, 0);
    // Keeps a second call from signalling a process that has since been given the same number.
    Server->Pid = -1;
  }
  // The socket file has to go first, because rmdir removes only an empty directory.
  unlink(Server->Path.c_str());
  rmdir(Server->Dir.c_str());
}

int ConnectUnix(const std::string& Path) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  // Equal length is refused too, as the path needs one more byte for its final zero. On success
  // the caller owns the descriptor.
  if (Path.size() >= sizeof Address.sun_path) return -1;
  memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

bool SendAll(int Fd, const void* Data, size_t Length) {
  const char* P = static_cast<const char*>(Data);
  while (Length > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t N = send(Fd, P, Length, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    P += N;
    Length -= size_t(N);
  }
  return true;
}

bool ReadAll(int Fd, void* Data, size_t Length, bool Poll) {
  char* P = static_cast<char*>(Data);
  while (Length > 0) {
    ssize_t N = ReadSome(Fd, P, Length, Poll);
    // An end of stream before Length bytes is a failure, so true means that the buffer is full.
    if (N <= 0) return false;
    P += N;
    Length -= size_t(N);
  }
  return true;
}

bool FloorExchange(int Fd, bool Poll) {
  char Request[FloorRequestLength] = {2};
  char Reply[FloorReplyLength];
  return SendAll(Fd, Request, sizeof Request) && ReadAll(Fd, Reply, sizeof Reply, Poll);
}

// Dir "/d" and Stem "a" give /d/a.INI, /d/a.~$~ and /d/a.~O~. Sharing one directory keeps the
// renames on one file system and lets one directory flush cover them.
FloorFile FloorFileIn(const std::string& Dir, const std::string& Stem) {
  std::string Base = Dir + "/" + Stem;
  return FloorFile{Dir, Base + ".INI", Base + ".~$~", Base + ".~O~"};
}

std::string CreateFloorFile(const FloorFile& File, const std::vector<char>& Image) {
  // A backup left by an interrupted save would make the first rename of SaveOnce fail.
  unlink(File.Temp.c_str());
  unlink(File.Backup.c_str());
  int Fd = open(File.Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) return Errno("create " + File.Name);
  bool Ok = WriteFileAll(Fd, Image.data(), Image.size());
  close(Fd);
  return Ok ? "" : Errno("write " + File.Name);
}

std::string SaveOnce(const FloorFile& File, const std::vector<char>& Image) {
  int Fd = open(File.Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) return Errno("open " + File.Temp);
  // The data reaches the disk before the renames, so the final name does not come to stand for
  // contents not yet written.
  bool Ok = WriteFileAll(Fd, Image.data(), Image.size()) && fdatasync(Fd) == 0;
  close(Fd);
  if (!Ok) return Errno("write " + File.Temp);
  // RENAME_NOREPLACE fails if the target exists. This move also frees Name, which the next rename
  // needs. A failed step returns at once and leaves the files as they are.
  if (renameat2(AT_FDCWD, File.Name.c_str(), AT_FDCWD, File.Backup.c_str(), RENAME_NOREPLACE) !=
      0) {
    return Errno("rename to the backup");
  }
  if (renameat2(AT_FDCWD, File.Temp.c_str(), AT_FDCWD, File.Name.c_str(), RENAME_NOREPLACE) != 0) {
    return Errno("rename into place");
  }
  if (unlink(File.Backup.c_str()) != 0) return Errno("delete the backup");
  int DirFd = open(File.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) return Errno("open " + File.Dir);
  // fdatasync covered only the file's data; flushing the directory makes the renames and the
  // deletion durable.
  Ok = fsync(DirFd) == 0;
  close(DirFd);
  return Ok ? "" : Errno("flush " + File.Dir);
}
