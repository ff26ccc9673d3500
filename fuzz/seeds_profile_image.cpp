// Writes the seed corpus of fuzz_profile_image into the folder given: the table of damaged and
// unusual files the loader's tests use, and the real OS/2 profile files when their folder is
// present (OMBRIX_FIXTURES names another folder of them).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/files/damaged_images.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path Folder = argv[1];
  fs::create_directories(Folder);
  int Count = 0;
  for (const DamagedImage& Case : DamagedImages()) {
    std::ofstream Out(Folder / ("damaged-" + std::to_string(Count++)), std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Case.File.data()),
              static_cast<std::streamsize>(Case.File.size()));
  }
  const char* Chosen = getenv("OMBRIX_FIXTURES");
  const fs::path Fixtures = Chosen != nullptr && Chosen[0] != '\0' ? Chosen : OMBRIX_FIXTURES_DIR;
  std::error_code Error;
  if (fs::is_directory(Fixtures, Error)) {
    for (const auto& Item : fs::directory_iterator(Fixtures)) {
      if (!Item.is_regular_file() || Item.path().extension() == ".md") continue;
      fs::copy_file(Item.path(), Folder / ("os2-" + Item.path().filename().string()),
                    fs::copy_options::overwrite_existing);
      ++Count;
    }
  } else {
    fprintf(stderr, "%s: no OS/2 profile files at %s; seeding from the table alone\n", argv[0],
            Fixtures.c_str());
  }
  printf("%d seeds in %s\n", Count, Folder.c_str());
  return 0;
}
