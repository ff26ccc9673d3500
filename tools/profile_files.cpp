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

#include "files/profile_format.h"
#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_entry.h"
#include "store/profile_tree.h"
#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

// A tree of the store's records, freed with the object.
class Tree {
 public:
  Tree() { ListInit(&Apps, ListFreeOwned); }
  ~Tree() { FreeProfileTree(&Apps); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ItemList Apps;
};

std::string RecordName(const char* Name, uint16_t NameLength) {
  return std::string(Name, NameLength - 1);  // the record's final zero byte is not part of it
}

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
  std::map<std::string_view, int> Seen;
  for (const Item& I : Items) {
    std::string_view Name = RequestName(I.Name);
    if (Name.size() != I.Name.size()) {
      Notes->push_back(What + " " + QuoteBytes(I.Name) + " holds a zero byte: requests see it as " +
                       QuoteBytes(Name));
    }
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

// Whether the first bytes of a file (Start, up to a header's worth) are those of a profile, its
// damage aside: a signature of FFFFFFFF, or else a first application offset of 20. A file with
// neither is another kind of file; one with either is a damaged profile, which recover may read.
bool BeginsAsAProfile(const std::vector<uint8_t>& Start) {
  const uint8_t Signature[] = {0xFF, 0xFF, 0xFF, 0xFF}, FirstApp[] = {20, 0, 0, 0};
  size_t SignatureBytes = std::min<size_t>(Start.size(), 4);
  if (std::equal(Start.begin(), Start.begin() + SignatureBytes, Signature)) return true;
  return Start.size() >= 8 && std::equal(Start.begin() + 4, Start.begin() + 8, FirstApp);
}

using FileCloser = int (*)(FILE*);

std::unique_ptr<FILE, FileCloser> OpenForReading(const std::string& Path) {
  std::error_code Error;
  std::filesystem::file_status Status = std::filesystem::status(Path, Error);
  if (Status.type() == std::filesystem::file_type::not_found) {
    throw Failure(ExitNotFound, "no profile file " + Path);
  }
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
  size_t Start = Bytes->size();
  Bytes->resize(Start + Count);
  size_t Got = std::fread(Bytes->data() + Start, 1, Count, File);
  if (std::ferror(File))
    throw Failure(ExitIoError, "cannot read " + Path + ": " + std::strerror(errno));
  Bytes->resize(Start + Got);
}

// Judges the Image (the first FileLength bytes of the file) with the loader's walk and fills in the
// profile and the notes on a good one.
void InspectImage(const std::vector<uint8_t>& Image, FileInspection* Inspection) {
  Tree Loaded;
  ParseFault Fault{};
  uint32_t FileLength = static_cast<uint32_t>(Image.size());
  if (ParseProfileImage(Image.data(), FileLength, &Loaded.Apps, &Fault) != 0) {
    Damage(Inspection, Fault.Offset, Fault.Record, Fault.Rule);
    return;
  }
  Inspection->Profile = ModelOfTree(Loaded.Apps);
  uint32_t Length = 0;
  uint8_t* Rebuilt = BuildProfileImage(&Loaded.Apps, &Length);
  bool SameBytes = Length == FileLength && std::memcmp(Rebuilt, Image.data(), Length) == 0;
  FreeMemory(Rebuilt);
  if (!SameBytes && !Inspection->Profile.empty()) {
    Inspection->Notes.push_back(
        "the records are not laid out as a save writes them: a save keeps the contents but "
        "rewrites the bytes");
  }
  NoteProfile(Inspection->Profile, &Inspection->Notes);
}

}  // namespace

FileInspection InspectProfileFile(const std::string& Path) {
  std::unique_ptr<FILE, FileCloser> File = OpenForReading(Path);
  FileInspection Inspection;
  std::error_code Error;
  Inspection.FileSize = std::filesystem::file_size(Path, Error);
  std::vector<uint8_t> Image;
  ReadBytes(File.get(), Path, HeaderLength, &Image);
  if (Image.empty()) return Inspection;  // a file of 0 bytes is an empty profile
  if (!BeginsAsAProfile(Image)) {
    Damage(&Inspection, 0, "header", "the signature is not FFFFFFFF");
    Inspection.NotAProfile = true;
    return Inspection;
  }
  if (Image.size() < HeaderLength) {
    Damage(
        &Inspection, 0, "header",
        "the file holds " + std::to_string(Image.size()) + " bytes, fewer than a 20-byte header");
    return Inspection;
  }
  ParseFault Fault{};
  if (CheckProfileHeader(Image.data(), &Fault) != 0) {
    Damage(&Inspection, Fault.Offset, Fault.Record, Fault.Rule);
    return Inspection;
  }
  ProfileFileHeader Header;
  DecodeHeader(Image.data(), &Header);
  ReadBytes(File.get(), Path, Header.FileLength - HeaderLength, &Image);
  if (Image.size() < Header.FileLength) {
    Damage(&Inspection, 8, "header",
           "the header gives a file length of " + std::to_string(Header.FileLength) +
               " bytes but the file holds only " + std::to_string(Image.size()));
    return Inspection;
  }
  if (Inspection.FileSize > Header.FileLength) {
    Inspection.Notes.push_back(
        std::to_string(Inspection.FileSize - Header.FileLength) +
        " bytes behind the header's file length are not read (a save drops them)");
  }
  InspectImage(Image, &Inspection);
  return Inspection;
}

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
  ParseFault Fault{0, "header", "the image is shorter than a header or longer than a file holds"};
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

std::string SharedBackupAdvice(const std::string& Path) {
  char Resolved[ResolvedPathCapacity];
  std::string Other(SaveNameCapacity, '\0');
  if (InitProfileWriter() != 0 ||
      HostResolvePath(Path.c_str(), Resolved, sizeof Resolved) != NO_ERROR ||
      BackupMayBeSiblings(Resolved, Other.data()) != 1) {
    return "";
  }
  Other.resize(std::strlen(Other.c_str()));
  auto [Temp, Backup] = SaveNamesOf(Resolved);
  std::error_code Error;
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
  if (InitProfileWriter() != 0) throw Failure(ExitIoError, "cannot set up the profile writer");
  Tree Apps;
  BuildTree(Profile, &Apps.Apps);
  uint64_t Length = MeasureProfileImage(&Apps.Apps);
  if (Length > MaxFileLength) {
    throw Failure(ExitUsage, "the profile would take " + std::to_string(Length) +
                                 " bytes, more than a profile file can hold");
  }
  // The writer replaces an existing file, or the old copy in its backup; a new one starts as the
  // empty file the daemon would make.
  bool Created = false;
  std::error_code Error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(Path, Error)) &&
      !std::filesystem::exists(std::filesystem::symlink_status(BackupNameOf(Path), Error))) {
    FILE* File = std::fopen(Path.c_str(), "wbx");
    if (File == nullptr) {
      throw Failure(ExitIoError, "cannot create " + Path + ": " + std::strerror(errno));
    }
    std::fclose(File);
    Created = true;
  }
  char Resolved[ResolvedPathCapacity];
  if (HostResolvePath(Path.c_str(), Resolved, sizeof Resolved) != NO_ERROR ||
      WriteProfileFile(Resolved, &Apps.Apps) != 0) {
    if (Created) std::remove(Path.c_str());
    throw Failure(ExitIoError, "cannot write " + Path +
                                   (Created ? std::string() : "; it still holds a whole profile"));
  }
}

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
  return "the folder " + Folder.string() + " can be written by every user" +
         ((Mode & std::filesystem::perms::sticky_bit) != std::filesystem::perms::none
              ? " (a shared sticky folder)"
              : "") +
         ": another user can create " + Temp + " or " + Backup +
         " there first and make every save fail; keep profiles in a folder of your own";
}
