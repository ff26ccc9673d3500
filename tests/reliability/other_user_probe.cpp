// Run as another user by other_users_test: tries to reach what it is given and prints one line for
// everything it reached; prints nothing when it reached nothing.
//   other_user_probe [--library] [--repeat-ms N] PATH...
// Each PATH is connected to when it is a socket and opened for reading otherwise. --library also
// tries the client library's connection and shared memory on the root OS2EMU_ROOT names.
// --repeat-ms keeps trying the paths for that long or until one is reached.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/ombrix_client.h"

namespace {

std::string TryPaths(const std::vector<std::string>& Paths) {
  std::string Reached;
  for (const std::string& Path : Paths) {
    struct stat St;
    if (lstat(Path.c_str(), &St) == 0 && S_ISSOCK(St.st_mode)) {
      int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un Address = {};
      Address.sun_family = AF_UNIX;
      strncpy(Address.sun_path, Path.c_str(), sizeof Address.sun_path - 1);
      if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0) {
        Reached += "connected to " + Path + "\n";
      }
      close(Fd);
      continue;
    }
    int Fd = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (Fd >= 0) {
      Reached += "opened " + Path + "\n";
      close(Fd);
    }
  }
  return Reached;
}

}  // namespace

int main(int argc, char** argv) {
  bool Library = false;
  long RepeatMs = 0;
  std::vector<std::string> Paths;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--library") == 0) {
      Library = true;
    } else if (strcmp(argv[i], "--repeat-ms") == 0 && i + 1 < argc) {
      RepeatMs = atol(argv[++i]);
    } else {
      Paths.push_back(argv[i]);
    }
  }
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(RepeatMs);
  std::string Reached = TryPaths(Paths);
  while (Reached.empty() && std::chrono::steady_clock::now() < End) Reached = TryPaths(Paths);
  if (Library) {
    OmbrixConnection* Conn = nullptr;
    if (OmbrixConnect(500, &Conn) == 0) Reached += "the client library connected\n";
    uint32_t Address = 0;
    if (OmbrixAllocShared(4096, &Address) == 0)
      Reached += "the client library allocated shared memory\n";
  }
  fputs(Reached.c_str(), stdout);
  return 0;
}
