// Reading profile files read-only and writing them through the daemon's own writer.
#include "tools/profile_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "files/profile_check.h"
#include "files/profile_format.h"
#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_tree.h"
#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

// A tree of the store's records, freed with the object.
class Tree {
 public:
  Tree() { ListInit(&Apps, ListFreeOwned); }
  ~Tree() { FreeProfileTree(&Apps); }
  // A copy would free the same records a second time.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ItemList Apps;
};

// NameLength counts the final zero, so "Window" is stored with 7 and gives 6 characters; it must
// be at least 1. Going by the length rather than stopping at a zero keeps zero bytes inside the
// name, which NoteNames looks for.
std::string RecordName(const char* Name, uint16_t NameLength) {
  return std::string(Name, NameLength - 1);  // the record's final zero byte is not part of it
}

// Copies the names and values out, so the result outlives the tree. Order and duplicates stay as
// in the lists, which NoteNames depends on.
ProfileModel ModelOfTree(const ItemList& Apps) {
  ProfileModel Profile;
  for (const ListNode* A = Apps.Head; A != nullptr; A = A->Next) {
    const AppRecord* App = static_cast<const AppRecord*>(A->Item);
    ProfileApp& Out = Profile.emplace_back(ProfileApp{RecordName(App->Name, App->NameLength), {}});
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const KeyRecord* Key = static_cast<const KeyRecord*>(K->Item);
      const char* Value = reinterpret_cast<const char*>(Key->Value);
      Out.Keys.push_back(
          {RecordName(Key->Name, Key->NameLength),
           Key->ValueLength == 0 ? std::string() : std::string(Value, Key->ValueLength)});
    }
  }
  return Profile;
}

// The reverse of ModelOfTree. Lengths are narrowed to uint16_t, which leaves room for names of up
// to 65534 bytes, as the final zero is counted, and values of up to 65535; callers must keep
// within that.
void BuildTree(const ProfileModel& Profile, ItemList* Apps) {
  for (const ProfileApp& App : Profile) {
    // std::string keeps a zero byte behind its data, which becomes the record's final zero.
    AppRecord* Record =
        AppendApp(Apps, App.Name.c_str(), static_cast<uint16_t>(App.Name.size() + 1));
    for (const ProfileKey& Key : App.Keys) {
      AppendKey(Record, Key.Name.c_str(), static_cast<uint16_t>(Key.Name.size() + 1),
                Key.Value.data(), static_cast<uint16_t>(Key.Value.size()));
    }
  }
}

// What a request can call a name: its bytes up to the first zero.
std::string_view RequestName(const std::string& Name) {
  return std::string_view(Name).substr(0, Name.find('\0'));
}

// Notes on names that requests cannot reach as the file holds them: names with zero bytes inside,
// and names that requests see more than once (only the first is reached).
template <typename Item>
void NoteNames(const std::vector<Item>& Items, const std::string& What,
               std::vector<std::string>* Notes) {
  // Counted by the name as requests see it, so "A" and "A" followed by a zero byte and "B" are
  // duplicates here.
  std::map<std::string_view, int> Seen;
  for (const Item& I : Items) {
    std::string_view Name = RequestName(I.Name);
    if (Name.size() != I.Name.size()) {
      Notes->push_back(What + " " + QuoteBytes(I.Name) + " holds a zero byte: requests see it as " +
                       QuoteBytes(Name));
    }
    // Equal to 2, not above 1: a name that appears three times is noted once.
    if (++Seen[Name] == 2) {
      Notes->push_back(What + " " + QuoteBytes(Name) +
                       " appears more than once: requests reach only the first");
    }
  }
}

void NoteProfile(const ProfileModel& Profile, std::vector<std::string>* Notes) {
  NoteNames(Profile, "application", Notes);
  for (const ProfileApp& App : Profile) {
    NoteNames(App.Keys, "in application " + QuoteBytes(App.Name) + ", key", Notes);
  }
}

