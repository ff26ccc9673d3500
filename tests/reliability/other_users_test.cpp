// Other users: a process of another user can neither reach the daemon's pipe nor its shared
// memory, nor open a private profile or the temporary and backup files its saves make. The checks
// switch users, so they need root (as CI runs) and are skipped with a message otherwise.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"
#include "tests/e2e/daemon_process.h"

namespace {

constexpr uid_t Nobody = 65534;

// Every path under Dir, Dir included, depth first.
void Walk(const std::string& Dir, std::vector<std::string>* Paths) {
  Paths->push_back(Dir);
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) return;
  while (dirent* E = readdir(D)) {
    std::string Leaf = E->d_name;
    if (Leaf == "." || Leaf == "..") continue;
    std::string Path = Dir + "/" + Leaf;
    struct stat St;
    if (lstat(Path.c_str(), &St) != 0) continue;
    if (S_ISDIR(St.st_mode)) {
      Walk(Path, Paths);
    } else {
      Paths->push_back(Path);
    }
  }
  closedir(D);
}

// Runs the probe (other_user_probe) with Arguments as the user and group nobody, in a process of
// its own that starts afresh (nothing of this process's open files or mappings comes with it), and
// returns what it printed: one line for each thing it reached.
std::string AsNobody(std::vector<std::string> Arguments) {
  // A copy in a folder everyone may enter: the build tree may be closed to others.
  static TempDir Open;
  static std::string Probe;
  if (Probe.empty()) {
    Probe = Open.File("other_user_probe");
    std::filesystem::copy_file(OTHER_USER_PROBE_PATH, Probe);
    if (chmod(Open.Path().c_str(), 0755) != 0 || chmod(Probe.c_str(), 0755) != 0)
      return "chmod failed";
  }
  Arguments.insert(Arguments.begin(), Probe);
  int Fds[2];
  if (pipe(Fds) != 0) return "pipe failed";
  pid_t Pid = fork();
  if (Pid == 0) {
    std::vector<char*> Argv;
    for (std::string& A : Arguments) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    if (dup2(Fds[1], 1) < 0 || setgroups(0, nullptr) != 0 ||
        setresgid(Nobody, Nobody, Nobody) != 0 || setresuid(Nobody, Nobody, Nobody) != 0) {
      _exit(2);
    }
    closefrom(3);
    execv(Argv[0], Argv.data());
    _exit(3);
  }
  close(Fds[1]);
  std::string Text;
  char Buffer[4096];
  ssize_t N;
  while ((N = read(Fds[0], Buffer, sizeof Buffer)) > 0) Text.append(Buffer, static_cast<size_t>(N));
  close(Fds[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    Text += "the probe ended with " + std::to_string(Status);
  return Text;
}

class OtherUsers : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root (CI runs as root)";
    // The profiles' folder is open to everyone, so only the files' own modes keep others out.
    ASSERT_EQ(chmod(Dir_.Path().c_str(), 0755), 0);
    Private_ = Dir_.File("PRIVATE.INI");
    int Fd = open(Private_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(Fd, 0);
    close(Fd);
    ASSERT_EQ(chmod(Private_.c_str(), 0600), 0);
    Server_ = std::make_unique<Daemon>();
    ASSERT_EQ(C_.Connect(10000), 0);
    ASSERT_EQ(OmbrixOpenProfile(C_.Get(), Private_.c_str(), &Handle_), 0);
    ASSERT_GE(Handle_, 0);
  }

  void Save(int i) {
    std::string Value = "secret " + std::to_string(i);
    int32_t Result = -2;
    ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, "Secrets", "Key", Value.data(),
                                 static_cast<int32_t>(Value.size()), &Result),
              0);
    ASSERT_EQ(Result, 0);
  }

  TempDir Dir_;
  std::string Private_;
  std::unique_ptr<Daemon> Server_;
  Connection C_;
  int32_t Handle_ = -1;
};

