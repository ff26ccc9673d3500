/*
 * Gives tests temporary folders, whole-file access, the lookup of a folder of real profiles, and a
 * bare client for a pipe server under a namespace root. Temporary folders are removed with their
 * contents by destructors, and failing to make one aborts the process. WaitForPipeServer polls
 * PipeLockHeld until the server's lock shows; SilentPipeClient then connects, and its Send and
 * Receive use the descriptor its constructor kept.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir() {
  char Template[] = "/tmp/ombrix-test-XXXXXX";
  char* Made = mkdtemp(Template);
  if (Made == nullptr) {
    perror("mkdtemp");
    abort();
  }
  Path_ = Made;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code Ignored;
  std::filesystem::remove_all(Path_, Ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  // A file that cannot be opened reads as empty, just like one of zero length.
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

void WriteFileBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
}

bool FileExists(const std::string& Path) {
  struct stat St;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(Path.c_str(), &St) == 0;
}

std::vector<std::string> ListDirectory(const std::string& Path) {
  std::vector<std::string> Names;
  for (const auto& E : std::filesystem::directory_iterator(Path))
    Names.push_back(E.path().filename());
  std::sort(Names.begin(), Names.end());
  return Names;
}

namespace {

// The folder the real files are looked for in: OMBRIX_FIXTURES when set, else the one beside the
// repository that the build names.
std::string FixturesFolder() {
  const char* Chosen = getenv("OMBRIX_FIXTURES");
  if (Chosen != nullptr && Chosen[0] != '\0') return Chosen;
#ifdef OMBRIX_FIXTURES_DIR
  return OMBRIX_FIXTURES_DIR;
#else
  return "";
#endif
}

}  // namespace

std::string FixturesDir() {
  std::string Folder = FixturesFolder();
  struct stat St;
  if (!Folder.empty() && stat(Folder.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) return Folder;
  return "";
}

bool FixturesRequired() {
  const char* Ci = getenv("CI");
  return Ci != nullptr && strcmp(Ci, "true") == 0;
}

std::string FixturesMissing() {
  // Uses FixturesFolder because FixturesDir returns an empty string for an absent folder, which
  // would leave the message without its path.
  return "no real OS/2 profile files: " + FixturesFolder() +
         " is absent (OMBRIX_FIXTURES names another folder; the README tells where they live)";
}

namespace {

struct NamespaceRoot {
  std::string Path;
  NamespaceRoot() {
    char Template[] = "/tmp/ombrix-root-XXXXXX";
    char* Made = mkdtemp(Template);  // mode 0700, as the namespace layer demands
    if (Made == nullptr) {
      perror("mkdtemp");
      abort();
    }
    Path = Made;
    setenv("OS2EMU_ROOT", Path.c_str(), 1);
  }
  ~NamespaceRoot() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
};

}  // namespace

const std::string& ProcessNamespaceRoot() {
  // Made on the first call and removed at normal exit, so every caller in the process shares one
  // root.
  static NamespaceRoot Root;
  return Root.Path;
}

SilentPipeClient::SilentPipeClient(const std::string& Root, int TimeoutMs) {
  std::string Path = Root + "/pipe/OMBX/PRF";
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (Path.size() >= sizeof(Address.sun_path)) return;
  memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  timespec Start;
  clock_gettime(CLOCK_MONOTONIC, &Start);
  for (;;) {
    int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return;
    timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    // Milliseconds left; the nanosecond part may be negative. From 10.9 s to 12.1 s gives 2000 -
    // 800 = 1200 elapsed, so a timeout of 2000 leaves 800.
    int Left = TimeoutMs - static_cast<int>((Now.tv_sec - Start.tv_sec) * 1000 +
                                            (Now.tv_nsec - Start.tv_nsec) / 1000000);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0) {
      pollfd Poll{Fd, POLLIN, 0};
      char Byte = 1;
      // Connecting is not enough: the server must send one zero byte. A closed connection also
      // wakes poll, but recv then returns 0 and the loop retries. Left is clamped because a
      // negative poll timeout would wait forever.
      if (poll(&Poll, 1, Left > 0 ? Left : 0) == 1 && recv(Fd, &Byte, 1, 0) == 1 && Byte == 0) {
        Fd_ = Fd;
        return;
      }
    }
    close(Fd);
    if (Left <= 0) return;
    usleep(10000);
  }
}

SilentPipeClient::~SilentPipeClient() {
  if (Fd_ >= 0) close(Fd_);
}

bool SilentPipeClient::Send(const std::vector<uint8_t>& Bytes) {
  return Fd_ >= 0 &&
         send(Fd_, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Bytes.size());
}

// Returns the byte count of one recv, at most 64, 0 when the peer has closed, or -1 on timeout or
// error.
int SilentPipeClient::Receive(std::vector<uint8_t>* Got, int TimeoutMs) {
  Got->clear();
  if (Fd_ < 0) return -1;
  pollfd Poll{Fd_, POLLIN, 0};
  if (poll(&Poll, 1, TimeoutMs) != 1) return -1;
  uint8_t Buffer[64];
  ssize_t Count = recv(Fd_, Buffer, sizeof Buffer, 0);
  if (Count < 0) return -1;
  Got->assign(Buffer, Buffer + Count);
  return static_cast<int>(Count);
}

bool PipeLockHeld(const std::string& Root) {
  int Fd = open((Root + "/pipe/OMBX/PRF.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  struct flock Lock = {};
  Lock.l_type = F_WRLCK;
  Lock.l_whence = SEEK_SET;
  // Only asks whether a write lock would conflict, and takes none; l_type becomes F_UNLCK when
  // nobody holds one.
  bool Held = fcntl(Fd, F_OFD_GETLK, &Lock) == 0 && Lock.l_type != F_UNLCK;
  close(Fd);
  return Held;
}

bool WaitForPipeServer(const std::string& Root, int Pid, int TimeoutMs) {
  for (int Waited = 0;; Waited += 5) {
    if (PipeLockHeld(Root)) return true;
    siginfo_t Info = {};
    // WNOWAIT leaves an ended child for the caller to reap. With WNOHANG, waitid also returns 0
    // while the child runs, so si_pid, zeroed beforehand, tells the two apart.
    bool Ended = waitid(P_PID, static_cast<id_t>(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 Info.si_pid == Pid;
    if (Ended || Waited >= TimeoutMs) return false;
    usleep(5000);
  }
}
