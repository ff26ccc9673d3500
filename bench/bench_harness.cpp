// The fork-per-client harness and the table printer of the load generators (see bench_harness.h).
// The clients and the parent share one anonymous mapping made before the fork: a small header for
// the phase flags, then per client the operation counts and the latency samples of the window.
#include "bench/bench_harness.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs the clients as forked processes that meet the parent only through shared memory. RunClients
// maps and fills in the area, forks, and waits until each child has raised ReadyCount; it then
// publishes one start time, from which each child works out the same warm-up and window. Recorder
// writes into the child's own slot without locks, since the parent reads the slots only after it
// has reaped the children. Once the clients are held or ended, the parent takes its readings,
// releases them, and merges the slots into rows. Aborted is checked in the wait loops, so one
// failure ends the run for all.
struct SharedArea {
  std::atomic<int> ReadyCount;
  std::atomic<int> HeldCount;
  std::atomic<int> Aborted;
  std::atomic<int> Released;
  // Zero means that no start has been set; otherwise a NowNanos() time, which parent and children
  // read from the same clock.
  std::atomic<uint64_t> StartNanos;
  // The first client to exchange this to 1 owns Error; later messages are dropped.
  std::atomic<int> ErrorTaken;
  char Error[1024];
};

// The anonymous mapping starts as zeros, so the counts and Stored need no setup; only Capacity is
// written, before the fork.
struct ClientSlot {
  uint64_t Counts[MaxOperations];
  uint64_t Failures[MaxOperations];
  uint64_t Stored;
  uint64_t Capacity;
  uint64_t Samples[1];  // Capacity of them: operation in the top byte, nanoseconds below
};

namespace {

// 56 bits of nanoseconds last for more than two years, and the byte above has room for
// MaxOperations numbers.
constexpr uint64_t NanosMask = (uint64_t(1) << 56) - 1;
// Counted from the start of each WaitPhase call, so the wait for the held phase has to fit warm-up
// and window into it.
constexpr int ReadyTimeoutSeconds = 120;
// Enough for about 400 000 operations a second per client; beyond it only the counts go on.
constexpr double SamplesPerSecond = 400000;

void SleepMicros(long Micros) {
  // nanosleep writes the time left back into Delay, so a signal only makes the loop sleep the
  // rest.
  timespec Delay{Micros / 1000000, (Micros % 1000000) * 1000};
  while (nanosleep(&Delay, &Delay) != 0 && errno == EINTR) {
  }
}

// Nearest rank on samples sorted ascending, turned from nanoseconds to microseconds. With 10
// samples, 0.50 gives rank 5 and index 4, and 0.99 gives rank 10 and index 9.
double Percentile(const std::vector<uint64_t>& Sorted, double Fraction) {
  if (Sorted.empty()) return 0;
  size_t Index = static_cast<size_t>(std::ceil(Fraction * Sorted.size()));
  Index = Index == 0 ? 0 : Index - 1;
  return Sorted[std::min(Index, Sorted.size() - 1)] / 1000.0;
}

}  // namespace

uint64_t NowNanos() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return uint64_t(T.tv_sec) * 1000000000u + uint64_t(T.tv_nsec);
}

bool Recorder::Running() {
  if (Area->Aborted.load(std::memory_order_relaxed)) return false;
  uint64_t Now = NowNanos();
  if (Now >= EndNanos) return false;
  // Measuring changes only here, between operations. One that began in the warm-up is therefore
  // dropped even if it ends in the window, while one begun before EndNanos still counts when it
  // ends later.
  if (!Measuring && Now >= WarmEndNanos) Measuring = true;
  return true;
}

void Recorder::Record(int Operation, uint64_t Nanos) {
  if (!Measuring || Operation < 0 || Operation >= MaxOperations) return;
  Slot->Counts[Operation]++;
  // A full slot stops the samples but not the counts, so the rate stays exact while the
  // percentiles cover the stored part.
  if (Slot->Stored < Slot->Capacity) {
    // The time is capped so that it cannot spill into the operation byte. Operation 3 at 1500 ns
    // is stored as 0x03000000000005DC.
    Slot->Samples[Slot->Stored++] = (uint64_t(Operation) << 56) | std::min(Nanos, NanosMask);
  }
}

