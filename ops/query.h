// Queries on an open profile: the list of applications, the keys of one application, or one value,
// copied into the client's buffer or only measured.
#pragma once

#include <cstdint>

#include "host/protocol.h"
#include "store/profile_entry.h"

// Mode: QuerySize, QueryData or any other value (nothing copied, closing byte not counted). Returns
// 0, 1 or -1; Size receives the bytes copied or measured. User, when not null, is the client
// process that asks, recorded as one that uses Handle.
int32_t QueryProfile(ProfileHandle Handle, int32_t Mode, const char* AppName, const char* KeyName,
                     uint8_t* Buffer, int32_t BufferSize, int32_t* Size,
                     const HostProcess* User = nullptr);
