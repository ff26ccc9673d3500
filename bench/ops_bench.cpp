// Queries and writes through the table, in process: finding a value early and late in its
// application, listing a large application, and a change with the save that follows it on small and
// large profiles. Profiles are written to a directory under /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/profile_writer.h"
#include "ops/query.h"
#include "ops/write.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"

namespace {

constexpr int ValueBytes = 16;

std::string Dir;  // made on first use

const std::string& BenchDir() {
  if (Dir.empty()) {
    char Template[] = "/tmp/ombrix-bench-XXXXXX";
    if (mkdtemp(Template) == nullptr || InitProfileTable() != 0) {
      perror("bench setup");
      abort();
    }
    Dir = Template;
  }
  return Dir;
}

// Destroyed before Dir, which is defined above it.
struct RemoveBenchDir {
  ~RemoveBenchDir() {
    std::error_code Ignored;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, Ignored);
  }
} Cleanup;

std::string KeyName(int i) { return "key" + std::to_string(i); }

// This process, which opens and closes every profile of the benchmarks.
HostProcess Self() {
  static const HostProcess Process = [] {
    HostProcess P{};
    if (HostQueryProcess(static_cast<int32_t>(getpid()), &P) != NO_ERROR) abort();
    return P;
  }();
  return Process;
}

// Opens a profile named after Keys whose one application "App" holds that many keys.
ProfileHandle OpenProfileOfKeys(int Keys) {
  const std::string Path = BenchDir() + "/K" + std::to_string(Keys) + ".INI";
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  AppRecord* App = AppendApp(&Apps, "App", 4);
  const std::string Value(ValueBytes, 'v');
  for (int i = 0; i < Keys; ++i) {
    const std::string Name = KeyName(i);
    AppendKey(App, Name.c_str(), static_cast<uint16_t>(Name.size() + 1), Value.data(), ValueBytes);
  }
  std::ofstream(Path, std::ios::trunc).close();  // the writer replaces an existing file
  if (WriteProfileFile(Path.c_str(), &Apps) != 0) abort();
  FreeProfileTree(&Apps);
  std::vector<uint8_t> Name(1 + Path.size());
  Name[0] = static_cast<uint8_t>(Path.size());
  memcpy(Name.data() + 1, Path.data(), Path.size());
  ProfileHandle H = OpenProfile(Name.data(), Self());
  if (H < 0) abort();
  return H;
}

void BM_QueryValueAt(benchmark::State& State) {
  const int Position = static_cast<int>(State.range(0));
  ProfileHandle H = OpenProfileOfKeys(Position + 1);
  const std::string Key = KeyName(Position);
  uint8_t Buffer[ValueBytes];
  for (auto _ : State) {
    int32_t Size = 0;
    int32_t Result = QueryProfile(H, QueryData, "App", Key.c_str(), Buffer, ValueBytes, &Size);
    benchmark::DoNotOptimize(Result);
    benchmark::DoNotOptimize(Buffer);
  }
  CloseProfile(H, Self());
}
BENCHMARK(BM_QueryValueAt)->Arg(0)->Arg(100)->Arg(10000);

void BM_ListKeys(benchmark::State& State) {
  const int Keys = static_cast<int>(State.range(0));
  ProfileHandle H = OpenProfileOfKeys(Keys);
  std::vector<uint8_t> Buffer(static_cast<size_t>(Keys) * 16 + 1);
  int32_t Size = 0;
  for (auto _ : State) {
    int32_t Result = QueryProfile(H, QueryData, "App", nullptr, Buffer.data(),
                                  static_cast<int32_t>(Buffer.size()), &Size);
    benchmark::DoNotOptimize(Result);
    benchmark::DoNotOptimize(Buffer.data());
  }
  State.SetBytesProcessed(State.iterations() * Size);
  CloseProfile(H, Self());
}
BENCHMARK(BM_ListKeys)->Arg(10000);

// Replaces one value in the middle of the application; every call saves the whole profile.
void BM_WriteAndSave(benchmark::State& State) {
  const int Keys = static_cast<int>(State.range(0));
  ProfileHandle H = OpenProfileOfKeys(Keys);
  const std::string Key = KeyName(Keys / 2);
  uint8_t Value[ValueBytes] = {};
  for (auto _ : State) {
    ++Value[0];
    if (WriteProfile(H, "App", Key.c_str(), Value, ValueBytes) != 0) abort();
  }
  CloseProfile(H, Self());
}
BENCHMARK(BM_WriteAndSave)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
