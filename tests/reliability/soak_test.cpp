// A soak with kills: client processes open, query, write, delete and close at random on shared and
// separate profiles, small and large, each checking what it reads against its own model, while the
// test kills the real daemon with SIGKILL at random moments and starts it again. After every kill
// each profile is loaded offline, and after every restart through the daemon, and must equal the
// model built from the replies the clients received: every acknowledged write is there, a write
// whose reply never came is there or not.
//
// Each client owns one application ("Client<n>") in every profile it uses, so that its model of
// that application is exact even while other clients change the same profile. The clients tell the
// test what they do through a pipe each: a write about to be sent, its acknowledgement, and when
// they have stopped for a restart.
//
// OMBRIX_SOAK_SECONDS sets the length (default 120, or 40 in sanitizer builds, where every request
// costs several times more); OMBRIX_SOAK_SEED repeats a run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"
#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "store/profile_tree.h"
#include "tests/e2e/daemon_process.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/profile_literal.h"

namespace {

constexpr int ClientCount = 4;
constexpr int KeysPerClient = 12;
constexpr int32_t ListBufferBytes = 65536;
constexpr int32_t QueryDataMode = 1;  // names or the value copied into the buffer

struct ProfileSpec {
  std::string Leaf;
  bool Large;  // values of kilobytes rather than bytes
  int Owner;   // the one client that uses it, or -1 for all of them
};

std::vector<ProfileSpec> Profiles() {
  std::vector<ProfileSpec> P = {
      {"SHARED.INI", false, -1}, {"shared-second", false, -1}, {"LARGE.INI", true, -1}};
  for (int c = 0; c < ClientCount; ++c)
    P.push_back({"OWN" + std::to_string(c) + ".INI", c == 0, c});
  return P;
}

std::string AppOf(int Client) { return "Client" + std::to_string(Client); }
std::string KeyOf(int Key) { return "K" + std::to_string(Key); }

// One application's keys in order, as a client's requests made them.
using KeyList = std::vector<KeySpec>;

// The change a write request asks for, applied to a model of the client's application.
struct Change {
  uint8_t Profile;
  uint8_t Kind;  // ChangeSet, ChangeDeleteKey, ChangeDeleteApp
  uint8_t Key;
  std::string Value;
};
constexpr uint8_t ChangeSet = 1, ChangeDeleteKey = 2, ChangeDeleteApp = 3;

void Apply(const Change& C, KeyList* Keys) {
  if (C.Kind == ChangeDeleteApp) {
    Keys->clear();
    return;
  }
  std::string Name = KeyOf(C.Key);
  for (auto It = Keys->begin(); It != Keys->end(); ++It) {
    if (It->Name != Name) continue;
    if (C.Kind == ChangeSet) {
      It->Value = C.Value;
    } else {
      Keys->erase(It);
    }
    return;
  }
  if (C.Kind == ChangeSet) Keys->push_back({Name, C.Value});
}

// Records a client sends the test.
enum RecordKind : uint8_t { Sending = 1, Acknowledged = 2, Stopped = 3, Wrong = 4 };
struct RecordHead {
  uint8_t Kind;
  uint8_t Profile;
  uint8_t ChangeKind;
  uint8_t Key;
  uint32_t Length;      // bytes that follow: a value, or a message for Wrong
  uint64_t Operations;  // for Stopped: requests made since the last stop
};

// What the test and the clients share: the run's phase, in memory both sides map.
struct Control {
  std::atomic<uint32_t> Epoch;  // raised when the clients may go on after a restart
  std::atomic<uint32_t> Pause;  // set when the daemon has been killed
  std::atomic<uint32_t> Stop;
};

void WriteAll(int Fd, const void* Data, size_t Length) {
  const char* P = static_cast<const char*>(Data);
  while (Length > 0) {
    ssize_t N = write(Fd, P, Length);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) _exit(3);
    P += N;
    Length -= static_cast<size_t>(N);
  }
}

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Splits a name list (names each with its zero byte) into names.
std::vector<std::string> SplitNames(const char* Buffer, int32_t Size) {
  std::vector<std::string> Names;
  int32_t Start = 0;
  for (int32_t i = 0; i < Size; ++i) {
    if (Buffer[i] == 0) {
      Names.emplace_back(Buffer + Start, static_cast<size_t>(i - Start));
      Start = i + 1;
    }
  }
  return Names;
}