TEST_F(OtherUsers, CannotReachThePipeTheSharedMemoryOrThePrivateFiles) {
  for (int i = 0; i < 5; ++i) Save(i);
  std::vector<std::string> Paths;
  Walk(TestRoot(), &Paths);
  ASSERT_GT(Paths.size(), 2u) << "the root holds the pipe and the arena";
  Paths.push_back(Private_);
  Paths.insert(Paths.begin(), "--library");
  EXPECT_EQ(AsNobody(Paths), "");
  struct stat St;
  ASSERT_EQ(stat(Private_.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0600u) << "the saves kept the profile's mode";
  EXPECT_EQ(St.st_uid, 0u);
}

// While the daemon saves over and over, another user tries to open the temporary and backup files
// that each save makes beside the profile.
TEST_F(OtherUsers, CannotOpenTheFilesOfASaveWhileItRuns) {
  std::atomic<bool> Done{false};
  std::thread Saver([&] {
    for (int i = 0; !Done.load(); ++i) Save(i);
  });
  std::string Reached =
      AsNobody({"--repeat-ms", "1500", Dir_.File("PRIVATE.~$~"), Dir_.File("PRIVATE.~O~")});
  Done.store(true);
  Saver.join();
  EXPECT_EQ(Reached, "");
}

// Sets fs.protected_symlinks to 1 while it lives and gives it its old value back when it goes.
class ProtectedSymlinks {
 public:
  ProtectedSymlinks() {
    std::vector<uint8_t> Old = ReadFileBytes(Path);
    Old_.assign(Old.begin(), Old.end());
    Set_ = !Old_.empty() && Write("1\n");
  }
  ~ProtectedSymlinks() {
    if (Set_) Write(Old_);
  }
  bool Set() const { return Set_; }

 private:
  static bool Write(const std::string& Text) {
    int Fd = open(Path, O_WRONLY);
    if (Fd < 0) return false;
    bool Done = write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    close(Fd);
    return Done;
  }
  static constexpr const char* Path = "/proc/sys/fs/protected_symlinks";
  std::string Old_;
  bool Set_ = false;
};

// Another user plants a dangling link in a shared sticky directory, aimed into the victim's
// private folder. The daemon follows links only as the kernel does, so fs.protected_symlinks
// refuses this one as it refuses the victim's own open; a link of the victim's own is followed.
TEST(OtherUserLinks, APlantedLinkIsFollowedOnlyAsTheKernelWouldFollowIt) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  ProtectedSymlinks Guard;
  if (!Guard.Set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  TempDir Shared;
  ASSERT_EQ(chmod(Shared.Path().c_str(), 01777), 0);
  TempDir Private;
  ASSERT_EQ(chmod(Private.Path().c_str(), 0700), 0);
  std::string Planted = Shared.File("victim.ini");
  std::string Aimed = Private.File("PLANTED.INI");
  pid_t Pid = fork();
  if (Pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 ||
        setresuid(Nobody, Nobody, Nobody) != 0 || symlink(Aimed.c_str(), Planted.c_str()) != 0) {
      _exit(1);
    }
    _exit(0);
  }
  int Status = -1;
  waitpid(Pid, &Status, 0);
  ASSERT_EQ(Status, 0) << "nobody planted the link";
  ASSERT_LT(open(Planted.c_str(), O_RDONLY), 0);
  ASSERT_EQ(errno, EACCES) << "the kernel refuses the victim's own open through it";
  std::string Own = Shared.File("own.ini");
  ASSERT_EQ(symlink(Private.File("OWN.INI").c_str(), Own.c_str()), 0);

  Daemon Server;
  Connection C;
  ASSERT_EQ(C.Connect(10000), 0);
  int32_t Handle = 0;
  ASSERT_EQ(OmbrixOpenProfile(C.Get(), Planted.c_str(), &Handle), 0);
  EXPECT_EQ(Handle, -1) << "the planted link is not followed";
  EXPECT_FALSE(FileExists(Aimed)) << "nothing was created where the link aims";
  ASSERT_EQ(OmbrixOpenProfile(C.Get(), Own.c_str(), &Handle), 0);
  EXPECT_GE(Handle, 0) << "the victim's own link is followed";
  EXPECT_TRUE(FileExists(Private.File("OWN.INI")));
}

}  // namespace
