// ombrix-bench against the real daemon: short runs of each kind print a header, one well-formed
// row per operation of the mix and, with the daemon's process id, a memory line. No figure is
// judged here: times are measured by bench/peers.sh, never asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The daemon on a namespace root of its own, stopped by its process id.
class Daemon {
 public:
  explicit Daemon(const std::string& Root) : Root_(Root) {
    // Both processes go on from here: the child sees 0 and turns into the daemon, the test process
    // keeps the child's id for the wait, the signal and --daemon-pid.
    Pid_ = fork();
    if (Pid_ == 0) {
      // Set after the fork, so the test process's own environment is unchanged; RunBench hands the
      // tool its root on the command line.
      setenv("OS2EMU_ROOT", Root.c_str(), 1);
      freopen("/dev/null", "w", stdout);
      execl(OMBRIX_DAEMON_PATH, OMBRIX_DAEMON_PATH, static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and the stdio buffers copied from
      // the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    struct stat S;
    // Waits for the pipe's file to appear: 200 tries 25 ms apart, about 5 seconds. The constructor
    // returns either way and reports nothing when the time runs out.
    for (int i = 0; i < 200 && stat((Root + "/pipe/OMBX/PRF").c_str(), &S) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Daemon() {
    // After a failed fork Pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (Pid_ > 0) {
      kill(Pid_, SIGTERM);
      // Reaps the child and holds the destructor until the daemon is gone.
      waitpid(Pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return Pid_; }

 private:
  std::string Root_;
  pid_t Pid_ = -1;
};

// ExitCode stays -1 when the shell could not be started or did not exit by itself.
struct BenchRun {
  int ExitCode = -1;
  std::string Output;
};

BenchRun RunBench(const std::string& Root, const std::string& Arguments) {
  // The paths are quoted and Arguments is not, so the shell splits it into options. Error text
  // joins Output, which the failing checks print.
  std::string Command = "OS2EMU_ROOT='" + Root + "' '" OMBRIX_BENCH_PATH "' " + Arguments + " 2>&1";
  BenchRun R;
  FILE* P = popen(Command.c_str(), "r");
  if (!P) return R;
  char Chunk[4096];
  size_t N;
  while ((N = fread(Chunk, 1, sizeof Chunk, P)) > 0) R.Output.append(Chunk, N);
  // pclose returns a wait status rather than the exit code, so the code has to be taken out of it.
  int Status = pclose(P);
  R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

// Splits at runs of white space, so the padding between columns does not matter.
std::vector<std::string> Words(const std::string& Line) {
  std::istringstream In(Line);
  std::vector<std::string> W;
  for (std::string S; In >> S;) W.push_back(S);
  return W;
}

// True when all of S is one number of 0 or more: "12.5" passes, "12us" stops at the u, "-1" fails
// the sign test. An empty S needs its own test, since strtod then leaves End on the closing zero.
bool IsNumber(const std::string& S, double* Value) {
  char* End = nullptr;
  *Value = strtod(S.c_str(), &End);
  return !S.empty() && *End == 0 && *Value >= 0;
}

struct RunCase {
  const char* Why;
  const char* Arguments;
  int Clients;
  std::vector<std::string> Operations;  // the rows expected, in this order
};

TEST(OmbrixBenchSmokeTest, ShortRunsPrintAWellFormedTable) {
  // An open in the mix brings a row for close as well, so five operations in the first case give
  // six rows.
  const RunCase Cases[] = {
      {"every operation of the mix, two clients on one small profile",
       "--size 1K --mix query=4,size,list,write,open --clients 2",
       2,
       {"query", "size", "list", "write", "open", "close"}},
      {"opens and closes only: each open loads the 1000-key file",
       "--keys 1000 --mix open",
       1,
       {"open", "close"}},
      {"durable writes of three clients, each on a profile of its own",
       "--size 64K --mix write --clients 3 --apart",
       3,
       {"write"}},
      {"each request followed by its floors: bare exchanges (blocking and polling), a bare save",
       "--size 1K --mix query,write --floor",
       1,
       {"query", "write", "socket-floor", "poll-floor", "save-floor"}},
      {"long-lived clients that pause between calls, and bursts after a pause",
       "--size 1K --mix query --clients 8 --pause-ms 5",
       8,
       {"query"}},
      {"bursts of queries after pauses: each burst's time per call",
       "--size 1K --mix query "
       "--burst 20 --pause-ms 10",
       1,
       {"query", "burst"}},
  };
  // Declared before the daemon and so destroyed after it: the directories outlive the process that
  // uses them.
  TempDir Root, Profiles;
  Daemon D(Root.Path());
  ASSERT_GT(D.Pid(), 0);
  for (const RunCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    BenchRun R = RunBench(Root.Path(), std::string(C.Arguments) + " --dir '" + Profiles.Path() +
                                           "' --seconds 1 --warmup 0.2 --daemon-pid " +
                                           std::to_string(D.Pid()));
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    std::istringstream Lines(R.Output);
    std::string Line;
    std::vector<std::vector<std::string>> Rows;
    std::vector<std::string> Memory;
    bool SawHeader = false;
    while (std::getline(Lines, Line)) {
      // Blank lines and lines starting with # are not part of the table.
      if (Line.empty() || Line[0] == '#') continue;
      std::vector<std::string> W = Words(Line);
      if (W[0] == "operation") {
        EXPECT_EQ(W, (std::vector<std::string>{"operation", "clients", "profile", "count", "ops/s",
                                               "p50_us", "p99_us", "max_us", "failed"}));
        SawHeader = true;
      } else if (W[0] == "memory") {
        Memory = W;
      } else {
        EXPECT_TRUE(SawHeader) << "a row before the header: " << Line;
        Rows.push_back(W);
      }
    }
    // Fatal, because the loop below indexes C.Operations by row.
    ASSERT_EQ(Rows.size(), C.Operations.size()) << R.Output;
    for (size_t i = 0; i < Rows.size(); i++) {
      const auto& W = Rows[i];
      // Fatal as well: the columns up to W[8] are read next.
      ASSERT_EQ(W.size(), 9u) << R.Output;
      EXPECT_EQ(W[0], C.Operations[i]);
      EXPECT_EQ(W[1], std::to_string(C.Clients));
      double Count, Rate, P50, P99, Max, Failed;
      ASSERT_TRUE(IsNumber(W[3], &Count) && IsNumber(W[4], &Rate) && IsNumber(W[5], &P50) &&
                  IsNumber(W[6], &P99) && IsNumber(W[7], &Max) && IsNumber(W[8], &Failed))
          << R.Output;
      // A row of zeros would be well formed too, so at least one call must have been counted.
      EXPECT_GT(Count, 0) << "the measured window ran no " << W[0];
      EXPECT_LE(P50, P99);
      EXPECT_LE(P99, Max);
    }
    ASSERT_FALSE(Memory.empty()) << R.Output;
    EXPECT_EQ(Memory[1], "daemon_pid=" + std::to_string(D.Pid()));
    // The first search shows that the figure was printed, the second that it is not -1.
    EXPECT_NE(R.Output.find("rss_kib="), std::string::npos);
    EXPECT_EQ(R.Output.find("rss_kib=-1"), std::string::npos) << "the daemon's memory was not read";
  }
}

struct BadCase {
  const char* Why;
  const char* Arguments;
};

// No daemon is started: a refusal has to come from the arguments alone. A tool that could not be
// run would give the shell's 127, not 2.
TEST(OmbrixBenchSmokeTest, RefusesBadArgumentsBeforeRunning) {
  const BadCase Cases[] = {
      {"neither a size nor a key count", "--mix query"},
      {"both a size and a key count", "--size 1K --keys 100"},
      {"an operation the mix does not know", "--size 1K --mix fetch"},
      {"an option the tool does not know", "--size 1K --turbo"},
      {"a profile too small to hold one key", "--size 10"},
      {"more clients than the tool runs", "--size 1K --clients 257"},
      {"bursts without a pause between them", "--size 1K --burst 10"},
  };
  TempDir Profiles;
  for (const BadCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // One directory serves as namespace root and as --dir, so a file left in either place shows in
    // the listing.
    BenchRun R =
        RunBench(Profiles.Path(), std::string(C.Arguments) + " --dir '" + Profiles.Path() + "'");
    EXPECT_EQ(R.ExitCode, 2) << R.Output;
    EXPECT_TRUE(ListDirectory(Profiles.Path()).empty()) << "a refused run wrote a profile";
  }
}

}  // namespace
