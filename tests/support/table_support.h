// For tests and fuzz targets that run the profile table in their own process: the process that
// opens and closes (this one), and the emptying of the table between cases.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "host/platform/os2.h"
#include "store/profile_table.h"

// This process, as the table counts its opens.
inline HostProcess ThisProcess() {
  HostProcess Process{};
  HostQueryProcess(static_cast<int32_t>(getpid()), &Process);
  return Process;
}

// Closes every open of slot Index, whoever holds it; an entry kept with no open (its last close
// could not save) is opened once more and closed. Returns the last close's result: 0 when the slot
// is empty now, 1 when a save still fails.
inline int32_t CloseSlot(int32_t Index) {
  int32_t Result = 0;
  while (Table.Slots[Index] != nullptr && Result != 1) {
    const ProfileEntry* Entry = Table.Slots[Index];
    // A process that only used the handle holds no open to close.
    const OpenerRecord* Opener = nullptr;
    for (int32_t r = 0; r < Entry->OpenerCount && Opener == nullptr; ++r) {
      if (Entry->Openers[r].Opens > 0) Opener = &Entry->Openers[r];
    }
    if (Opener != nullptr) {
      Result = CloseProfile(Index, Opener->Process);
    } else {
      uint8_t Name[1 + MaxFileNameLength];
      memcpy(Name, Entry->FileName, 1 + Entry->FileName[0]);
      if (OpenProfile(Name, ThisProcess()) != Index) return 1;
      Result = CloseProfile(Index, ThisProcess());
    }
  }
  return Result;
}
