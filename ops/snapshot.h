// The whole profile in one answer: the image a save would write, taken under the entry lock, so
// that it shows the profile as it stood at one moment.
#pragma once

#include <cstdint>

#include "store/profile_entry.h"

// Writes the image of the profile (the file format, byte for byte what a save writes; 0 bytes for
// an empty profile) into Buffer. Returns 0 with *Size the image's bytes; ResultTooSmall with *Size
// the bytes needed when BufferSize is smaller, nothing written; -1 for a bad handle or a profile
// too large for the format. The caller guarantees BufferSize writable bytes at Buffer (none when
// Buffer is null). User, when not null, is the client process that asks, recorded as one that
// uses Handle.
int32_t SnapshotProfile(ProfileHandle Handle, uint8_t* Buffer, int32_t BufferSize, int32_t* Size,
                        const HostProcess* User = nullptr);
