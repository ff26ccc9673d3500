// Profile files read and written by the tool itself, without a daemon: the read-only inspection
// behind `check` and `export --offline`, and the import writer. The rules are the daemon's own
// (ParseProfileImage, CheckProfileHeader) and so is the writer (WriteProfileFile, with its
// temporary and backup names), so the tool never judges or writes a file differently from ombrixd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/profile_text.h"

struct FileInspection {
  bool Damaged = false;
  // Damaged, and its first bytes are not those of a profile: neither the signature nor the first
  // application offset is there. Another kind of file, not a damaged profile.
  bool NotAProfile = false;
  // Where and why the daemon would refuse the file, when Damaged.
  uint32_t FaultOffset = 0;
  std::string FaultRecord;  // "header", "application", "key"
  std::string FaultRule;
  uint64_t FileSize = 0;
  ProfileModel Profile;            // the applications as the daemon loads them, when not Damaged
  std::vector<std::string> Notes;  // what is legal but worth knowing (duplicates, ignored bytes...)
};

// Reads Path without creating or changing it and judges it by the loader's rules. Throws
// Failure(ExitNotFound) when there is no such file and Failure(ExitIoError) when it cannot be read
// or is not a regular file.
FileInspection InspectProfileFile(const std::string& Path);

// Every byte of Path, read-only. Throws as InspectProfileFile does.
std::vector<uint8_t> ReadWholeFile(const std::string& Path);

// The profile in Path as the daemon would load it. Throws as InspectProfileFile does, and
// Failure(ExitDamaged) when the file is not a valid profile.
ProfileModel ReadProfileOffline(const std::string& Path);

// The profile that Image (a whole file image, 0 bytes for an empty profile) holds, by the loader's
// rules. Throws Failure(ExitDamaged) naming What when the image is not a valid profile.
ProfileModel ProfileOfImage(const std::vector<uint8_t>& Image, const std::string& What);

// The one-line report of a damaged file: "FILE: damaged at offset N (RECORD): RULE", or for one
// that does not begin like a profile "FILE: not a profile file (...)".
std::string DescribeDamage(const std::string& Path, const FileInspection& Inspection);

// A warning when the folder where Path really lies (its links followed) can be written by others:
// a sticky /tmp or any folder open to every user. Another user there can create the temporary or
// backup name of a save first and make every save fail. "" otherwise.
std::string SharedFolderWarning(const std::string& Path);

// The backup name a save uses beside Path; it holds the old copy after an interrupted save.
std::string BackupNameOf(const std::string& Path);

// When the backup beside Path may be the only complete copy of the other name that shares it (Path
// less or plus a final ".INI"), so that the daemon neither moves it back nor saves Path, one
// sentence that says so and what to do; otherwise "".
std::string SharedBackupAdvice(const std::string& Path);

// Writes Profile to Path through the daemon's writer (temporary file, backup name, renames),
// creating the file when it does not exist. Throws Failure(ExitIoError) when the file cannot be
// written; the old file then stays whole. Profile names and values must fit the format
// (profile_text.h limits).
void WriteProfileOffline(const std::string& Path, const ProfileModel& Profile);
