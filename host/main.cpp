// ombrixd: the Ombrix daemon. It reads no configuration and runs until the process is ended. The
// command line is ignored, except that "--help" or "--version" as the one argument prints a text
// and exits with 0 without starting anything (1 when the text cannot be written).
#include <cstdio>
#include <cstring>

#include "host/protocol.h"
#include "host/startup.h"

namespace {

constexpr const char UsageText[] =
    "Usage: ombrixd\n"
    "Serves OS/2 profile files to local programs over the pipe \\PIPE\\OMBX\\PRF, under the\n"
    "namespace root named by OS2EMU_ROOT (default /dev/shm/os2emu-UID). It takes no options and\n"
    "runs in the foreground until it is ended; Ctrl-C or SIGTERM stops it: its socket goes,\n"
    "and changes that a failed save left in memory are saved once more (each profile it still\n"
    "cannot save is named on standard error, and it exits with 2). Every change is on disk\n"
    "before its client is answered, unless its save failed.\n"
    "\n"
    "  ombrixd --help      this text\n"
    "  ombrixd --version   the version\n"
    "\n"
    "See ombrixd(1) and ombrix(1).\n";
constexpr const char VersionText[] = "ombrixd " OMBRIX_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0)) {
    fputs(strcmp(argv[1], "--help") == 0 ? UsageText : VersionText, stdout);
    if (fflush(stdout) == 0 && ferror(stdout) == 0) return 0;
    fputs("ombrixd: cannot write to standard output\n", stderr);
    return 1;
  }
  RunDaemon();
}
