// The arena cut of the decoder's fuzz target: the file truncated at an armed address when its
// moment comes, and grown back to its full size after the request.
#include "fuzz/arena_cut.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/platform/shared_memory.h"

namespace {

int ArenaFd = -1;
off_t CutOffset = -1;  // -1: no cut armed
uint32_t CutMoment = 0;
bool Cut = false;

}  // namespace

void OpenArenaToCut(const char* Root) {
  ArenaFd = open((std::string(Root) + "/arena").c_str(), O_RDWR | O_CLOEXEC);
  if (ArenaFd < 0) abort();
}

void ArmCut(uint32_t At, uint32_t Moment) {
  CutOffset = static_cast<off_t>(At - ArenaBase);
  CutMoment = Moment;
  Cut = false;
}

void CutArenaIfDue(uint32_t Moment) {
  if (CutOffset < 0 || Cut || Moment != CutMoment) return;
  if (ftruncate(ArenaFd, CutOffset) != 0) abort();
  Cut = true;
}

void EndCut() {
  if (Cut && ftruncate(ArenaFd, ArenaBytes) != 0) abort();
  CutOffset = -1;
  Cut = false;
}
