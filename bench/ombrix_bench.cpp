// ombrix-bench: the load generator. N clients, each a process of its own with its own connection
// to the daemon for the whole run (up to 256 of them), run a mix of requests on a profile built
// beforehand (by size or by key count) through a warm-up and a fixed measured window, with pauses
// between calls if asked, and print median, p99, max, operations per second and failed calls per
// request kind, and the daemon's resident memory when its process id is given.
//
// Profiles are written by the daemon's own writer into --dir before the run, so a 100 000-key
// profile costs one save instead of 100 000 of them; their shape is fixed: applications "APPnnnnn"
// of 100 keys "KEYnnnnn" each, every value of the same size.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_harness.h"
#include "bench/floors.h"
#include "client/ombrix_client.h"
#include "files/profile_writer.h"
#include "store/item_list.h"
#include "store/profile_tree.h"

namespace {

constexpr int KeysPerApp = 100;
constexpr int NameBytes = 9;  // "APP00000" or "KEY00000" and the zero byte
constexpr size_t NameBuffer = 32;
constexpr int64_t FileHeaderBytes = 20, AppRecordBytes = 20, KeyRecordBytes = 24;
constexpr int32_t QueryBufferSize = 65536;
constexpr int32_t ModeSize = 0, ModeData = 1;

// The mix names the first five; a close is timed apart from the open it follows, and with --floor
// each request is followed by its floors (a blocking and a polling exchange after a query, a bare
// save after a write). With --burst, a burst's time divided by its calls is a figure of its own;
// with --beside-pause-ms, so are the calls of the one client that runs beside the others.
enum Operation {
  OpQuery,
  OpSize,
  OpList,
  OpWrite,
  OpOpen,
  OpClose,
  OpExchangeFloor,
  OpPollFloor,
  OpSaveFloor,
  OpBurst,
  OpBeside,
  OperationKinds
};
constexpr int MixKinds = OpClose;
const char* const OperationNames[OperationKinds] = {
    "query",        "size",       "list",       "write", "open",  "close",
    "socket-floor", "poll-floor", "save-floor", "burst", "beside"};
static_assert(OperationKinds <= MaxOperations);
constexpr int MostClients = 256;

struct Layout {
  std::string Label;  // as the table shows it: "64K", "100kkeys"
  std::string Stem;   // file name without ".INI"
  int64_t Keys = 0;
  int ValueSize = 0;
  int64_t Apps() const { return (Keys + KeysPerApp - 1) / KeysPerApp; }
  int64_t FileBytes() const {
    return Keys == 0 ? 0
                     : FileHeaderBytes + Apps() * (AppRecordBytes + NameBytes) +
                           Keys * (KeyRecordBytes + NameBytes + ValueSize);
  }
  // The name and value bytes a tree holds (zero bytes of names included).
  int64_t PayloadBytes() const { return Apps() * NameBytes + Keys * (NameBytes + ValueSize); }
};

// Names are always 8 characters and a zero byte (NameBytes): keys stay below 10^7, so an
// application number has at most 5 digits and a key number at most 2.
void AppName(int64_t Key, char* Out) {
  snprintf(Out, 16, "APP%05d", static_cast<int>(Key / KeysPerApp % 100000));
}
void KeyName(int64_t Key, char* Out) {
  snprintf(Out, 16, "KEY%05d", static_cast<int>(Key % KeysPerApp));
}

void FillValue(int64_t Key, uint64_t Round, std::vector<uint8_t>* Value) {
  for (size_t i = 0; i < Value->size(); i++) (*Value)[i] = uint8_t('a' + (Key + Round + i) % 26);
}

// Writes the profile file of Shape at Path through the daemon's writer. Returns 0 or -1.
int32_t BuildProfile(const Layout& Shape, const std::string& Path) {
  static bool WriterReady = false;
  if (!WriterReady) {
    if (InitProfileWriter() != 0) return -1;
    WriterReady = true;
  }
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  std::vector<uint8_t> Value(static_cast<size_t>(Shape.ValueSize));
  AppRecord* App = nullptr;
  char Name[NameBuffer];
  for (int64_t k = 0; k < Shape.Keys; k++) {
    if (k % KeysPerApp == 0) {
      AppName(k, Name);
      App = AppendApp(&Apps, Name, NameBytes);
    }
    KeyName(k, Name);
    FillValue(k, 0, &Value);
    AppendKey(App, Name, NameBytes, Value.data(), static_cast<uint16_t>(Value.size()));
  }
  // The writer replaces a file that is there; a new profile starts as an empty file.
  { std::ofstream Create(Path, std::ios::binary | std::ios::app); }
  int32_t Result = WriteProfileFile(Path.c_str(), &Apps);
  FreeProfileTree(&Apps);
  return Result;
}

bool FileHasSize(const std::string& Path, int64_t Bytes) {
  std::ifstream F(Path, std::ios::binary | std::ios::ate);
  return F && static_cast<int64_t>(F.tellg()) == Bytes;
}

// The shape from --size (bytes of file) or --keys (count); false with a message when neither fits.
bool ChooseLayout(const Arguments& Args, Layout* Shape) {
  if (Args.Has("size") == Args.Has("keys")) {
    fprintf(stderr, "ombrix-bench: give one of --size BYTES or --keys COUNT\n");
    return false;
  }
  if (Args.Has("size")) {
    std::string Text = Args.Get("size", "");
    int64_t Bytes = ParseSize(Text, true);
    Shape->ValueSize = static_cast<int>(Args.Number("value-size", 200));
    if (Bytes <
        FileHeaderBytes + AppRecordBytes + 2 * NameBytes + KeyRecordBytes + Shape->ValueSize) {
      fprintf(stderr, "ombrix-bench: --size %s is smaller than a profile of one key\n",
              Text.c_str());
      return false;
    }
    // The largest key count whose file fits in Bytes.
    int64_t PerKey = KeyRecordBytes + NameBytes + Shape->ValueSize;
    Shape->Keys = (Bytes - FileHeaderBytes) / PerKey;
    while (Shape->Keys > 1 && Shape->FileBytes() > Bytes) Shape->Keys--;
    for (auto& C : Text) C = static_cast<char>(toupper(C));
    Shape->Label = Text;
    Shape->Stem = "S" + Text;
  } else {
    std::string Text = Args.Get("keys", "");
    Shape->Keys = ParseSize(Text, false);
    Shape->ValueSize = static_cast<int>(Args.Number("value-size", 16));
    if (Shape->Keys <= 0 || Shape->Keys > 99999 * int64_t(KeysPerApp)) {
      fprintf(stderr, "ombrix-bench: --keys %s is not a count from 1 to 9999900\n", Text.c_str());
      return false;
    }
    Shape->Label = Text + "keys";
    Shape->Stem = "K" + std::to_string(Shape->Keys);
  }
  if (Shape->ValueSize < 0 || Shape->ValueSize > MaxValueLength) {
    fprintf(stderr, "ombrix-bench: --value-size must be 0 to %d\n", MaxValueLength);
    return false;
  }
  Shape->Stem += "V" + std::to_string(Shape->ValueSize);
  return true;
}

// Operation weights from "query=8,size=1,write=1" (a name alone weighs 1).
bool ParseMix(const std::string& Text, std::vector<int>* Weights) {
  Weights->assign(MixKinds, 0);
  size_t Begin = 0;
  while (Begin <= Text.size()) {
    size_t End = Text.find(',', Begin);
    if (End == std::string::npos) End = Text.size();
    std::string Part = Text.substr(Begin, End - Begin);
    std::string Name = Part.substr(0, Part.find('='));
    int Weight = Part.find('=') == std::string::npos ? 1 : atoi(Part.c_str() + Part.find('=') + 1);
    int Found = -1;
    for (int i = 0; i < MixKinds; i++) {
      if (Name == OperationNames[i]) Found = i;
    }
    if (Found < 0 || Weight < 0) {
      fprintf(stderr, "ombrix-bench: bad --mix part \"%s\" (query, size, list, write, open)\n",
              Part.c_str());
      return false;
    }
    (*Weights)[Found] += Weight;
    Begin = End + 1;
  }
  int Total = 0;
  for (int W : *Weights) Total += W;
  if (Total == 0) fprintf(stderr, "ombrix-bench: --mix has no operation\n");
  return Total > 0;
}

long ResidentKib(long Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmRSS:", 0) == 0) return atol(Line.c_str() + 6);
  }
  return -1;
}

