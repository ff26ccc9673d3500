// The snapshot: the profile's image written straight into the client's block under the entry
// lock, with a pending save completed afterwards as a query completes it. A block cut short while
// the image is written fails the snapshot.
#include "ops/snapshot.h"

#include "files/profile_format.h"
#include "files/profile_writer.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "store/profile_table.h"

namespace {

struct ImageWork {
  const ItemList* Apps;
  uint8_t* Buffer;
  uint32_t Length;
};

// Writes the image: only reads of the tree and writes into the buffer, so the guard may cut it off.
void PutImage(void* Context) {
  const auto* W = static_cast<const ImageWork*>(Context);
  WriteProfileImage(W->Apps, W->Buffer, W->Length);
}

}  // namespace

int32_t SnapshotProfile(ProfileHandle Handle, uint8_t* Buffer, int32_t BufferSize, int32_t* Size,
                        const HostProcess* User) {
  *Size = 0;
  if (Buffer == nullptr || BufferSize < 0) BufferSize = 0;
  ProfileEntry* Entry = AcquireEntry(Handle, User);
  if (Entry == nullptr) return ResultFailed;
  if (EntryHeldHook != nullptr) EntryHeldHook(Entry);
  uint64_t Measured = MeasureProfileImage(&Entry->Apps);
  int32_t Result = ResultFailed;
  if (Measured <= MaxFileLength) {
    *Size = static_cast<int32_t>(Measured);
    if (Measured > static_cast<uint64_t>(BufferSize)) {
      Result = ResultTooSmall;
    } else {
      ImageWork Work = {&Entry->Apps, Buffer, static_cast<uint32_t>(Measured)};
      Result = ResultDone;
      if (Measured > 0 && !HostRunGuarded(PutImage, &Work)) {
        Result = ResultFailed;
        *Size = 0;
      }
    }
  }
  if (Entry->Dirty != 0) SaveProfile(Entry);
  ReleaseEntry(Entry);
  return Result;
}
