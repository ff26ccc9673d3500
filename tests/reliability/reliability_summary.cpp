// Adds up the figures the reliability tests wrote ("key<TAB>value" lines, one file per test) and
// prints the campaign's summary. Exits 1 when an acknowledged write was lost or the daemon crashed.
//   reliability_summary DIR...          print the summary of every figures file in the folders
//   reliability_summary --reset DIR     empty the folder before a run
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--reset") == 0) {
    std::error_code Ignored;
    std::filesystem::remove_all(argv[2], Ignored);
    std::filesystem::create_directories(argv[2]);
    return 0;
  }
  std::map<std::string, uint64_t> Sum;
  for (int i = 1; i < argc; ++i) {
    std::error_code Missing;
    for (const auto& E : std::filesystem::directory_iterator(argv[i], Missing)) {
      std::ifstream In(E.path());
      std::string Line;
      while (std::getline(In, Line)) {
        size_t Tab = Line.find('\t');
        if (Tab != std::string::npos) Sum[Line.substr(0, Tab)] += std::stoull(Line.substr(Tab + 1));
      }
    }
  }
  const char* const Fixed[] = {"operations run",           "daemon restarts",
                               "acknowledged writes lost", "crash states checked",
                               "hostile requests sent",    "daemon crashes"};
  printf("reliability campaign summary\n");
  for (const char* Key : Fixed)
    printf("  %-40s %llu\n", Key, static_cast<unsigned long long>(Sum[Key]));
  for (const auto& [Key, Value] : Sum) {
    if (Key.rfind("fuzz executions", 0) == 0) {
      printf("  %-40s %llu\n", Key.c_str(), static_cast<unsigned long long>(Value));
    }
  }
  bool Bad = Sum["acknowledged writes lost"] != 0 || Sum["daemon crashes"] != 0;
  if (Bad) printf("FAILED: acknowledged writes were lost or the daemon crashed\n");
  return Bad ? 1 : 0;
}
