// Inside the platform layer only: the blocks mapped from root files that a fault on a cut file
// must not end the process for (guarded_copy.cpp keeps them, root_files.cpp maps them).
#pragma once

#include <cstddef>

// From now on a fault inside the Bytes bytes at Base puts private zeros in their place and marks
// them cut instead of ending the process. Fd is the file mapped there, kept open (and closed by
// StopKeeping) so that a cut that faults on nothing is seen too (HostRootFileCut). Only so many
// blocks are kept; past that, none more, and Fd is closed.
void KeepWhenCut(void* Base, size_t Bytes, int Fd);
// The block at Base is mapped from the file Fd now; the one before is closed.
void KeepFileOf(void* Base, int Fd);
// Before the block at Base is unmapped.
void StopKeeping(void* Base);
// Whether the block at Base was cut since its mark was last taken; clears the mark.
bool TakeCutMark(void* Base);
