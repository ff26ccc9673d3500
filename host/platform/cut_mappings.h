// Inside the platform layer only: the blocks mapped from root files that a fault on a cut file
// must not end the process for (guarded_copy.cpp keeps them, root_files.cpp maps them).
#pragma once

#include <cstddef>

// From now on a fault inside the Bytes bytes at Base puts private zeros in their place and marks
// them cut instead of ending the process. Only so many blocks are kept; past that, none more.
void KeepWhenCut(void* Base, size_t Bytes);
// Before the block at Base is unmapped.
void StopKeeping(void* Base);
// Whether the block at Base was cut since its mark was last taken; clears the mark.
bool TakeCutMark(void* Base);