void Damage(FileInspection* Inspection, uint32_t Offset, const char* Record, std::string Rule) {
  Inspection->Damaged = true;
  Inspection->FaultOffset = Offset;
  Inspection->FaultRecord = Record;
  Inspection->FaultRule = std::move(Rule);
}

using FileCloser = int (*)(FILE*);

std::unique_ptr<FILE, FileCloser> OpenForReading(const std::string& Path) {
  std::error_code Error;
  std::filesystem::file_status Status = std::filesystem::status(Path, Error);
  if (Status.type() == std::filesystem::file_type::not_found) {
    throw Failure(ExitNotFound, "no profile file " + Path);
  }
  // Refused before fopen, which could block on a named pipe and, on Linux, opens a directory
  // without complaint. When status itself failed for another reason, fopen is tried so that errno
  // tells it.
  if (!Error && Status.type() != std::filesystem::file_type::regular) {
    throw Failure(ExitIoError, Path + " is not a regular file");
  }
  FILE* File = std::fopen(Path.c_str(), "rb");
  if (File == nullptr) {
    throw Failure(errno == ENOENT ? ExitNotFound : ExitIoError,
                  "cannot read " + Path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FILE, FileCloser>(File, &std::fclose);
}

// Reads up to Count bytes at the current position into Bytes (appended).
void ReadBytes(FILE* File, const std::string& Path, size_t Count, std::vector<uint8_t>* Bytes) {
  // Grows the vector by Count, then cuts it back to what arrived. A short count alone is no error
  // but the end of the file; ferror tells the two apart.
  size_t Start = Bytes->size();
  Bytes->resize(Start + Count);
  size_t Got = std::fread(Bytes->data() + Start, 1, Count, File);
  if (std::ferror(File))
    throw Failure(ExitIoError, "cannot read " + Path + ": " + std::strerror(errno));
  Bytes->resize(Start + Got);
}

// Fills in the profile of a good file (the first FileLength bytes of Image) and the notes on it.
void NoteGoodImage(const uint8_t* Image, uint32_t FileLength, const ItemList& Apps,
                   FileInspection* Inspection) {
  Inspection->Profile = ModelOfTree(Apps);
  uint32_t Length = 0;
  // Builds the image a save would write and compares it with the file: a difference means a
  // readable file that is laid out otherwise. The lengths are compared first, so memcmp stays
  // inside both images.
  uint8_t* Rebuilt = BuildProfileImage(&Apps, &Length);
  bool SameBytes = Length == FileLength && std::memcmp(Rebuilt, Image, Length) == 0;
  FreeMemory(Rebuilt);
  if (!SameBytes && !Inspection->Profile.empty()) {
    Inspection->Notes.push_back(
        "the records are not laid out as a save writes them: a save keeps the contents but "
        "rewrites the bytes");
  }
  NoteProfile(Inspection->Profile, &Inspection->Notes);
}

}  // namespace

// A damaged file comes back as an inspection with Damaged set and an empty Profile, so that a
// caller can report it; a file that cannot be read throws. ReadProfileOffline turns the damage
// into a Failure for callers that need the contents.
FileInspection InspectProfileFile(const std::string& Path) {
  OpenForReading(Path);  // says what keeps the file from being read, in the tool's words
  FileInspection Inspection;
  std::error_code Error;
  Inspection.FileSize = std::filesystem::file_size(Path, Error);
  uint8_t* Bytes = nullptr;
  uint32_t Length = 0;
  if (int32_t Read = ReadProfileBytes(Path.c_str(), &Bytes, &Length); Read != 0) {
    throw Failure(Read == ENOENT ? ExitNotFound : ExitIoError,
                  "cannot read " + Path + ": " + std::strerror(Read));
  }
  std::unique_ptr<uint8_t, void (*)(void*)> Owned(Bytes, &FreeMemory);
  Tree Loaded;
  FileFault Fault{};
  if (JudgeProfileBytes(Bytes, Length, &Loaded.Apps, &Fault) != 0) {
    Damage(&Inspection, Fault.Offset, Fault.Record, Fault.Rule);
    Inspection.NotAProfile = Fault.NotAProfile != 0;
    return Inspection;
  }
  if (Length == 0) return Inspection;  // a file of 0 bytes is an empty profile
  ProfileFileHeader Header;
  DecodeHeader(Bytes, &Header);
  // With a file of 1000 bytes and a header length of 900, 100 are reported as unread. The layout
  // comparison below gets just the 900, so the tail does not count as a difference there.
  if (Inspection.FileSize > Header.FileLength) {
    Inspection.Notes.push_back(
        std::to_string(Inspection.FileSize - Header.FileLength) +
        " bytes behind the header's file length are not read (a save drops them)");
  }
  NoteGoodImage(Bytes, Header.FileLength, Loaded.Apps, &Inspection);
  return Inspection;
}

// Makes no check of the contents. A chunk that comes back short ends the loop: 70000 bytes arrive
// as 65536 and 4464, while exactly 65536 need a second round that reads 0.
std::vector<uint8_t> ReadWholeFile(const std::string& Path) {
  constexpr size_t Chunk = 1 << 16;
  std::unique_ptr<FILE, FileCloser> File = OpenForReading(Path);
  std::vector<uint8_t> Bytes;
  size_t Before = 0;
  do {
    Before = Bytes.size();
    ReadBytes(File.get(), Path, Chunk, &Bytes);
  } while (Bytes.size() - Before == Chunk);
  return Bytes;
}

ProfileModel ReadProfileOffline(const std::string& Path) {
  FileInspection Inspection = InspectProfileFile(Path);
  if (Inspection.Damaged) {
    throw Failure(ExitDamaged, DescribeDamage(Path, Inspection) + " (ombrix check tells more)");
  }
  return std::move(Inspection.Profile);
}

ProfileModel ProfileOfImage(const std::vector<uint8_t>& Image, const std::string& What) {
  if (Image.empty()) return ProfileModel();
  Tree Loaded;
  // Filled in beforehand for the case in which the size tests below fail and neither check runs to
  // describe the fault.
  ParseFault Fault{0, "header", "the image is shorter than a header or longer than a file holds"};
  // The order matters: the size is tested before the header is read, the header before the records
  // are parsed, and the upper limit before the size is cast to uint32_t.
  bool Good = Image.size() >= HeaderLength && Image.size() <= MaxFileLength &&
              CheckProfileHeader(Image.data(), &Fault) == 0 &&
              ParseProfileImage(Image.data(), static_cast<uint32_t>(Image.size()), &Loaded.Apps,
                                &Fault) == 0;
  if (!Good) {
    throw Failure(ExitDamaged, What + ": not a valid profile image at offset " +
                                   std::to_string(Fault.Offset) + " (" + Fault.Record +
                                   "): " + Fault.Rule);
  }
  return ModelOfTree(Loaded.Apps);
}

std::string DescribeDamage(const std::string& Path, const FileInspection& Inspection) {
  if (Inspection.NotAProfile) {
    return Path +
           ": not a profile file (it does not begin with the FFFFFFFF of a profile's header)";
  }
  return Path + ": damaged at offset " + std::to_string(Inspection.FaultOffset) + " (" +
         Inspection.FaultRecord + "): " + Inspection.FaultRule;
}

namespace {

// The temporary and the backup name of a save of Path.
std::pair<std::string, std::string> SaveNamesOf(const std::string& Path) {
  std::string Temp(SaveNameCapacity, '\0');
  std::string Backup(SaveNameCapacity, '\0');
  DeriveSaveNames(Path.c_str(), Temp.data(), Backup.data());
  return {Temp.c_str(), Backup.c_str()};
}

}  // namespace

std::string BackupNameOf(const std::string& Path) { return SaveNamesOf(Path).second; }

// Two profiles can share one backup name, and then a leftover backup does not say whose copy it
// is. The advice depends on which of the two exists: this one missing, both there, or just the
// other missing. An empty string means that there is nothing to advise or that a step needed to
// find out failed.
std::string SharedBackupAdvice(const std::string& Path) {
  char Resolved[ResolvedPathCapacity];
  std::string Other(SaveNameCapacity, '\0');
  // The steps run in this order because BackupMayBeSiblings reads Resolved, which HostResolvePath
  // fills in, and writes the other profile's name into Other.
  if (InitProfileWriter() != 0 ||
      HostResolvePath(Path.c_str(), Resolved, sizeof Resolved) != NO_ERROR ||
      BackupMayBeSiblings(Resolved, Other.data()) != 1) {
    return "";
  }
  // Other was made SaveNameCapacity long; without the cut its trailing zeros would end up in the
  // messages.
  Other.resize(std::strlen(Other.c_str()));
  auto [Temp, Backup] = SaveNamesOf(Resolved);
  std::error_code Error;
  // symlink_status does not follow links, so a link whose target is gone still counts as there.
  bool PathThere = std::filesystem::exists(std::filesystem::symlink_status(Resolved, Error));
  bool OtherThere = std::filesystem::exists(std::filesystem::symlink_status(Other, Error));
  if (!PathThere) {
    return "its backup " + Backup + " may hold its last complete copy or that of " + Other +
           ", which shares it, so the daemon does not move it back: rename it to the name whose " +
           "copy it is (ombrix check " + Backup + " shows what it holds)";
  }
  if (OtherThere) {
    return "the backup " + Backup + " may be the only complete copy of " + Other +
           ", which shares it (a save of one of the two was cut off), so saves of both fail "
           "until " +
           "it is moved to the name whose copy it is, or deleted if neither needs it";
  }
  return "the backup " + Backup + " and the temporary file " + Temp + " are what a save of " +
         Other + " leaves when it is cut off, so saves of this file fail until " + Backup +
         " is renamed to " + Other + " (if that was a profile) or deleted together with " + Temp;
}

void WriteProfileOffline(const std::string& Path, const ProfileModel& Profile) {
  Tree Apps;
  BuildTree(Profile, &Apps.Apps);
  // Measured before the writer is called, so a profile that is too large leaves the file on disk
  // as it was.
  if (uint64_t Length = MeasureProfileImage(&Apps.Apps); Length > MaxFileLength) {
    throw Failure(ExitUsage, "the profile would take " + std::to_string(Length) +
                                 " bytes, more than a profile file can hold");
  }
  char Why[512];
  if (WriteProfileAnew(Path.c_str(), &Apps.Apps, Why, sizeof Why) != 0) {
    throw Failure(ExitIoError, Why);
  }
}

// The folder of the resolved path is looked at, so for a link it is the target's; Path itself
// serves when it does not resolve. Mode 0755 gives no warning, 0777 does, and 1777 does with the
// remark on the sticky folder. Write permission for the group is not considered.
std::string SharedFolderWarning(const std::string& Path) {
  char Resolved[ResolvedPathCapacity];
  std::string Real =
      HostResolvePath(Path.c_str(), Resolved, sizeof Resolved) == 0 ? Resolved : Path;
  std::filesystem::path Folder = std::filesystem::path(Real).parent_path();
  std::error_code Error;
  std::filesystem::perms Mode = std::filesystem::status(Folder, Error).permissions();
  if (Error || (Mode & std::filesystem::perms::others_write) == std::filesystem::perms::none) {
    return "";
  }
  auto [Temp, Backup] = SaveNamesOf(Real);
  // The sticky bit does not lift the warning: it keeps users from removing or renaming each
  // other's files, but not from creating new ones.
  return "the folder " + Folder.string() + " can be written by every user" +
         ((Mode & std::filesystem::perms::sticky_bit) != std::filesystem::perms::none
              ? " (a shared sticky folder)"
              : "") +
         ": another user can create " + Temp + " or " + Backup +
         " there first and make every save fail; keep profiles in a folder of your own";
}