void Recorder::RecordFailure(int Operation) {
  if (Measuring && Operation >= 0 && Operation < MaxOperations) Slot->Failures[Operation]++;
}

void Recorder::Fail(const std::string& Message) {
  if (Area->ErrorTaken.exchange(1) == 0) {
    snprintf(Area->Error, sizeof Area->Error, "%s", Message.c_str());
  }
  Area->Aborted.store(1);
}

namespace {

struct ChildSet {
  std::vector<pid_t> Pids;
  std::vector<int> Status;  // -1 while running
  int Running = 0;

  // Reaps children that ended; returns how many have ended so far.
  int Reap(bool Block) {
    for (size_t i = 0; i < Pids.size(); i++) {
      if (Status[i] != -1) continue;
      int S = 0;
      pid_t R = waitpid(Pids[i], &S, Block ? 0 : WNOHANG);
      if (R == Pids[i]) {
        // A death by signal becomes 128 plus its number, as in a shell (SIGKILL gives 137), so it
        // is nonzero and fails the run. Neither form can be -1, the mark of a running child.
        Status[i] = WIFEXITED(S) ? WEXITSTATUS(S) : 128 + WTERMSIG(S);
        Running--;
      }
    }
    return static_cast<int>(Pids.size()) - Running;
  }
};

// Runs in the forked child and ends the process, so control never goes back into the parent's fork
// loop.
void RunChild(const ClientMain& Main, int Client, SharedArea* Area, ClientSlot* Slot,
              const RunOptions& Options) {
  Recorder R;
  R.Area = Area;
  R.Slot = Slot;
  ClientHooks Hooks;
  Hooks.Ready = [&] {
    Area->ReadyCount.fetch_add(1);
    while (Area->StartNanos.load() == 0 && !Area->Aborted.load()) SleepMicros(200);
    uint64_t Start = Area->StartNanos.load();
    // Spins rather than sleeps for the last few milliseconds, so that the clients begin close
    // together.
    while (NowNanos() < Start && !Area->Aborted.load()) {
    }
    // Counted from the shared Start, not from the time of waking. With 1 s of warm-up and 5 s
    // measured, the window runs from Start + 1 s to Start + 6 s.
    R.WarmEndNanos = Start + uint64_t(Options.WarmupSeconds * 1e9);
    R.EndNanos = R.WarmEndNanos + uint64_t(Options.Seconds * 1e9);
  };
  Hooks.Hold = [&] {
    Area->HeldCount.fetch_add(1);
    while (!Area->Released.load() && !Area->Aborted.load()) SleepMicros(200);
  };
  int Code = Main(Client, R, Hooks);
  if (Code != 0 && Area->ErrorTaken.load() == 0)
    R.Fail("client " + std::to_string(Client) + " failed");
  // _exit does not flush stdio, so output still buffered in the child would be lost without this.
  fflush(nullptr);
  _exit(Code);
}

// Waits until Count children reached a phase (Counter) or ended; false on time-out or abort.
bool WaitPhase(ChildSet& Children, SharedArea* Area, std::atomic<int>& Counter, int Count) {
  uint64_t Deadline = NowNanos() + uint64_t(ReadyTimeoutSeconds) * 1000000000u;
  for (;;) {
    int Ended = Children.Reap(false);
    if (Area->Aborted.load()) return false;
    if (Ended > 0 && &Counter == &Area->ReadyCount)
      return false;  // nobody may end before the start
    // In the held phase an ended client counts as arrived, so one that never calls Hold does not
    // stall the run: 3 held and 1 ended make 4. A bad exit is caught later from its status.
    if (Counter.load() + Ended >= Count) return true;
    if (NowNanos() > Deadline) return false;
    SleepMicros(500);
  }
}

}  // namespace