// Reads one application's keys and values through the daemon. False when the exchange broke.
bool ReadApp(OmbrixConnection* C, int32_t Handle, const std::string& App, KeyList* Keys,
             std::string* Why) {
  std::vector<char> Buffer(ListBufferBytes);
  int32_t Result = 0, Size = 0;
  if (OmbrixQueryProfile(C, Handle, QueryDataMode, App.c_str(), nullptr, Buffer.data(),
                         ListBufferBytes, &Result, &Size) != 0) {
    return false;
  }
  Keys->clear();
  if (Result == 1 && Size == 0) return true;  // no such application
  if (Result != 0) {
    *Why = "listing the keys of " + App + " gave " + std::to_string(Result);
    return true;
  }
  for (const std::string& Key : SplitNames(Buffer.data(), Size)) {
    if (OmbrixQueryProfile(C, Handle, QueryDataMode, App.c_str(), Key.c_str(), Buffer.data(),
                           ListBufferBytes, &Result, &Size) != 0) {
      return false;
    }
    if (Result != 0)
      *Why = "key " + Key + " is listed but reading it gave " + std::to_string(Result);
    Keys->push_back({Key, std::string(Buffer.data(), static_cast<size_t>(std::max(Size, 0)))});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The client processes.

class Client {
 public:
  Client(int Index, uint64_t Seed, int Fd, Control* Ctl, const std::string& Dir)
      : Index_(Index), Rng_(Seed), Fd_(Fd), Ctl_(Ctl) {
    std::vector<ProfileSpec> All = Profiles();
    for (size_t p = 0; p < All.size(); ++p) {
      if (All[p].Owner == -1 || All[p].Owner == Index) Mine_.push_back(static_cast<int>(p));
      Paths_.push_back(Dir + "/" + All[p].Leaf);
      Large_.push_back(All[p].Large);
    }
    Model_.resize(All.size());
    Handles_.assign(All.size(), -1);
    Opens_.assign(All.size(), 0);
  }

  [[noreturn]] void Run() {
    uint32_t Epoch = Ctl_->Epoch.load();
    while (Ctl_->Stop.load() == 0) {
      if (Ctl_->Pause.load() != 0) {
        StopForRestart(&Epoch);
        continue;
      }
      if (Conn_ == nullptr && OmbrixConnect(200, &Conn_) != 0) {
        Conn_ = nullptr;
        SleepMs(5);
        continue;
      }
      if (!(InFlight_ ? Resolve() : Step())) Broken();
    }
    if (Conn_ != nullptr) OmbrixDisconnect(Conn_);
    _exit(0);
  }

 private:
  // The daemon went away in the middle of an exchange: the connection and every handle are gone.
  void Broken() {
    if (Conn_ != nullptr) OmbrixDisconnect(Conn_);
    Conn_ = nullptr;
    Handles_.assign(Handles_.size(), -1);
    Opens_.assign(Opens_.size(), 0);
  }

  void StopForRestart(uint32_t* Epoch) {
    Broken();
    RecordHead Head = {Stopped, 0, 0, 0, 0, Operations_};
    WriteAll(Fd_, &Head, sizeof Head);
    Operations_ = 0;
    while (Ctl_->Epoch.load() == *Epoch && Ctl_->Stop.load() == 0) SleepMs(2);
    *Epoch = Ctl_->Epoch.load();
  }

  // A write whose reply never came may have been saved or not; the daemon now says which. False
  // when the exchange broke (the daemon may have been killed again).
  bool Resolve() {
    const Change C = *InFlight_;
    int32_t Handle = HandleOf(C.Profile);
    KeyList Now;
    std::string Why;
    if (Handle < 0 || !ReadApp(Conn_, Handle, AppOf(Index_), &Now, &Why)) return false;
    InFlight_.reset();
    KeyList After = Model_[C.Profile];
    Apply(C, &After);
    if (Now != After && Now != Model_[C.Profile]) {
      Report("after a restart the write in flight left neither the old nor the new keys in " +
             Paths_[C.Profile]);
    }
    Model_[C.Profile] = Now;
    return true;
  }

  void Report(const std::string& Why) {
    RecordHead Head = {Wrong, 0, 0, 0, static_cast<uint32_t>(Why.size()), 0};
    WriteAll(Fd_, &Head, sizeof Head);
    WriteAll(Fd_, Why.data(), Why.size());
  }

  // The handle this client holds for profile P, opening it when it holds none; -1 when the
  // exchange broke (or the open was refused, which is reported).
  int32_t HandleOf(int P) {
    if (Handles_[P] >= 0) return Handles_[P];
    int32_t Handle = -1;
    ++Operations_;
    if (OmbrixOpenProfile(Conn_, Paths_[P].c_str(), &Handle) != 0) return -1;
    if (Handle < 0) {
      Report("open of " + Paths_[P] + " refused");
      return -1;
    }
    Handles_[P] = Handle;
    Opens_[P] = 1;
    return Handle;
  }

  std::string RandomValue(int P) {
    std::uniform_int_distribution<int> Length(0, Large_[P] ? 24000 : 120);
    std::string V(static_cast<size_t>(Length(Rng_)), '\0');
    for (char& C : V) C = static_cast<char>(Rng_());
    return V;
  }

  // One random request. False when the exchange broke.
  bool Step() {
    int P = Mine_[std::uniform_int_distribution<size_t>(0, Mine_.size() - 1)(Rng_)];
    int Choice = std::uniform_int_distribution<int>(0, 99)(Rng_);
    int32_t Handle = HandleOf(P);
    if (Handle < 0) return false;
    ++Operations_;
    if (Choice < 35)
      return Write({static_cast<uint8_t>(P), ChangeSet, RandomKey(), RandomValue(P)}, Handle);
    if (Choice < 45)
      return Write({static_cast<uint8_t>(P), ChangeDeleteKey, RandomKey(), ""}, Handle);
    if (Choice < 48) return Write({static_cast<uint8_t>(P), ChangeDeleteApp, 0, ""}, Handle);
    if (Choice < 75) return QueryValue(P, Handle);
    if (Choice < 85) {
      KeyList Now;
      std::string Why;
      if (!ReadApp(Conn_, Handle, AppOf(Index_), &Now, &Why)) return false;
      if (!Why.empty() || Now != Model_[P])
        Report("the keys of " + Paths_[P] + " differ from the model " + Why);
      return true;
    }
    if (Choice < 88) {  // leave and come back: handles outlive connections, and others get a turn
      OmbrixDisconnect(Conn_);
      Conn_ = nullptr;
      return true;
    }
    if (Choice < 93) {  // one more open of the same name: the same handle
      int32_t Again = -1;
      if (OmbrixOpenProfile(Conn_, Paths_[P].c_str(), &Again) != 0) return false;
      if (Again != Handle) Report("a second open of " + Paths_[P] + " gave another handle");
      ++Opens_[P];
      return true;
    }
    int32_t Result = -2;
    if (OmbrixCloseProfile(Conn_, Handle, &Result) != 0) return false;
    if (Result != 0) Report("close of " + Paths_[P] + " gave " + std::to_string(Result));
    if (--Opens_[P] == 0) Handles_[P] = -1;
    return true;
  }

  uint8_t RandomKey() {
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, KeysPerClient - 1)(Rng_));
  }

  bool Write(const Change& C, int32_t Handle) {
    RecordHead Head = {Sending, C.Profile, C.Kind, C.Key, static_cast<uint32_t>(C.Value.size()), 0};
    WriteAll(Fd_, &Head, sizeof Head);
    WriteAll(Fd_, C.Value.data(), C.Value.size());
    InFlight_ = C;
    std::string App = AppOf(Index_), Key = KeyOf(C.Key);
    int32_t Result = -2;
    int32_t Status = OmbrixWriteProfile(Conn_, Handle, App.c_str(),
                                        C.Kind == ChangeDeleteApp ? nullptr : Key.c_str(),
                                        C.Kind == ChangeSet ? C.Value.data() : nullptr,
                                        static_cast<int32_t>(C.Value.size()), &Result);
    if (Status != 0) return false;
    InFlight_.reset();
    KeyList After = Model_[C.Profile];
    Apply(C, &After);
    bool Changes = After != Model_[C.Profile] || C.Kind == ChangeSet;
    int32_t Expected = C.Kind == ChangeDeleteKey && !Changes ? 1 : 0;
    if (Result != Expected) {
      Report("a write to " + Paths_[C.Profile] + " gave " + std::to_string(Result) +
             " instead of " + std::to_string(Expected));
    }
    Model_[C.Profile] = After;
    Head.Kind = Acknowledged;
    Head.Length = 0;
    WriteAll(Fd_, &Head, sizeof Head);
    return true;
  }

  bool QueryValue(int P, int32_t Handle) {
    uint8_t Key = RandomKey();
    std::string App = AppOf(Index_), Name = KeyOf(Key);
    std::vector<char> Buffer(65536);
    int32_t Result = -2, Size = -1;
    if (OmbrixQueryProfile(Conn_, Handle, QueryDataMode, App.c_str(), Name.c_str(), Buffer.data(),
                           static_cast<int32_t>(Buffer.size()), &Result, &Size) != 0) {
      return false;
    }
    std::optional<std::string> Want;
    for (const KeySpec& K : Model_[P]) {
      if (K.Name == Name) Want = K.Value;
    }
    bool Right = Want ? Result == 0 && std::string(Buffer.data(),
                                                   static_cast<size_t>(std::max(Size, 0))) == *Want
                      : Result == 1 && Size == 0;
    if (!Right)
      Report("the value of " + App + "/" + Name + " in " + Paths_[P] + " differs from the model");
    return true;
  }

  int Index_;
  std::mt19937_64 Rng_;
  int Fd_;
  Control* Ctl_;
  std::vector<int> Mine_;
  std::vector<std::string> Paths_;
  std::vector<bool> Large_;
  std::vector<KeyList> Model_;
  std::vector<int32_t> Handles_;
  std::vector<int> Opens_;
  std::optional<Change> InFlight_;
  OmbrixConnection* Conn_ = nullptr;
  uint64_t Operations_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The test's side: the model of every profile, built from the clients' records.

struct ClientState {
  pid_t Pid = -1;
  int Fd = -1;
  std::string Pending;  // bytes of a record not yet complete
  std::optional<Change> InFlight;
  bool Stopped = false;
  bool Gone = false;
};

class Soak : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitProfileWriter(), 0);  // the offline loads may move a backup back
    const char* Seconds = getenv("OMBRIX_SOAK_SECONDS");