std::string Status(const char* What, int32_t Code, int32_t Result) {
  return std::string(What) + ": status " + std::to_string(Code) + ", result " +
         std::to_string(Result);
}

// The floors a client measures beside its requests: connections to the blocking and the polling
// exchange floor servers, and a file of the profile's size for the save floor. The Fds are -1 and
// Image empty when unused.
struct ClientFloors {
  int Fd = -1;
  int PollFd = -1;
  FloorFile File;
  std::vector<char> Image;
};

// The two exchange floor servers, blocking and polling.
struct FloorServers {
  FloorServer Blocking, Polling;
};

// How a client paces its calls: with PauseMs above 0, a random pause of up to PauseMs between
// calls, or with Burst above 0 a pause of PauseMs after every Burst calls. With BesidePauseMs
// above 0, the last client alone pauses that long after each call, every other one runs without
// pause, and the last one's calls are timed as OpBeside.
struct Pacing {
  int PauseMs = 0;
  int Burst = 0;
  int BesidePauseMs = 0;
  int BesideClient = -1;
};

void PauseMs(int Ms) {
  if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Runs the floor of the request Op just made, when the client measures floors. "" or what failed.
std::string RunFloor(int Op, ClientFloors* Floors, Recorder& Rec, uint64_t Round) {
  if (Op == OpWrite && !Floors->Image.empty()) {
    Floors->Image[Round % Floors->Image.size()] ^= 1;
    uint64_t T0 = NowNanos();
    std::string Error = SaveOnce(Floors->File, Floors->Image);
    if (Error.empty()) Rec.Record(OpSaveFloor, NowNanos() - T0);
    return Error;
  }
  if ((Op == OpQuery || Op == OpSize || Op == OpList) && Floors->Fd >= 0) {
    for (uint64_t i = 0; i < 2; i++) {
      const bool Poll = (i + Round) % 2 == 1;  // the two floors take turns at going first
      uint64_t T0 = NowNanos();
      if (!FloorExchange(Poll ? Floors->PollFd : Floors->Fd, Poll)) {
        return "the floor server dropped the connection";
      }
      Rec.Record(Poll ? OpPollFloor : OpExchangeFloor, NowNanos() - T0);
    }
  }
  return "";
}

// One client's run on its profile. Returns 0, or 1 after Rec.Fail.
int RunClient(int Client, Recorder& Rec, const ClientHooks& Hooks, const Layout& Shape,
              const std::vector<std::string>& Paths, const std::vector<int>& Weights,
              const FloorServers* Floor, const std::string& Dir, const Pacing& Pace) {
  const std::string& Path = Paths[static_cast<size_t>(Client) % Paths.size()];
  OmbrixConnection* Connection = nullptr;
  int32_t Code = OmbrixConnect(10000, &Connection);
  if (Code != 0) return Rec.Fail("connect: status " + std::to_string(Code)), 1;
  int TotalWeight = 0;
  for (int W : Weights) TotalWeight += W;
  // A client that only opens and closes holds no handle of its own, so every open loads the file.
  const bool Holds = Weights[OpOpen] != TotalWeight;
  int32_t Handle = -1, Result = 0, Size = 0;
  if (Holds) {
    Code = OmbrixOpenProfile(Connection, Path.c_str(), &Handle);
    if (Code != 0 || Handle < 0) {
      OmbrixDisconnect(Connection);
      return Rec.Fail(Status(("open " + Path).c_str(), Code, Handle)), 1;
    }
  }
  ClientFloors Floors;
  if (Floor != nullptr) {
    Floors.Fd = ConnectUnix(Floor->Blocking.Path);
    Floors.PollFd = ConnectUnix(Floor->Polling.Path);
    if (Weights[OpWrite] > 0) {
      Floors.File = FloorFileIn(Dir, "FLOOR_" + Shape.Stem + "_" + std::to_string(Client));
      Floors.Image.assign(static_cast<size_t>(Shape.FileBytes()), 'x');
      std::string Error = CreateFloorFile(Floors.File, Floors.Image);
      if (!Error.empty()) Floors.Fd = -1, Floors.Image.clear();
    }
    if (Floors.Fd < 0 || Floors.PollFd < 0) {
      if (Holds) OmbrixCloseProfile(Connection, Handle, &Result);
      OmbrixDisconnect(Connection);
      return Rec.Fail("cannot set up the floors beside the requests"), 1;
    }
  }
  std::vector<uint8_t> Buffer(QueryBufferSize), Value(static_cast<size_t>(Shape.ValueSize));
  Xorshift Rng(static_cast<uint64_t>(Client) + 1);
  char App[NameBuffer], Key[NameBuffer];
  uint64_t Round = 0, Requests = 0, Calls = 0, BurstStart = 0;
  bool BurstFailed = false;
  const bool Beside = Pace.BesidePauseMs > 0 && Client == Pace.BesideClient;
  std::string Error;
  Hooks.Ready();
  while (Error.empty() && Rec.Running()) {
    if (Beside) {
      if (Calls > 0) PauseMs(Pace.BesidePauseMs);
    } else if (Pace.Burst > 0 && Calls % static_cast<uint64_t>(Pace.Burst) == 0) {
      if (Calls > 0 && !BurstFailed) {
        Rec.Record(OpBurst, (NowNanos() - BurstStart) / static_cast<uint64_t>(Pace.Burst));
      }
      if (Calls > 0) PauseMs(Pace.PauseMs);
      BurstFailed = false;
      BurstStart = NowNanos();
    } else if (Pace.Burst == 0 && Calls > 0 && Pace.PauseMs > 0) {
      PauseMs(static_cast<int>(Rng.Next() % static_cast<uint64_t>(Pace.PauseMs + 1)));
    }
    Calls++;
    if (!Rec.Running()) break;
    int Pick = static_cast<int>(Rng.Next() % static_cast<uint64_t>(TotalWeight)), Op = 0;
    while (Pick >= Weights[Op]) Pick -= Weights[Op++];
    int64_t K = static_cast<int64_t>(Rng.Next() % static_cast<uint64_t>(Shape.Keys));
    AppName(K, App);
    KeyName(K, Key);
    if (Op == OpWrite) FillValue(K, ++Round, &Value);
    // Every other request runs its floor first, so that neither gains from coming second.
    const bool FloorFirst = Floor != nullptr && (++Requests & 1) == 0;
    if (FloorFirst) Error = RunFloor(Op, &Floors, Rec, Round);
    if (!Error.empty()) break;
    uint64_t T0 = NowNanos();
    switch (Op) {
      case OpQuery:
        Code = OmbrixQueryProfile(Connection, Handle, ModeData, App, Key, Buffer.data(),
                                  QueryBufferSize, &Result, &Size);
        if (Code == 0 && (Result != 0 || Size != Shape.ValueSize))
          Error = Status("query", Code, Result);
        break;
      case OpSize:
        Code =
            OmbrixQueryProfile(Connection, Handle, ModeSize, App, Key, nullptr, 0, &Result, &Size);
        if (Code == 0 && (Result != 0 || Size != Shape.ValueSize))
          Error = Status("query size", Code, Result);
        break;
      case OpList:
        Code = OmbrixQueryProfile(Connection, Handle, ModeData, App, nullptr, Buffer.data(),
                                  QueryBufferSize, &Result, &Size);
        if (Code == 0 && (Result != 0 || Size <= 0)) Error = Status("list keys", Code, Result);
        break;
      case OpWrite:
        Code = OmbrixWriteProfile(Connection, Handle, App, Key, Value.data(),
                                  static_cast<int32_t>(Value.size()), &Result);
        if (Code == 0 && Result != 0) Error = Status("write", Code, Result);
        break;
      case OpOpen: {
        int32_t Opened = -1;
        Code = OmbrixOpenProfile(Connection, Path.c_str(), &Opened);
        if (Code != 0) break;
        if (Opened < 0) {
          Error = Status("open", Code, Opened);
          break;
        }
        uint64_t T1 = NowNanos();
        Rec.Record(OpOpen, T1 - T0);
        Code = OmbrixCloseProfile(Connection, Opened, &Result);
        if (Code == 0 && Result != 0) Error = Status("close", Code, Result);
        Op = OpClose;
        T0 = T1;
        break;
      }
    }
    // A call the library could not complete (no instance in time, a broken exchange) is counted
    // and the client goes on, as a program would.
    if (Beside && Op == OpQuery) Op = OpBeside;
    if (Error.empty() && Code != 0) {
      Rec.RecordFailure(Op);
      BurstFailed = true;
      continue;
    }
    if (Error.empty()) Rec.Record(Op, NowNanos() - T0);
    if (Error.empty() && Floor != nullptr && !FloorFirst) Error = RunFloor(Op, &Floors, Rec, Round);
  }
  if (!Error.empty()) Rec.Fail("client " + std::to_string(Client) + ": " + Error);
  Hooks.Hold();
  if (Holds) OmbrixCloseProfile(Connection, Handle, &Result);
  OmbrixDisconnect(Connection);
  if (Floors.Fd >= 0) close(Floors.Fd);
  if (Floors.PollFd >= 0) close(Floors.PollFd);
  if (!Floors.Image.empty()) unlink(Floors.File.Name.c_str());
  return Error.empty() ? 0 : 1;
}

void Usage() {
  fprintf(stderr,
          "usage: ombrix-bench --dir DIR (--size BYTES | --keys COUNT) [options]\n"
          "  --mix LIST         operations and weights: query, size, list, write, open\n"
          "                     (default query; e.g. query=8,size=1,list=1)\n"
          "  --clients N        client processes, each connected for the whole run (1 to 256)\n"
          "  --pause-ms MS      a random pause of up to MS ms between a client's calls\n"
          "  --burst N          calls in bursts of N, with a pause of --pause-ms ms between\n"
          "                     bursts; adds the figure \"burst\" (a burst's time per call)\n"
          "  --beside-pause-ms MS  the last client pauses MS ms after each call, the others\n"
          "                     none; adds the figure \"beside\" (the last client's queries)\n"
          "  --apart            each client works on a profile of its own (a copy)\n"
          "  --value-size B     bytes per value (200 for --size, 16 for --keys)\n"
          "  --warmup S         seconds before the measured window (1)\n"
          "  --seconds S        length of the measured window (5)\n"
          "  --daemon-pid PID   report the daemon's resident memory (VmRSS)\n"
          "  --floor            follow each query by bare socket exchanges (one blocking, one\n"
          "                     polling as the pipe reads do) and each write by a bare durable\n"
          "                     save of a file of the same size, timed apart\n"
          "  --rebuild          write the profile files again even when they exist\n"
          "  --build-only       write the profile files and stop\n"
          "The daemon is found through OS2EMU_ROOT like any client; profiles live in DIR.\n");
}

}  // namespace

