// Damaged and unusual profile files with the outcome the loader must give for each, built from tree
// literals and patched field by field. Used by the loader's tests and to seed the fuzzer.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/files/image_util.h"

struct DamagedImage {
  const char* Why;
  Bytes File;
  int32_t Result;
  TreeSpec Tree;  // what loads, when Result is 0
};

std::vector<DamagedImage> DamagedImages();