RunResults RunClients(const RunOptions& Options, const ClientMain& Main,
                      const std::function<void()>& AtEnd) {
  RunResults Results;
  const int Clients = std::max(1, Options.Clients);
  // One second of spare room plus 1024: a 5 s window gives 6 * 400000 + 1024 = 2401024 samples for
  // each client.
  uint64_t Capacity = static_cast<uint64_t>((Options.Seconds + 1) * SamplesPerSecond) + 1024;
  // Rounded up to whole 4096-byte units, so that neighbouring clients do not write to the same
  // page.
  size_t SlotBytes =
      (offsetof(ClientSlot, Samples) + Capacity * sizeof(uint64_t) + 4095) & ~size_t(4095);
  size_t HeaderBytes = (sizeof(SharedArea) + 4095) & ~size_t(4095);
  size_t Total = HeaderBytes + SlotBytes * Clients;
  // Sized for the worst case, but a page takes memory only once touched; MAP_NORESERVE keeps the
  // large size from being reserved in swap.
  void* Map = mmap(nullptr, Total, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Map == MAP_FAILED) {
    Results.Error = std::string("cannot map the shared area: ") + strerror(errno);
    return Results;
  }
  auto* Area = new (Map) SharedArea();
  auto SlotOf = [&](int Client) {
    auto* Slot =
        reinterpret_cast<ClientSlot*>(static_cast<char*>(Map) + HeaderBytes + SlotBytes * Client);
    return Slot;
  };
  for (int c = 0; c < Clients; c++) SlotOf(c)->Capacity = Capacity;

  // Text still buffered here would be copied into each child and printed again by its fflush.
  fflush(nullptr);
  ChildSet Children;
  for (int c = 0; c < Clients; c++) {
    pid_t Pid = fork();
    if (Pid == 0) RunChild(Main, c, Area, SlotOf(c), Options);
    if (Pid < 0) {
      // Children already forked may be waiting in Ready; this lets them leave so that the blocking
      // reap can finish.
      Area->Aborted.store(1);
      Results.Error = std::string("fork: ") + strerror(errno);
      break;
    }
    Children.Pids.push_back(Pid);
    Children.Status.push_back(-1);
    Children.Running++;
  }

  bool Ok = Results.Error.empty() && WaitPhase(Children, Area, Area->ReadyCount, Clients);
  if (Ok) {
    // 5 ms ahead, many times the 200 us sleep in Ready, so that clients have normally seen the
    // value before it falls due.
    Area->StartNanos.store(NowNanos() + 5000000);
    Ok = WaitPhase(Children, Area, Area->HeldCount, Clients);
    if (Ok && AtEnd) AtEnd();
    // Set even when the held phase failed, since a client still in Hold would otherwise block the
    // reap below.
    Area->Released.store(1);
  } else {
    Area->Aborted.store(1);
  }
  // The reads of Error and of the slots below rely on this: an ended child writes no more.
  Children.Reap(true);
  for (size_t i = 0; i < Children.Status.size(); i++) {
    if (Children.Status[i] != 0) Ok = false;
  }
  if (!Ok) {
    // A client's own message goes first, then the fork error, then the general text.
    Results.Error = Area->ErrorTaken.load() ? std::string(Area->Error)
                    : Results.Error.empty() ? "a client failed or did not get ready in time"
                                            : Results.Error;
    munmap(Map, Total);
    return Results;
  }

  Results.MeasuredSeconds = Options.Seconds;
  Results.Operations.resize(std::max(1, Options.OperationCount));
  std::vector<std::vector<uint64_t>> Latencies(Results.Operations.size());
  for (int c = 0; c < Clients; c++) {
    ClientSlot* Slot = SlotOf(c);
    for (size_t o = 0; o < Results.Operations.size() && o < size_t(MaxOperations); o++) {
      Results.Operations[o].Count += Slot->Counts[o];
      Results.Operations[o].Failed += Slot->Failures[o];
    }
    for (uint64_t i = 0; i < Slot->Stored; i++) {
      size_t Op = Slot->Samples[i] >> 56;
      // Samples numbered at or above OperationCount have no row and are left out, as their counts
      // are above.
      if (Op < Latencies.size()) Latencies[Op].push_back(Slot->Samples[i] & NanosMask);
    }
  }
  for (size_t o = 0; o < Latencies.size(); o++) {
    std::sort(Latencies[o].begin(), Latencies[o].end());
    OperationStats& S = Results.Operations[o];
    // Count is summed over the clients, so this is the rate of all together: 10000 operations in 5
    // s give 2000.
    S.OpsPerSecond = S.Count / Options.Seconds;
    S.P50Micros = Percentile(Latencies[o], 0.50);
    S.P99Micros = Percentile(Latencies[o], 0.99);
    S.MaxMicros = Latencies[o].empty() ? 0 : Latencies[o].back() / 1000.0;
  }
  munmap(Map, Total);
  Results.Ok = true;
  return Results;
}

