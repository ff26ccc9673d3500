// A whole profile as the tool holds it (ProfileModel), and its export text form: a lossless,
// line-based text that keeps the order of applications and keys, duplicate names, applications
// without keys, every byte of names and values, and names with zero bytes inside them.
//
//   ombrix-profile 1
//   app "PM_Colors"
//     key "Background" "255 255 255\x00"
//     key "Flags" hex:0100ff00
//   app "Empty"
//   end
//
// Names and values use the forms of byte_text.h, and hold at most as many bytes as a record does
// (MaxNameChars, MaxValueLength). Decoding accepts blank lines, lines that begin
// with '#', and spaces or tabs around tokens; the "end" line guards against a cut-short text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/profile_tree.h"

// A name holds the bytes before its record's final zero byte; zero bytes inside it are kept.
struct ProfileKey {
  std::string Name;
  std::string Value;
  bool operator==(const ProfileKey&) const = default;
};
struct ProfileApp {
  std::string Name;
  std::vector<ProfileKey> Keys;
  bool operator==(const ProfileApp&) const = default;
};
using ProfileModel = std::vector<ProfileApp>;

std::string EncodeProfileText(const ProfileModel& Profile);
// Parses the export text form. Throws Failure(ExitUsage) naming the line and the fault.
ProfileModel DecodeProfileText(std::string_view Text);

// A text of changes, as `load` reads it: the export form, whose key lines set keys of the
// application of the app line before them, and two more kinds of line:
//   delete-key "Key"    deletes that key of the application of the app line before it
//   delete-app "App"    deletes the application with all of its keys (the app line in force stays)
// An app line alone changes nothing: it names the application of the lines that follow.
// A text in the form `dump` prints is read as well, its key lines as sets:
//   "PM_Colors"
//     "Background" = "255 255 255\x00"
//   "Empty"  (no keys)
struct ProfileEdit {
  enum class Kind { Set, DeleteKey, DeleteApp };
  Kind What;
  std::string App;
  std::string Key;    // Set and DeleteKey
  std::string Value;  // Set
  size_t Line;        // where the text says it, for messages
};
// Parses a text of changes. Throws Failure(ExitUsage) naming the line and the fault.
std::vector<ProfileEdit> DecodeChangeText(std::string_view Text);
