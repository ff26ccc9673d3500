// Fuzzes the recovery of a damaged profile file (ombrix recover): any input is a file. The walk
// must never read outside the input (it lies in a block of exactly its size), what it recovers
// must come back whole through the export text, and a file the loader takes must recover with no
// note and as many applications and keys as the loader built.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "files/profile_format.h"
#include "files/profile_loader.h"
#include "store/profile_tree.h"
#include "tools/profile_recovery.h"

namespace {

// Applications and keys the loader builds from the file, or -1 when it refuses it.
int64_t LoadedCount(const std::vector<uint8_t>& File) {
  if (File.empty()) return 0;
  if (File.size() < HeaderLength) return -1;
  ProfileFileHeader Header;
  DecodeHeader(File.data(), &Header);
  if (Header.FileLength < HeaderLength || Header.FileLength > File.size()) return -1;
  ItemList List;
  ListInit(&List, ListFreeOwned);
  int64_t Count = -1;
  if (ParseProfileImage(File.data(), Header.FileLength, &List) == 0) {
    Count = 0;
    for (const ListNode* A = List.Head; A != nullptr; A = A->Next) {
      Count++;
      const AppRecord* App = static_cast<const AppRecord*>(A->Item);
      for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) Count++;
    }
  }
  FreeProfileTree(&List);
  return Count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  std::vector<uint8_t> File(Data, Data + Size);
  Recovery Found = RecoverProfileImage(File);
  if (DecodeProfileText(EncodeProfileText(Found.Profile)) != Found.Profile) abort();
  int64_t Loaded = LoadedCount(File);
  if (Loaded >= 0) {
    int64_t Recovered = 0;
    for (const ProfileApp& App : Found.Profile)
      Recovered += 1 + static_cast<int64_t>(App.Keys.size());
    if (!Found.Notes.empty() || Recovered != Loaded) abort();
  }
  return 0;
}
