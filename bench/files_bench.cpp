// Load and save of synthetic profiles: 1k, 10k and 100k keys, 100 keys to an application, values of
// 8 bytes or 1 KiB. Reports the time per key and the heap bytes per key the loaded tree holds
// (counted with mallinfo2 around one load, the image already freed).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_entry.h"
#include "store/profile_tree.h"

namespace {

constexpr int64_t KeysPerApp = 100;

void BuildSynthetic(ItemList* Apps, int64_t Keys, int64_t ValueBytes) {
  ListInit(Apps, ListFreeOwned);
  std::string Value(static_cast<size_t>(ValueBytes), 'v');
  AppRecord* App = nullptr;
  char Name[32];
  for (int64_t i = 0; i < Keys; ++i) {
    if (i % KeysPerApp == 0) {
      int Length =
          snprintf(Name, sizeof Name, "Application%lld", static_cast<long long>(i / KeysPerApp));
      App = AppendApp(Apps, Name, static_cast<uint16_t>(Length + 1));
    }
    int Length = snprintf(Name, sizeof Name, "Key%lld", static_cast<long long>(i));
    AppendKey(App, Name, static_cast<uint16_t>(Length + 1), Value.data(),
              static_cast<uint16_t>(Value.size()));
  }
}

// A folder of its own under /tmp, removed at the end.
struct Scratch {
  Scratch() {
    char Template[] = "/tmp/ombrix-bench-XXXXXX";
    if (mkdtemp(Template) == nullptr) abort();
    Path = Template;
  }
  ~Scratch() { std::filesystem::remove_all(Path); }
  std::string Path;
};

// An entry for a new, empty file Path holding a synthetic tree. Freed with free() after its tree.
ProfileEntry* NewEntry(const std::string& Path, int64_t Keys, int64_t ValueBytes) {
  if (InitProfileWriter() != 0) abort();
  auto* Entry = static_cast<ProfileEntry*>(calloc(1, sizeof(ProfileEntry)));
  Entry->FileName[0] = static_cast<uint8_t>(Path.size() > 255 ? 255 : Path.size());
  memcpy(Entry->FileName + 1, Path.data(), Entry->FileName[0]);
  if (HostResolvePath(Path.c_str(), Entry->ResolvedPath, ResolvedPathCapacity) != 0) abort();
  FILE* Touch = fopen(Entry->ResolvedPath, "w");
  if (Touch == nullptr) abort();
  fclose(Touch);
  BuildSynthetic(&Entry->Apps, Keys, ValueBytes);
  Entry->DirectoryWatch = -1;
  // A save is made under the entry's lock.
  if (DosCreateMutexSem(nullptr, &Entry->EntryLock, 0, 1) != 0) abort();
  return Entry;
}

void SetCounters(benchmark::State& State, int64_t Keys, uint64_t FileBytes) {
  State.counters["keys"] = static_cast<double>(Keys);
  State.counters["time_per_key"] =
      benchmark::Counter(static_cast<double>(Keys), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  State.counters["file_bytes_per_key"] = static_cast<double>(FileBytes) / static_cast<double>(Keys);
}

void BM_Load(benchmark::State& State) {
  const int64_t Keys = State.range(0);
  const int64_t ValueBytes = State.range(1);
  Scratch Dir;
  ProfileEntry* Entry = NewEntry(Dir.Path + "/BENCH.INI", Keys, ValueBytes);
  if (SaveProfile(Entry) != 0) abort();
  uint64_t FileBytes = MeasureProfileImage(&Entry->Apps);
  FreeProfileTree(&Entry->Apps);

  // The memory one loaded tree holds, the image already gone.
  struct mallinfo2 Before = mallinfo2();
  ItemList List;
  if (LoadProfileFile(Entry->FileName, Entry->ResolvedPath, &List) != 0) abort();
  struct mallinfo2 After = mallinfo2();
  FreeProfileTree(&List);
  for (auto _ : State) {
    if (LoadProfileFile(Entry->FileName, Entry->ResolvedPath, &List) != 0) abort();
    State.PauseTiming();
    FreeProfileTree(&List);
    State.ResumeTiming();
  }
  SetCounters(State, Keys, FileBytes);
  State.counters["heap_bytes_per_key"] =
      static_cast<double>(After.uordblks - Before.uordblks + (After.hblkhd - Before.hblkhd)) /
      static_cast<double>(Keys);
  DosReleaseMutexSem(Entry->EntryLock);
  DosCloseMutexSem(Entry->EntryLock);
  free(Entry);
}

void BM_Save(benchmark::State& State) {
  const int64_t Keys = State.range(0);
  const int64_t ValueBytes = State.range(1);
  Scratch Dir;
  ProfileEntry* Entry = NewEntry(Dir.Path + "/BENCH.INI", Keys, ValueBytes);
  for (auto _ : State) {
    if (SaveProfile(Entry) != 0) abort();
  }
  SetCounters(State, Keys, MeasureProfileImage(&Entry->Apps));
  FreeProfileTree(&Entry->Apps);
  DosReleaseMutexSem(Entry->EntryLock);
  DosCloseMutexSem(Entry->EntryLock);
  free(Entry);
}

void Sizes(benchmark::internal::Benchmark* B) {
  for (int64_t Value : {8, 1024}) {
    for (int64_t Keys : {1000, 10000, 100000}) B->Args({Keys, Value});
  }
  B->ArgNames({"keys", "value_bytes"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Load)->Apply(Sizes);
BENCHMARK(BM_Save)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
