// The client library's offline calls: profile files judged and written without a daemon, through
// the daemon's own loader and writer (files/profile_check.h), and the one question about the pipe
// that needs no connection (whether a daemon serves it).
#include <cstddef>
#include <cstdio>

#include "client/ombrix_client.h"
#include "files/profile_check.h"
#include "host/platform/os2.h"
#include "host/protocol.h"

// Wraps the profile judge and writer in C calls that check their pointers first and then pass the
// work on. Parsing and reading share one path: the bytes are judged by HandOverItems, and the item
// list goes to the caller, who gives it back through OmbrixFreeItems. The return value tells
// whether the call could be carried out, while *Result carries the verdict on the profile, so a
// rejected profile still returns NO_ERROR. Item arrays are cast between the two struct types
// without conversion, so size and offsets must agree.
static_assert(sizeof(OmbrixItem) == sizeof(ProfileItem) &&
              offsetof(OmbrixItem, NameLength) == offsetof(ProfileItem, NameLength) &&
              offsetof(OmbrixItem, ValueSize) == offsetof(ProfileItem, ValueSize) &&
              offsetof(OmbrixItem, Value) == offsetof(ProfileItem, Value));

namespace {

// Both texts are cut to the caller's fields if longer, and stay zero-terminated.
void CopyFault(const FileFault& From, OmbrixFault* To) {
  To->NotAProfile = From.NotAProfile;
  To->Offset = From.Offset;
  snprintf(To->Record, sizeof To->Record, "%s", From.Record);
  snprintf(To->Rule, sizeof To->Rule, "%s", From.Rule);
}

// Judges Length bytes into the caller's out parameters.
void HandOverItems(const uint8_t* Bytes, uint32_t Length, OmbrixItem** Items, uint32_t* ItemCount,
                   int32_t* Result, OmbrixFault* Fault) {
  FileFault Found{};
  ProfileItem* Judged = nullptr;
  *Result = JudgeProfileItems(Bytes, Length, &Judged, ItemCount, &Found);
  // Fault is written only for a rejected profile, so both callers clear it beforehand.
  if (*Result != 0) CopyFault(Found, Fault);
  *Items = reinterpret_cast<OmbrixItem*>(Judged);
}

}  // namespace

extern "C" {

int32_t OmbrixParseProfileImage(const void* Image, uint32_t ImageSize, OmbrixItem** Items,
                                uint32_t* ItemCount, int32_t* Result, OmbrixFault* Fault) {
  // A null Image with size 0 passes and is judged as zero bytes.
  if ((Image == nullptr && ImageSize > 0) || Items == nullptr || ItemCount == nullptr ||
      Result == nullptr || Fault == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *Fault = OmbrixFault{};
  HandOverItems(static_cast<const uint8_t*>(Image), ImageSize, Items, ItemCount, Result, Fault);
  return NO_ERROR;
}

int32_t OmbrixReadProfileFile(const char* Path, OmbrixItem** Items, uint32_t* ItemCount,
                              int32_t* Result, int32_t* Error, OmbrixFault* Fault) {
  if (Path == nullptr || Items == nullptr || ItemCount == nullptr || Result == nullptr ||
      Error == nullptr || Fault == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *Items = nullptr;
  *ItemCount = 0;
  *Error = 0;
  *Fault = OmbrixFault{};
  uint8_t* Bytes = nullptr;
  uint32_t Length = 0;
  *Error = ReadProfileBytes(Path, &Bytes, &Length);
  // *Error keeps the detailed code here; *Result is left unset, since nothing was judged.
  if (*Error != 0) return OMBRIX_ERROR_OPEN_FAILED;
  HandOverItems(Bytes, Length, Items, ItemCount, Result, Fault);
  FreeMemory(Bytes);
  return NO_ERROR;
}

void OmbrixFreeItems(OmbrixItem* Items) { FreeMemory(Items); }

int32_t OmbrixWriteProfileFile(const char* Path, const OmbrixItem* Items, uint32_t Count,
                               int32_t* Result, char* Why, uint32_t Capacity) {
  if (Path == nullptr || (Items == nullptr && Count > 0) || Result == nullptr ||
      (Why == nullptr && Capacity > 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  char Sentence[512];
  int32_t Written = WriteProfileItems(Path, reinterpret_cast<const ProfileItem*>(Items), Count,
                                      Sentence, sizeof Sentence);
  // Bad arguments are the call's own error, so *Result and Why stay untouched. Of the writer's
  // other codes, 0 and ResultTooLarge pass through and the rest become OMBRIX_RESULT_FAILED.
  if (Written == ERROR_INVALID_PARAMETER) return ERROR_INVALID_PARAMETER;
  *Result = Written == 0 || Written == ResultTooLarge ? Written : OMBRIX_RESULT_FAILED;
  // Why may be null when Capacity is 0. A Capacity of 16 keeps at most 15 characters and the
  // terminator.
  if (Capacity > 0) snprintf(Why, Capacity, "%s", Written == 0 ? "" : Sentence);
  return NO_ERROR;
}

int32_t OmbrixQueryBackupName(const char* Path, char* Backup, uint32_t Capacity) {
  if (Path == nullptr || Backup == nullptr) return ERROR_INVALID_PARAMETER;
  return QueryBackupName(Path, Backup, Capacity);
}

// *Served is also 0 when the query fails, so only the return code separates an unserved pipe from
// an unanswered question.
int32_t OmbrixQueryPipeServed(int32_t* Served) {
  if (Served == nullptr) return ERROR_INVALID_PARAMETER;
  bool Held = false;
  APIRET Result = HostQueryPipeServer(ProfilePipeName, &Held);
  *Served = Result == NO_ERROR && Held ? 1 : 0;
  return static_cast<int32_t>(Result);
}

}  // extern "C"
