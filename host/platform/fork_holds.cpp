// The locks every fork takes: one pthread_atfork for the whole layer, which takes the registered
// locks in rank order before the fork and lets go of them in the reverse order after it, so that
// the lock order holds for the forking thread too and no lock is held in the child by a thread that
// is not there.
#include <pthread.h>

#include <cassert>

#include "host/platform/platform_mutex.h"

namespace {

// Every lock of the layer is a static object; a few more than there are leave room.
constexpr int HoldCapacity = 32;
ForkHold Holds[HoldCapacity];  // in rank order
int HoldCount = 0;

void BeforeFork() {
  for (int i = 0; i < HoldCount; ++i) Holds[i].Take(Holds[i].Lock);
}

void AfterFork(bool InChild) {
  for (int i = HoldCount; i-- > 0;) Holds[i].Release(Holds[i].Lock, InChild);
}

void AfterForkInParent() { AfterFork(false); }
void AfterForkInChild() { AfterFork(true); }

}  // namespace

void HoldAcrossForks(const ForkHold& Hold) {
  if (HoldCount == 0) pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  assert(HoldCount < HoldCapacity);  // a new static lock beyond the room left
  if (HoldCount == HoldCapacity) return;
  int At = HoldCount++;
  for (; At > 0 && Holds[At - 1].Rank > Hold.Rank; --At) Holds[At] = Holds[At - 1];
  Holds[At] = Hold;
}
