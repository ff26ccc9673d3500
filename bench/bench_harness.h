// The load generator's harness, shared by ombrix-bench and ombrix-peers: runs N clients, each a
// process of its own, through a warm-up and a fixed measured window; collects every latency of the
// window and prints one table row per operation (median, p99, max, operations per second).
// What a client does is left to the caller: the harness only forks, times the phases and counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One client's view of the run. A client calls Running() before every operation and Record() after
// it; Running() turns false at the end of the measured window. Samples taken during the warm-up
// are dropped.
class Recorder {
 public:
  bool Running();
  void Record(int Operation, uint64_t Nanos);
  // Counts a call of Operation that failed (and so has no time) during the measured window.
  void RecordFailure(int Operation);
  // Fails the whole run with Message (shown by the parent); the client should end right after.
  void Fail(const std::string& Message);

  // Set up by the harness.
  struct SharedArea* Area = nullptr;
  struct ClientSlot* Slot = nullptr;
  uint64_t WarmEndNanos = 0;
  uint64_t EndNanos = 0;
  bool Measuring = false;
};

// Operations a run may count apart.
constexpr int MaxOperations = 12;

uint64_t NowNanos();

struct RunOptions {
  int Clients = 1;
  double WarmupSeconds = 1.0;
  double Seconds = 5.0;
  int OperationCount = 1;  // operations are numbered 0 .. OperationCount - 1
};

// What one client runs in its own process: set up (connect, open), call Ready(), then loop on
// Recorder::Running(), then tear down. Returns 0 when it ended well. Ready() blocks until every
// client is ready and the clock starts; Hold() blocks after the window until the parent has taken
// its readings (see RunOptions and Results::AtEnd), so the client's state still exists then.
struct ClientHooks {
  std::function<void()> Ready;
  std::function<void()> Hold;
};
using ClientMain = std::function<int(int Client, Recorder& R, const ClientHooks& Hooks)>;

struct OperationStats {
  uint64_t Count = 0;
  uint64_t Failed = 0;  // calls that failed, not in Count
  double OpsPerSecond = 0;
  double P50Micros = 0;
  double P99Micros = 0;
  double MaxMicros = 0;
};

struct RunResults {
  bool Ok = false;
  std::string Error;
  double MeasuredSeconds = 0;
  std::vector<OperationStats> Operations;  // indexed by operation
};

// Forks Options.Clients processes running Main and waits for them. AtEnd, when set, runs in the
// parent after the measured window while every client is held (for example to read a server's
// resident memory).
RunResults RunClients(const RunOptions& Options, const ClientMain& Main,
                      const std::function<void()>& AtEnd = nullptr);

// The table every tool prints: a header line, then one row per operation. Columns are separated
// by spaces; a row is "operation clients profile count ops/s p50_us p99_us max_us failed".
void PrintTableHeader();
void PrintTableRow(const std::string& Operation, int Clients, const std::string& Profile,
                   const OperationStats& Stats);

// Command-line helpers for the tools: "--name=value" or "--name value".
class Arguments {
 public:
  Arguments(int Argc, char** Argv);
  std::string Get(const std::string& Name, const std::string& Default) const;
  double Number(const std::string& Name, double Default) const;
  bool Has(const std::string& Name) const;
  const std::vector<std::string>& Positional() const { return Positional_; }
  // Names given that are not in Known; empty when all are known.
  std::string Unknown(const std::vector<std::string>& Known) const;

 private:
  std::vector<std::pair<std::string, std::string>> Named_;
  std::vector<std::string> Positional_;
};

// A small xorshift generator: each client draws its keys from a sequence of its own.
struct Xorshift {
  uint64_t State;
  explicit Xorshift(uint64_t Seed) : State(Seed * 0x9E3779B97F4A7C15ull + 7) {}
  uint64_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }
};

// Parses sizes such as "1k", "64K", "1m", "8M", "100000" into bytes or counts (k = 1024 for sizes
// when Binary, 1000 otherwise). Returns -1 when Text is not a size.
int64_t ParseSize(const std::string& Text, bool Binary);
