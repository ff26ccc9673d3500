// Damaged and unusual profile files with the outcome the loader must give for each, and for each
// refused one the rule that must refuse it, built from tree literals and patched field by field.
// Used by the loader's tests and to seed the fuzzer.
#pragma once

#include <cstdint>
#include <vector>

#include "files/profile_loader.h"
#include "tests/files/image_util.h"

struct DamagedImage {
  const char* Why;
  Bytes File;
  int32_t Result;
  TreeSpec Tree;  // what loads, when Result is 0
  // When Result is -1: the record and offset, and the rule, with which the parse of File refuses
  // it. An image refused by any other rule is a fault of the loader or of the image.
  ParseFault Refusal = {0, nullptr, nullptr};
};

std::vector<DamagedImage> DamagedImages();