#ifdef OMBRIX_SANITIZER_BUILD
    Seconds_ = 40;
#else
    Seconds_ = 120;
#endif
    if (Seconds != nullptr) Seconds_ = atoi(Seconds);
    const char* SeedText = getenv("OMBRIX_SOAK_SEED");
    Seed_ = SeedText != nullptr ? strtoull(SeedText, nullptr, 10)
                                : static_cast<uint64_t>(std::random_device{}()) << 16 ^
                                      static_cast<uint64_t>(getpid());
    printf(
        "soak seed %llu for %d s (OMBRIX_SOAK_SEED and OMBRIX_SOAK_SECONDS repeat or stretch it)\n",
        static_cast<unsigned long long>(Seed_), Seconds_);
    fflush(stdout);
    void* Shared =
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(Shared, MAP_FAILED);
    Ctl_ = new (Shared) Control{};
    Specs_ = Profiles();
    Model_.assign(Specs_.size(), std::vector<KeyList>(ClientCount));
  }
  void TearDown() override {
    if (Ctl_ != nullptr) munmap(Ctl_, sizeof(Control));
  }

  void StartClients() {
    for (int c = 0; c < ClientCount; ++c) {
      int Fds[2];
      ASSERT_EQ(pipe(Fds), 0);
      pid_t Pid = fork();
      ASSERT_GE(Pid, 0);
      if (Pid == 0) {
        close(Fds[0]);
        // Nothing of the test may run on in the child, whatever happens in it.
        try {
          Client(c, Seed_ * 1000 + static_cast<uint64_t>(c), Fds[1], Ctl_, Dir_.Path()).Run();
        } catch (const std::exception& E) {
          fprintf(stderr, "client %d: %s\n", c, E.what());
        }
        _exit(4);
      }
      close(Fds[1]);
      Clients_[c].Pid = Pid;
      Clients_[c].Fd = Fds[0];
    }
  }

  // Reads what the clients have sent, for up to TimeoutMs or until every client has stopped.
  void Drain(int TimeoutMs, bool UntilStopped) {
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      bool All = true;
      for (const ClientState& C : Clients_) All = All && C.Stopped;
      if (UntilStopped && All) return;
      int Left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      End - std::chrono::steady_clock::now())
                                      .count());
      if (Left <= 0) return;
      pollfd Polls[ClientCount];
      for (int c = 0; c < ClientCount; ++c)
        Polls[c] = {Clients_[c].Gone ? -1 : Clients_[c].Fd, POLLIN, 0};
      if (poll(Polls, ClientCount, Left) <= 0) continue;
      for (int c = 0; c < ClientCount; ++c) {
        if ((Polls[c].revents & (POLLIN | POLLHUP)) == 0) continue;
        char Buffer[65536];
        ssize_t N = read(Clients_[c].Fd, Buffer, sizeof Buffer);
        if (N <= 0) {  // the client has ended: only at the end of the run may it
          Clients_[c].Gone = true;
          Clients_[c].Stopped = true;
          if (Ctl_->Stop.load() == 0) ADD_FAILURE() << "client " << c << " ended during the run";
          continue;
        }
        Clients_[c].Pending.append(Buffer, static_cast<size_t>(N));
        TakeRecords(c);
      }
    }
  }

  void TakeRecords(int c) {
    ClientState& C = Clients_[c];
    while (C.Pending.size() >= sizeof(RecordHead)) {
      RecordHead Head;
      memcpy(&Head, C.Pending.data(), sizeof Head);
      if (C.Pending.size() < sizeof Head + Head.Length) return;
      std::string Body = C.Pending.substr(sizeof Head, Head.Length);
      C.Pending.erase(0, sizeof Head + Head.Length);
      switch (Head.Kind) {
        case Sending:
          C.InFlight = Change{Head.Profile, Head.ChangeKind, Head.Key, Body};
          break;
        case Acknowledged:
          if (C.InFlight) Apply(*C.InFlight, &Model_[C.InFlight->Profile][c]);
          ++AcknowledgedWrites_;
          C.InFlight.reset();
          break;
        case Stopped:
          C.Stopped = true;
          Operations_ += Head.Operations;
          break;
        case Wrong:
          ADD_FAILURE() << "client " << c << ": " << Body;
          break;
      }
    }
  }

  // Compares one profile's applications with the model. An application whose client had a write
  // in flight may hold the keys from before or after it; the model takes what it holds. Counts
  // acknowledged writes that are missing.
  void Compare(size_t P, const std::map<std::string, KeyList>& Found, const char* Where) {
    for (const auto& [App, Keys] : Found) {
      bool Known = false;
      for (int c = 0; c < ClientCount; ++c) Known = Known || App == AppOf(c);
      if (!Known)
        ADD_FAILURE() << Where << ": " << Specs_[P].Leaf << " holds an application " << App
                      << " no client made";
    }
    for (int c = 0; c < ClientCount; ++c) {
      auto It = Found.find(AppOf(c));
      KeyList Holds = It == Found.end() ? KeyList{} : It->second;
      KeyList& Want = Model_[P][c];
      if (Holds == Want) continue;
      const std::optional<Change>& F = Clients_[c].InFlight;
      if (F && F->Profile == P) {
        KeyList After = Want;
        Apply(*F, &After);
        if (Holds == After) {
          Want = After;
          continue;
        }
      }
      ++LostWrites_;
      ADD_FAILURE() << Where << ": " << Specs_[P].Leaf << " application " << AppOf(c) << " holds "
                    << Holds.size() << " keys where the acknowledged writes left " << Want.size();
      Want = Holds;
    }
  }

  void CheckOffline() {
    for (size_t P = 0; P < Specs_.size(); ++P) {
      // As the daemon's open would: a missing file is created empty, a lone backup moved back.
      std::string Path = Dir_.File(Specs_[P].Leaf);
      uint8_t Name[256];
      Name[0] = static_cast<uint8_t>(Path.size());
      memcpy(Name + 1, Path.data(), Path.size());
      ItemList List;
      ASSERT_EQ(LoadProfileFile(Name, Path.c_str(), &List), 0) << "offline load of " << Path;
      std::map<std::string, KeyList> Found;
      for (const AppSpec& A : DumpTree(&List)) Found[A.Name] = A.Keys;
      FreeProfileTree(&List);
      Compare(P, Found, "offline");
    }
  }

  void CheckThroughDaemon() {
    Connection C;
    ASSERT_EQ(C.Connect(10000), 0) << "the restarted daemon does not serve";
    for (size_t P = 0; P < Specs_.size(); ++P) {
      std::string Path = Dir_.File(Specs_[P].Leaf);
      int32_t Handle = -1, Result = 0, Size = 0;
      ASSERT_EQ(OmbrixOpenProfile(C.Get(), Path.c_str(), &Handle), 0);
      ASSERT_GE(Handle, 0);
      std::vector<char> Buffer(ListBufferBytes);
      ASSERT_EQ(OmbrixQueryProfile(C.Get(), Handle, QueryDataMode, nullptr, nullptr, Buffer.data(),
                                   ListBufferBytes, &Result, &Size),
                0);
      std::map<std::string, KeyList> Found;
      for (const std::string& App : SplitNames(Buffer.data(), Size)) {
        std::string Why;
        ASSERT_TRUE(ReadApp(C.Get(), Handle, App, &Found[App], &Why));
        EXPECT_TRUE(Why.empty()) << Why;
      }
      ASSERT_EQ(OmbrixCloseProfile(C.Get(), Handle, &Result), 0);
      Compare(P, Found, "through the daemon");
    }
  }

  TempDir Dir_;
  int Seconds_ = 0;
  uint64_t Seed_ = 0;
  Control* Ctl_ = nullptr;
  std::vector<ProfileSpec> Specs_;
  std::vector<std::vector<KeyList>> Model_;  // by profile, then by client
  ClientState Clients_[ClientCount];
  uint64_t Operations_ = 0, AcknowledgedWrites_ = 0, LostWrites_ = 0;
};