int main(int Argc, char** Argv) {
  Arguments Args(Argc, Argv);
  std::string Bad = Args.Unknown({"dir", "size", "keys", "mix", "clients", "apart", "value-size",
                                  "warmup", "seconds", "daemon-pid", "rebuild", "build-only",
                                  "floor", "pause-ms", "burst", "beside-pause-ms", "help"});
  if (!Bad.empty() || Args.Has("help") || !Args.Positional().empty()) {
    if (!Bad.empty()) fprintf(stderr, "ombrix-bench: unknown option %s\n", Bad.c_str());
    Usage();
    return 2;
  }
  std::string Dir = Args.Get("dir", "");
  Layout Shape;
  std::vector<int> Weights;
  if (Dir.empty() || Dir[0] != '/') {
    fprintf(stderr, "ombrix-bench: --dir must name a directory by its absolute path\n");
    return 2;
  }
  if (!ChooseLayout(Args, &Shape) || !ParseMix(Args.Get("mix", "query"), &Weights)) return 2;

  RunOptions Options;
  Options.Clients = static_cast<int>(Args.Number("clients", 1));
  Options.WarmupSeconds = Args.Number("warmup", 1);
  Options.Seconds = Args.Number("seconds", 5);
  Options.OperationCount = OperationKinds;
  if (Options.Clients < 1 || Options.Clients > MostClients || Options.Seconds <= 0 ||
      Options.WarmupSeconds < 0) {
    fprintf(stderr, "ombrix-bench: --clients must be 1 to %d and --seconds above 0\n", MostClients);
    return 2;
  }
  Pacing Pace;
  Pace.PauseMs = static_cast<int>(Args.Number("pause-ms", 0));
  Pace.Burst = static_cast<int>(Args.Number("burst", 0));
  Pace.BesidePauseMs = static_cast<int>(Args.Number("beside-pause-ms", 0));
  if (Pace.PauseMs < 0 || Pace.Burst < 0 || (Pace.Burst > 0 && Pace.PauseMs == 0)) {
    fprintf(stderr, "ombrix-bench: --pause-ms and --burst take counts; --burst needs --pause-ms\n");
    return 2;
  }
  if (Pace.BesidePauseMs < 0 ||
      (Pace.BesidePauseMs > 0 && (Options.Clients < 2 || Pace.PauseMs > 0 || Pace.Burst > 0))) {
    fprintf(stderr,
            "ombrix-bench: --beside-pause-ms takes a count, at least 2 clients, and "
            "neither --pause-ms nor --burst\n");
    return 2;
  }
  Pace.BesideClient = Options.Clients - 1;

  std::vector<std::string> Paths;
  int Copies = Args.Has("apart") ? Options.Clients : 1;
  for (int c = 0; c < Copies; c++) {
    std::string Path =
        Dir + "/" + Shape.Stem + (Args.Has("apart") ? "_" + std::to_string(c) : "") + ".INI";
    if (Args.Has("rebuild") || !FileHasSize(Path, Shape.FileBytes())) {
      if (BuildProfile(Shape, Path) != 0) {
        fprintf(stderr, "ombrix-bench: cannot write the profile %s\n", Path.c_str());
        return 1;
      }
    }
    Paths.push_back(Path);
  }
  printf("# profile %s: %" PRId64 " keys in %" PRId64 " applications, %d-byte values, %" PRId64
         " bytes; %d client(s)%s, warm-up %.1f s, measured %.1f s\n",
         Shape.Label.c_str(), Shape.Keys, Shape.Apps(), Shape.ValueSize, Shape.FileBytes(),
         Options.Clients, Copies > 1 ? " on profiles of their own" : "", Options.WarmupSeconds,
         Options.Seconds);
  if (Args.Has("build-only")) return 0;

  long DaemonPid = static_cast<long>(Args.Number("daemon-pid", 0));
  long RssBefore = DaemonPid > 0 ? ResidentKib(DaemonPid) : -1, RssDuring = -1;
  if (DaemonPid > 0 && RssBefore < 0) {
    fprintf(stderr, "ombrix-bench: no process %ld to read the memory of\n", DaemonPid);
    return 2;
  }
  FloorServers Floor;
  if (Args.Has("floor")) {
    std::string Error = StartFloorServer(&Floor.Blocking, false);
    if (Error.empty()) Error = StartFloorServer(&Floor.Polling, true);
    if (!Error.empty()) {
      StopFloorServer(&Floor.Blocking);
      return fprintf(stderr, "ombrix-bench: %s\n", Error.c_str()), 1;
    }
  }
  RunResults R = RunClients(
      Options,
      [&](int Client, Recorder& Rec, const ClientHooks& Hooks) {
        return RunClient(Client, Rec, Hooks, Shape, Paths, Weights,
                         Args.Has("floor") ? &Floor : nullptr, Dir, Pace);
      },
      [&] {
        if (DaemonPid > 0) RssDuring = ResidentKib(DaemonPid);
      });
  if (Args.Has("floor")) {
    StopFloorServer(&Floor.Blocking);
    StopFloorServer(&Floor.Polling);
  }
  if (!R.Ok) {
    fprintf(stderr, "ombrix-bench: %s\n", R.Error.c_str());
    return 1;
  }
  PrintTableHeader();
  for (int Op = 0; Op < OperationKinds; Op++) {
    bool Shown = Op < MixKinds   ? Weights[Op] > 0
                 : Op == OpClose ? Weights[OpOpen] > 0
                                 : R.Operations[Op].Count + R.Operations[Op].Failed > 0;
    if (Shown) PrintTableRow(OperationNames[Op], Options.Clients, Shape.Label, R.Operations[Op]);
  }
  if (DaemonPid > 0) {
    // The profiles stay open during the window unless the clients only opened and closed them.
    int TotalWeight = 0;
    for (int W : Weights) TotalWeight += W;
    bool Held = Weights[OpOpen] != TotalWeight;
    int64_t Keys = Held ? Shape.Keys * Copies : 0;
    printf("memory daemon_pid=%ld rss_before_kib=%ld rss_kib=%ld keys=%" PRId64
           " payload_bytes=%" PRId64,
           DaemonPid, RssBefore, RssDuring, Keys, Held ? Shape.PayloadBytes() * Copies : 0);
    // Below some thousand keys the figure says more about the daemon's own pages than the keys.
    if (Keys >= 1000 && RssDuring >= 0) {
      double Extra = (RssDuring - RssBefore) * 1024.0 - double(Shape.PayloadBytes() * Copies);
      printf(" bytes_per_key=%.1f", Extra / double(Keys));
    }
    printf("\n");
  }
  return 0;
}
