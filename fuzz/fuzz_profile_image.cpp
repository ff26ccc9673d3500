// Fuzzes the parse of a profile file image. The input is taken as a file: the image handed to the
// parser is its first FileLength bytes when the header asks for no more than the input holds (as
// the loader reads it), else the whole input. The image lies in a block of exactly its size, so any
// read beyond it is caught. A tree that parses must save to an image that parses to the same tree
// again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "files/profile_format.h"
#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_tree.h"

namespace {

uint8_t* Rebuild(const uint8_t* Image, uint32_t Length, uint32_t* OutLength) {
  ItemList List;
  ListInit(&List, ListFreeOwned);
  if (ParseProfileImage(Image, Length, &List) != 0) abort();  // a saved image must load
  uint8_t* Out = BuildProfileImage(&List, OutLength);
  FreeProfileTree(&List);
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > MaxFileLength) return 0;
  uint32_t Length = static_cast<uint32_t>(Size);
  if (Size >= HeaderLength) {
    ProfileFileHeader Header;
    DecodeHeader(Data, &Header);
    if (Header.FileLength >= HeaderLength && Header.FileLength <= Size) Length = Header.FileLength;
  }
  uint8_t* Image = static_cast<uint8_t*>(malloc(Length == 0 ? 1 : Length));
  if (Length > 0) memcpy(Image, Data, Length);
  ItemList List;
  ListInit(&List, ListFreeOwned);
  ParseFault Fault{};
  int32_t Result = ParseProfileImage(Image, Length, &List, &Fault);
  if (Result != 0 && (Fault.Record == nullptr || Fault.Rule == nullptr)) abort();
  if (Result == 0 && MeasureProfileImage(&List) <= MaxFileLength) {
    uint32_t First = 0;
    uint8_t* Saved = BuildProfileImage(&List, &First);
    if (Saved != nullptr) {
      uint32_t Second = 0;
      uint8_t* Again = Rebuild(Saved, First, &Second);
      if (Second != First || memcmp(Saved, Again, First) != 0) abort();
      FreeMemory(Again);
    }
    FreeMemory(Saved);
  }
  FreeProfileTree(&List);
  free(Image);
  return 0;
}
