// The differences between two profiles at key level, and their readable and JSON forms. Used by
// `diff` (two profiles) and `watch` (one profile before and after a save).
//
// Applications and keys are matched by name; the second application (or key) of a name is matched
// with the other profile's second one of that name, so duplicates compare as the file holds them.
// Order alone is no difference: requests find names wherever they lie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/byte_text.h"
#include "tools/profile_text.h"

struct ProfileChange {
  enum class Kind { Added, Removed, Changed };
  Kind What;
  std::string App;
  // The key; nullopt for an application without keys that only one side holds.
  std::optional<std::string> Key;
  std::string Old;  // Removed and Changed
  std::string New;  // Added and Changed
};

// The changes that turn Before into After, in profile order (After's order, with what only Before
// holds where Before had it). When OnlyApp is not null, only applications of that name count.
std::vector<ProfileChange> DiffProfiles(const ProfileModel& Before, const ProfileModel& After,
                                        const std::string* OnlyApp = nullptr);

// One line per change, each ending in a newline:
//   + "App" "Key" = VALUE            a key only After holds
//   - "App" "Key" = VALUE            a key only Before holds
//   ~ "App" "Key" = OLD -> NEW       a key whose value differs
//   + "App" (no keys)                an application without keys only After holds (- for Before)
std::string FormatChange(const ProfileChange& Change, const ByteForms& Forms);
// {"change": "added"|"removed"|"changed", "application": ..., "key": ..., "value": ...} with
// "old" and "new" for a changed key and no "key" for an application without keys; names and
// values in the JSON form of byte_text.h.
std::string ChangeJson(const ProfileChange& Change);