void PrintTableHeader() {
  printf("%-14s %7s %-10s %10s %12s %10s %10s %10s %8s\n", "operation", "clients", "profile",
         "count", "ops/s", "p50_us", "p99_us", "max_us", "failed");
}

void PrintTableRow(const std::string& Operation, int Clients, const std::string& Profile,
                   const OperationStats& Stats) {
  // An empty profile prints as "-" so that a row split at spaces keeps its nine fields.
  printf("%-14s %7d %-10s %10llu %12.1f %10.2f %10.2f %10.2f %8llu\n", Operation.c_str(), Clients,
         Profile.empty() ? "-" : Profile.c_str(), static_cast<unsigned long long>(Stats.Count),
         Stats.OpsPerSecond, Stats.P50Micros, Stats.P99Micros, Stats.MaxMicros,
         static_cast<unsigned long long>(Stats.Failed));
  fflush(stdout);
}

Arguments::Arguments(int Argc, char** Argv) {
  for (int i = 1; i < Argc; i++) {
    std::string A = Argv[i];
    if (A.rfind("--", 0) != 0) {
      Positional_.push_back(A);
      continue;
    }
    A = A.substr(2);
    size_t Eq = A.find('=');
    // "--a=1" and "--a 1" both store a with 1. A name followed by another "--" word, or by
    // nothing, gets an empty value; "-5" is taken as a value.
    if (Eq != std::string::npos) {
      Named_.emplace_back(A.substr(0, Eq), A.substr(Eq + 1));
    } else if (i + 1 < Argc && std::string(Argv[i + 1]).rfind("--", 0) != 0) {
      Named_.emplace_back(A, Argv[++i]);
    } else {
      Named_.emplace_back(A, "");
    }
  }
}

std::string Arguments::Get(const std::string& Name, const std::string& Default) const {
  // Searched from the back, so the last of repeated options wins.
  for (auto It = Named_.rbegin(); It != Named_.rend(); ++It) {
    if (It->first == Name) return It->second;
  }
  return Default;
}

double Arguments::Number(const std::string& Name, double Default) const {
  std::string V = Get(Name, "");
  if (V.empty()) return Default;
  char* End = nullptr;
  double D = strtod(V.c_str(), &End);
  // The whole text must be a number: "5s" stops the program with status 2, while an empty value
  // has already given Default.
  if (End == V.c_str() || *End != 0) {
    fprintf(stderr, "--%s: not a number: %s\n", Name.c_str(), V.c_str());
    exit(2);
  }
  return D;
}

bool Arguments::Has(const std::string& Name) const {
  for (const auto& N : Named_) {
    if (N.first == Name) return true;
  }
  return false;
}

std::string Arguments::Unknown(const std::vector<std::string>& Known) const {
  for (const auto& N : Named_) {
    if (std::find(Known.begin(), Known.end(), N.first) == Known.end()) return "--" + N.first;
  }
  return "";
}

// Fractions are allowed and the result is cut to a whole number: "1.5k" gives 1536 when Binary,
// else 1500. A longer suffix such as "kb" gives -1.
int64_t ParseSize(const std::string& Text, bool Binary) {
  if (Text.empty()) return -1;
  char* End = nullptr;
  double V = strtod(Text.c_str(), &End);
  if (End == Text.c_str() || V < 0) return -1;
  const double K = Binary ? 1024.0 : 1000.0;
  std::string Suffix(End);
  if (Suffix == "k" || Suffix == "K") {
    V *= K;
  } else if (Suffix == "m" || Suffix == "M") {
    V *= K * K;
  } else if (!Suffix.empty()) {
    return -1;
  }
  return static_cast<int64_t>(V);
}