TEST_F(Soak, KilledDaemonKeepsEveryAcknowledgedWrite) {
  std::mt19937_64 Rng(Seed_);
  auto Server = std::make_unique<Daemon>();
  {
    Connection Probe;
    ASSERT_EQ(Probe.Connect(10000), 0) << "the daemon does not serve";
  }
  StartClients();
  uint64_t Restarts = 0, Crashes = 0;
  auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds_);
  while (std::chrono::steady_clock::now() < End && !HasFatalFailure()) {
    Drain(std::uniform_int_distribution<int>(20, 1500)(Rng), false);
    if (Server->WaitExit(0) != -1) {
      ++Crashes;
      ADD_FAILURE() << "the daemon ended by itself";
    }
    Server->Kill();  // fails the test for a sanitizer's report too
    if (!Server->SanitizerReport().empty()) ++Crashes;
    Ctl_->Pause.store(1);
    for (ClientState& C : Clients_) C.Stopped = false;
    Drain(60000, true);
    CheckOffline();
    Server = std::make_unique<Daemon>();
    ++Restarts;
    CheckThroughDaemon();
    for (ClientState& C : Clients_) C.InFlight.reset();
    Ctl_->Pause.store(0);
    Ctl_->Epoch.fetch_add(1);
  }
  Ctl_->Stop.store(1);
  Ctl_->Epoch.fetch_add(1);
  for (ClientState& C : Clients_) C.Stopped = false;
  Drain(10000, true);
  for (ClientState& C : Clients_) {
    int Status = 0;
    waitpid(C.Pid, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "a client ended with status " << Status;
    close(C.Fd);
  }
  if (Server->WaitExit(0) != -1) ++Crashes;
  Server->Kill();
  if (!Server->SanitizerReport().empty()) ++Crashes;
  printf(
      "soak: %llu operations, %llu acknowledged writes, %llu daemon restarts, %llu acknowledged "
      "writes lost, %llu daemon crashes\n",
      static_cast<unsigned long long>(Operations_),
      static_cast<unsigned long long>(AcknowledgedWrites_),
      static_cast<unsigned long long>(Restarts), static_cast<unsigned long long>(LostWrites_),
      static_cast<unsigned long long>(Crashes));
  AddFigure("operations run", Operations_);
  AddFigure("daemon restarts", Restarts);
  AddFigure("acknowledged writes lost", LostWrites_);
  AddFigure("daemon crashes", Crashes);
  EXPECT_EQ(LostWrites_, 0u);
  EXPECT_EQ(Crashes, 0u);
  EXPECT_GT(Restarts, 0u);
}

}  // namespace
