// File images for tests and seeds: the image a save writes for a tree literal, and field patches.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "tests/support/tree_fixture.h"

using Bytes = std::vector<uint8_t>;

// The file a save writes for Spec (empty for a profile without applications).
inline Bytes ImageOf(const TreeSpec& Spec) {
  OwnedTree Tree(Spec);
  uint32_t Length = 0;
  uint8_t* Image = BuildProfileImage(Tree.List(), &Length);
  Bytes Out(Image, Image + Length);
  FreeMemory(Image);
  return Out;
}

inline void Put32(Bytes& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * i));
}
inline void Put16(Bytes& B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

inline Bytes Patched(const TreeSpec& Spec, const std::function<void(Bytes&)>& Change) {
  Bytes B = ImageOf(Spec);
  Change(B);
  return B;
}

inline Bytes Cut(Bytes B, size_t Length) {
  B.resize(Length);
  return B;
}

// One application "A" with key "k" = "xyz": 71 bytes. The application record lies at 20 (name at
// 40), the key record at 42 (name at 66, value at 68).
inline const TreeSpec OneKey = {{"A", {{"k", "xyz"}}}};
// The same with a second key "m" whose value is empty: its record at 71 (name at 95), 97 bytes.
inline const TreeSpec TwoKeys = {{"A", {{"k", "xyz"}, {"m", ""}}}};
