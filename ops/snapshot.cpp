// The snapshot: the profile's image written straight into the client's block under the entry
// lock, with a pending save completed afterwards as a query completes it.
#include "ops/snapshot.h"

#include "files/profile_format.h"
#include "files/profile_writer.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "store/profile_table.h"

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
      if (Measured > 0) WriteProfileImage(&Entry->Apps, Buffer, static_cast<uint32_t>(Measured));
      Result = ResultDone;
    }
  }
  if (Entry->Dirty != 0) SaveProfile(Entry);
  ReleaseEntry(Entry);
  return Result;
}
