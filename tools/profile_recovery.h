// Recovering what a damaged profile file still holds: the loader's walk, made tolerant. Where the
// loader refuses the whole file at its first bad record, this walk keeps every application and key
// whose record it can reach and check, skips each part it cannot, and says why in a note.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/profile_text.h"

struct Recovery {
  ProfileModel Profile;            // what the walk could reach and check, in file order
  std::vector<std::string> Notes;  // one sentence per part skipped or header field disregarded
};

// Bytes is the whole file. A record is kept when it lies inside the file, shares no byte with a
// record already read, and its name (and value) spans pass the loader's rules; a key of a bad
// application cannot be placed and is skipped with it. A good file recovers whole with no notes,
// exactly as the loader reads it.
Recovery RecoverProfileImage(const std::vector<uint8_t>& Bytes);
