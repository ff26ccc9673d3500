// The arena cut of the decoder's fuzz target: the file truncated at an armed address when its
// moment comes, and grown back to its full size after the request; and the table's lock taken by
// a holder thread at its moment, and let go after the request.
#include "fuzz/arena_cut.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/platform/shared_memory.h"

namespace {

int ArenaFd = -1;
off_t CutOffset = -1;  // -1: no cut armed
uint32_t CutMoment = 0;
bool Cut = false;

// The holder: a thread that takes the table's robust lock when Wanted and lets it go when not,
// and sleeps on the condition in between (holding it or not). Never destroyed: the thread still
// sleeps on it when the process exits.
struct Holder {
  std::mutex Lock;
  std::condition_variable Turn;
  bool Wanted = false;   // under Lock
  bool Holding = false;  // under Lock
};
Holder* const TheHolder = new Holder;
int64_t HoldMoment = -1;
bool HoldTaken = false;  // SetHold(true) came in this request

void HolderLoop() {
  auto* Header = reinterpret_cast<ArenaHeader*>(ArenaBase);
  Holder& H = *TheHolder;
  std::unique_lock<std::mutex> Held(H.Lock);
  for (;;) {
    H.Turn.wait(Held, [&] { return H.Wanted != H.Holding; });
    if (H.Wanted) {
      int Locked = pthread_mutex_lock(&Header->Lock);
      if (Locked == EOWNERDEAD) Locked = pthread_mutex_consistent(&Header->Lock);
      if (Locked != 0) abort();
    } else if (pthread_mutex_unlock(&Header->Lock) != 0) {
      abort();
    }
    H.Holding = H.Wanted;
    H.Turn.notify_all();
  }
}

void SetHold(bool Hold) {
  static std::once_flag Started;
  std::call_once(Started, [] { std::thread(HolderLoop).detach(); });
  Holder& H = *TheHolder;
  std::unique_lock<std::mutex> Held(H.Lock);
  H.Wanted = Hold;
  H.Turn.notify_all();
  H.Turn.wait(Held, [&] { return H.Holding == H.Wanted; });
}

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

void ArmHold(uint32_t Moment) { HoldMoment = Moment; }

void CutArenaIfDue(uint32_t Moment) {
  if (HoldMoment == static_cast<int64_t>(Moment)) {
    HoldMoment = -1;
    SetHold(true);
    HoldTaken = true;
  }
  if (CutOffset < 0 || Cut || Moment != CutMoment) return;
  if (ftruncate(ArenaFd, CutOffset) != 0) abort();
  Cut = true;
}

void EndCut() {
  HoldMoment = -1;
  if (HoldTaken) SetHold(false);
  HoldTaken = false;
  if (Cut && ftruncate(ArenaFd, ArenaBytes) != 0) abort();
  CutOffset = -1;
  Cut = false;
}
