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
