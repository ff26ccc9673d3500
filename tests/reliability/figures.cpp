/*
 * Adds each value to in-memory totals under one lock and rewrites the running test's whole file on
 * every call, so earlier figures outlast a later crash.
 */
#include "tests/reliability/figures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex FiguresLock;
std::map<std::string, std::map<std::string, uint64_t>> Figures;  // by test, then by key
}  // namespace

void AddFigure(const char* Key, uint64_t Value) {
  const testing::TestInfo* Info = testing::UnitTest::GetInstance()->current_test_info();
  std::string Test =
      Info == nullptr ? "outside-tests" : std::string(Info->test_suite_name()) + "." + Info->name();
  // Parameterised tests have slashes in their names, which the path below would take for folders.
  for (char& C : Test) {
    if (C == '/') C = '_';
  }
  std::lock_guard<std::mutex> Hold(FiguresLock);
  std::map<std::string, uint64_t>& Counts = Figures[Test];
  // A new key starts at 0: adding 3, then 4, writes 7.
  Counts[Key] += Value;
  std::filesystem::create_directories(OMBRIX_FIGURES_DIR);
  std::ofstream Out(std::string(OMBRIX_FIGURES_DIR) + "/" + Test + ".txt", std::ios::trunc);
  for (const auto& [K, V] : Counts) Out << K << '\t' << V << '\n';
}
