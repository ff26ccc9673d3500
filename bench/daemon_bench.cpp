// Query and write of a small value on a 1 KiB profile through the real daemon, with 1 and 3
// clients (each a thread with a connection of its own), measured next to their floors: a bare
// Unix-socket ping-pong of a 28-byte request and an 8-byte reply against a server process of its
// own, and the bare durable save cycle of a 1 KiB file (write, flush the data, two renames,
// delete, flush the directory).
//
// The machine's load moves while a run goes on, so each iteration of a pair times the floor and
// then the daemon's operation, one right after the other, and the pair reports the median and the
// 99th percentile of each in microseconds and the ratio of the medians (daemon / floor).
//
//   ombrix_daemon_bench [--dir=DIR] [Google Benchmark flags]
// DIR (default: the working directory) holds the profiles and the save floor's files, so that
// both write to the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"

namespace {

constexpr int32_t QueryDataMode = 1;
constexpr size_t RequestBytes = 28;
constexpr size_t ReplyBytes = 8;
constexpr size_t ProfileBytes = 1024;
const char SmallValue[] = "0123456789abcdef";

struct Setup {
  std::string Root;
  std::string Dir;
  std::string EchoPath;
  pid_t Daemon = -1;
  pid_t Echo = -1;
};
Setup Env;

[[noreturn]] void Die(const char* What) {
  perror(What);
  exit(1);
}

double Median(std::vector<double>& Samples, double Quantile) {
  std::sort(Samples.begin(), Samples.end());
  return Samples[static_cast<size_t>(Quantile * static_cast<double>(Samples.size() - 1))];
}

// Times Floor and then Operation in every iteration and reports both, averaged over the threads.
template <typename FloorStep, typename OperationStep>
void MeasurePair(benchmark::State& State, const char* FloorName, FloorStep&& Floor,
                 const char* OperationName, OperationStep&& Operation) {
  std::vector<double> FloorSamples, OperationSamples;
  FloorSamples.reserve(1 << 16);
  OperationSamples.reserve(1 << 16);
  using Clock = std::chrono::steady_clock;
  for (auto _ : State) {
    Clock::time_point Start = Clock::now();
    Floor();
    Clock::time_point Middle = Clock::now();
    Operation();
    Clock::time_point End = Clock::now();
    FloorSamples.push_back(std::chrono::duration<double, std::micro>(Middle - Start).count());
    OperationSamples.push_back(std::chrono::duration<double, std::micro>(End - Middle).count());
  }
  if (FloorSamples.empty()) return;
  auto Report = [&](const std::string& Name, double Value) {
    State.counters[Name] = benchmark::Counter(Value, benchmark::Counter::kAvgThreads);
  };
  double FloorMedian = Median(FloorSamples, 0.5);
  double OperationMedian = Median(OperationSamples, 0.5);
  Report(std::string(FloorName) + "_p50_us", FloorMedian);
  Report(std::string(FloorName) + "_p99_us", Median(FloorSamples, 0.99));
  Report(std::string(OperationName) + "_p50_us", OperationMedian);
  Report(std::string(OperationName) + "_p99_us", Median(OperationSamples, 0.99));
  Report("ratio_p50", OperationMedian / FloorMedian);
}

// ----- the floors ---------------------------------------------------------------------------

bool ReadFull(int Fd, void* Buffer, size_t Count) {
  size_t Done = 0;
  while (Done < Count) {
    ssize_t Got = read(Fd, static_cast<char*>(Buffer) + Done, Count - Done);
    if (Got <= 0) return false;
    Done += static_cast<size_t>(Got);
  }
  return true;
}

// The ping-pong server: a process of its own, one thread per connection, each answering a
// 28-byte request with an 8-byte reply.
[[noreturn]] void EchoServer(int Listener) {
  for (;;) {
    int Fd = accept(Listener, nullptr, nullptr);
    if (Fd < 0) continue;
    std::thread([Fd] {
      char Request[RequestBytes];
      char Reply[ReplyBytes] = {};
      while (ReadFull(Fd, Request, sizeof Request)) {
        if (send(Fd, Reply, sizeof Reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof Reply))
          break;
      }
      close(Fd);
    }).detach();
  }
}

struct PingPong {
  int Fd = -1;
  PingPong() {
    Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    strncpy(Address.sun_path, Env.EchoPath.c_str(), sizeof Address.sun_path - 1);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) Die("connect");
  }
  ~PingPong() { close(Fd); }
  bool Exchange() {
    char Request[RequestBytes] = {2};
    char Reply[ReplyBytes];
    return write(Fd, Request, sizeof Request) == static_cast<ssize_t>(sizeof Request) &&
           ReadFull(Fd, Reply, sizeof Reply);
  }
};

