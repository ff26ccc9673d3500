// Helpers for the loader and writer tests: file images from tree literals, loading a file into a
// literal, a profile entry over a file, and patching record fields in an image.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_entry.h"
#include "store/profile_tree.h"
#include "tests/files/image_util.h"
#include "tests/support/tree_fixture.h"

inline std::string Resolved(const std::string& Path) {
  char Out[ResolvedPathCapacity];
  if (HostResolvePath(Path.c_str(), Out, sizeof Out) != 0) return Path;
  return Out;
}

struct Loaded {
  int32_t Result;
  TreeSpec Tree;
};

// Loads Path (at most 255 bytes) as the daemon would: the given name and its resolved path.
inline Loaded LoadFile(const std::string& Path) {
  EXPECT_LE(Path.size(), static_cast<size_t>(MaxFileNameLength));
  uint8_t Name[1 + MaxFileNameLength];
  Name[0] = static_cast<uint8_t>(Path.size());
  memcpy(Name + 1, Path.data(), Path.size());
  ItemList List;
  int32_t Result = LoadProfileFile(Name, Resolved(Path).c_str(), &List);
  Loaded Out{Result, DumpTree(&List)};
  FreeProfileTree(&List);
  return Out;
}

// An entry for the file Path holding Spec, Dirty set, as loaded from the file now there, its
// EntryLock made and held by the calling thread (as a save requires); its tree and lock are freed
// with it.
struct EntryDeleter {
  void operator()(ProfileEntry* Entry) const {
    FreeProfileTree(&Entry->Apps);
    if (HostOwnsMutexSem(Entry->EntryLock)) DosReleaseMutexSem(Entry->EntryLock);
    DosCloseMutexSem(Entry->EntryLock);
    delete Entry;
  }
};
using EntryPtr = std::unique_ptr<ProfileEntry, EntryDeleter>;

inline EntryPtr MakeEntry(const std::string& Path, const TreeSpec& Spec) {
  EXPECT_LE(Path.size(), static_cast<size_t>(MaxFileNameLength));
  EntryPtr Entry(new ProfileEntry{});
  Entry->FileName[0] = static_cast<uint8_t>(Path.size());
  memcpy(Entry->FileName + 1, Path.data(), Path.size());
  Entry->OpenCount = 1;
  BuildTree(Spec, &Entry->Apps);
  Entry->Dirty = 1;
  Entry->DirectoryWatch = -1;  // no watch: every look goes to the file
  std::string R = Resolved(Path);
  memcpy(Entry->ResolvedPath, R.c_str(), R.size() + 1);
  // As a load leaves it: the file as it is now is the one the entry was read from, or, for a
  // missing file, the backup that the load would have moved back under its name.
  if (HostQueryFileStamp(Entry->ResolvedPath, &Entry->File.Stamp) != NO_ERROR) {
    std::string Names(2 * SaveNameCapacity, '\0');
    DeriveSaveNames(Entry->ResolvedPath, Names.data(), Names.data() + SaveNameCapacity);
    if (HostQueryFileStamp(Names.data() + SaveNameCapacity, &Entry->File.Stamp) != NO_ERROR) {
      Entry->File.Stamp = HostFileStamp{};
    }
  }
  EXPECT_EQ(DosCreateMutexSem(nullptr, &Entry->EntryLock, 0, 1), NO_ERROR);
  return Entry;
}

// Changes the working directory for the life of the object.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& Path) {
    char Buffer[4096];
    if (getcwd(Buffer, sizeof Buffer) != nullptr) Previous_ = Buffer;
    EXPECT_EQ(chdir(Path.c_str()), 0);
  }
  ~WorkingDirectory() {
    if (!Previous_.empty() && chdir(Previous_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string Previous_;
};

// Descriptors the process holds open, to see that every file opened was closed.
inline int OpenDescriptors() {
  int Count = 0;
  if (DIR* D = opendir("/proc/self/fd")) {
    while (readdir(D) != nullptr) ++Count;
    closedir(D);
  }
  return Count;
}
