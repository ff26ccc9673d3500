// The status: what the daemon holds (each open profile, its holders, its unsaved changes and its
// last failed save) and what it has counted, in the block layout of host/protocol.h.
#pragma once

#include <cstdint>

#include "host/protocol.h"

// Writes the status into Buffer: Header as the caller filled it (the daemon's own facts: pid,
// start, instances, request counts), completed with the profile count and the store's and the
// writer's counters, then one record per open profile, holders being the running processes that
// hold or use it. Returns 0 with *Size the bytes written; ResultTooSmall with *Size the bytes
// needed when BufferSize is smaller, nothing written. The caller guarantees BufferSize writable
// bytes at Buffer (none when Buffer is null). Takes the global lock, and each entry's lock in turn.
int32_t WriteStatus(const StatusHeader& Header, uint8_t* Buffer, int32_t BufferSize, int32_t* Size);