// The save cycle that a durable replacement of a 1 KiB file needs at the least.
struct BareSave {
  std::string Name, Temp, Backup;
  std::vector<char> Image = std::vector<char>(ProfileBytes, 'x');
  explicit BareSave(int Thread) {
    std::string Base = Env.Dir + "/floor" + std::to_string(Thread);
    Name = Base + ".INI";
    Temp = Base + ".~$~";
    Backup = Base + ".~O~";
    int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Fd < 0 || write(Fd, Image.data(), Image.size()) < 0) Die("floor file");
    close(Fd);
  }
  ~BareSave() { unlink(Name.c_str()); }
  bool Save() {
    int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    bool Done = write(Fd, Image.data(), Image.size()) == static_cast<ssize_t>(Image.size()) &&
                fdatasync(Fd) == 0;
    Done = close(Fd) == 0 && Done && rename(Name.c_str(), Backup.c_str()) == 0 &&
           rename(Temp.c_str(), Name.c_str()) == 0 && unlink(Backup.c_str()) == 0;
    int DirFd = open(Env.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Done = DirFd >= 0 && fsync(DirFd) == 0 && Done;
    close(DirFd);
    return Done;
  }
};

// ----- through the daemon -------------------------------------------------------------------

struct Client {
  OmbrixConnection* C = nullptr;
  int32_t Handle = -1;
  explicit Client(const std::string& Profile) {
    // A daemon just started may not hold its pipe yet; until it does, a connect fails at once.
    for (int Try = 0; OmbrixConnect(10000, &C) != 0; Try++) {
      if (Try == 200) Die("OmbrixConnect");
      usleep(50000);
    }
    if (OmbrixOpenProfile(C, Profile.c_str(), &Handle) != 0 || Handle < 0) Die("open");
  }
  ~Client() {
    int32_t Result = 0;
    OmbrixCloseProfile(C, Handle, &Result);
    OmbrixDisconnect(C);
  }
  bool Write(const char* App, const char* Key, const void* Value, int32_t Size) {
    int32_t Result = -2;
    return OmbrixWriteProfile(C, Handle, App, Key, Value, Size, &Result) == 0 && Result == 0;
  }
  bool Query(char* Buffer, int32_t Size) {
    int32_t Result = -2, Got = 0;
    return OmbrixQueryProfile(C, Handle, QueryDataMode, "Bench", "Small", Buffer, Size, &Result,
                              &Got) == 0 &&
           Result == 0;
  }
};

// Fills a profile to about 1 KiB: 16 keys of 48-byte values beside the one the benchmark uses.
void FillProfile(Client& K) {
  std::vector<char> Filler(48, 'f');
  for (int i = 0; i < 16; ++i) {
    if (!K.Write("Filler", ("Key" + std::to_string(i)).c_str(), Filler.data(), 48)) Die("fill");
  }
  if (!K.Write("Bench", "Small", SmallValue, sizeof SmallValue - 1)) Die("fill");
}

void BM_Query(benchmark::State& State) {
  PingPong Floor;
  Client K(Env.Dir + "/QUERY.INI");  // every client reads the same profile
  char Buffer[64];
  MeasurePair(
      State, "pingpong",
      [&] {
        if (!Floor.Exchange()) State.SkipWithError("ping-pong failed");
      },
      "query",
      [&] {
        if (!K.Query(Buffer, sizeof Buffer)) State.SkipWithError("query failed");
      });
}

void BM_Write(benchmark::State& State) {
  // Each client changes a profile of its own, as each floor thread replaces a file of its own.
  BareSave Floor(State.thread_index());
  Client K(Env.Dir + "/WRITE" + std::to_string(State.thread_index()) + ".INI");
  FillProfile(K);
  MeasurePair(
      State, "save",
      [&] {
        if (!Floor.Save()) State.SkipWithError("save cycle failed");
      },
      "write",
      [&] {
        if (!K.Write("Bench", "Small", SmallValue, sizeof SmallValue - 1)) {
          State.SkipWithError("write failed");
        }
      });
}

BENCHMARK(BM_Query)->Threads(1)->Threads(3)->UseRealTime();
BENCHMARK(BM_Write)->Threads(1)->Threads(3)->UseRealTime();

// ----- start and end ------------------------------------------------------------------------

void Start() {
  char Template[] = "/tmp/ombrix-bench-root-XXXXXX";
  if (mkdtemp(Template) == nullptr) Die("mkdtemp");
  Env.Root = Template;
  setenv("OS2EMU_ROOT", Env.Root.c_str(), 1);
  Env.Dir = std::filesystem::absolute(Env.Dir.empty() ? "." : Env.Dir).string() + "/ombrix-bench";
  std::filesystem::create_directories(Env.Dir);

  Env.EchoPath = Env.Root + "/echo.sock";
  int Listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  strncpy(Address.sun_path, Env.EchoPath.c_str(), sizeof Address.sun_path - 1);
  if (bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      listen(Listener, 16) != 0) {
    Die("echo socket");
  }
  Env.Echo = fork();
  if (Env.Echo == 0) EchoServer(Listener);
  close(Listener);

  Env.Daemon = fork();
  if (Env.Daemon == 0) {
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    execl(OMBRIXD_PATH, OMBRIXD_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  Client K(Env.Dir + "/QUERY.INI");
  FillProfile(K);
}

void Stop() {
  for (pid_t Pid : {Env.Daemon, Env.Echo}) {
    if (Pid <= 0) continue;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Env.Root, Ignored);
  std::filesystem::remove_all(Env.Dir, Ignored);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--dir=", 6) == 0) Env.Dir = argv[i] + 6;
  }
  Start();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop();
  return 0;
}
