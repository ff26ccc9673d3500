// The ring of served requests: its creation by the daemon, the sequence-locked slots written by
// the server threads and read by monitors, and the places monitors take (request_ring.h).
#include "host/request_ring.h"

#include <bit>
#include <cstring>

namespace {

std::atomic<RingHeader*> DaemonRing{nullptr};
// Taken by the one sweep that makes a new file for a cut ring (the status request sweeps too).
std::atomic_flag Renewing = ATOMIC_FLAG_INIT;

// Writes the header of a new ring over a file that starts as zero bytes, which is an empty ring
// with nobody attached.
void LayOutRing(RingHeader* Ring) {
  Ring->SlotCount = RingSlotCount;
  Ring->EventBytes = sizeof(RingEvent);
  Ring->DaemonPid = HostCurrentPid();
  std::atomic_ref<uint32_t>(Ring->Magic).store(RingMagic, std::memory_order_release);
}

bool LayoutFits(const RingHeader* Ring) {
  return Ring->Magic == RingMagic && Ring->SlotCount == RingSlotCount &&
         Ring->EventBytes == sizeof(RingEvent);
}

}  // namespace

bool CreateRequestRing() {
  void* Base = nullptr;
  if (HostMapRootFile(RequestRingName, sizeof(RingHeader), 1, &Base) != NO_ERROR) return false;
  auto* Ring = static_cast<RingHeader*>(Base);
  LayOutRing(Ring);
  DaemonRing.store(Ring, std::memory_order_release);
  return true;
}

bool RingWatched() {
  RingHeader* Ring = DaemonRing.load(std::memory_order_acquire);
  return Ring != nullptr && Ring->Watched.load(std::memory_order_relaxed) != 0;
}

void PublishEvent(const RingEvent& Event) {
  RingHeader* Ring = DaemonRing.load(std::memory_order_acquire);
  if (Ring == nullptr) return;
  uint64_t Number = Ring->Head.fetch_add(1, std::memory_order_relaxed);
  RingSlot& Slot = Ring->Slots[Number % RingSlotCount];
  // Each word is stored with release, so that a reader that loads it (with acquire) sees the odd
  // mark stored before it, and knows the slot is being rewritten.
  Slot.Sequence.store(2 * Number + 1, std::memory_order_relaxed);
  uint32_t Words[RingEventWords];
  memcpy(Words, &Event, sizeof Words);
  for (uint32_t i = 0; i < RingEventWords; ++i) {
    Slot.Words[i].store(Words[i], std::memory_order_release);
  }
  Slot.Sequence.store(2 * Number + 2, std::memory_order_release);
}

uint32_t SweepMonitors() {
  RingHeader* Ring = DaemonRing.load(std::memory_order_acquire);
  if (Ring == nullptr) return 0;
  // A process of the user cut the ring's file short: the daemon's mapping reads as zeros since
  // (its own, or the file's grown back), nobody is attached, so nothing more is recorded, and
  // monitors can attach to no ring. A new file
  // takes its name and its place; the server threads go on with the same address.
  bool Cut = HostRootFileCut(Ring) ||
             std::atomic_ref<uint32_t>(Ring->Magic).load(std::memory_order_acquire) != RingMagic;
  if (Cut && !Renewing.test_and_set(std::memory_order_acquire)) {
    if (HostRenewRootFile(RequestRingName, sizeof(RingHeader), Ring) == NO_ERROR) LayOutRing(Ring);
    Renewing.clear(std::memory_order_release);
  }
  for (uint32_t Place = 0; Place < RingMonitorRoom; ++Place) {
    int32_t Pid = Ring->Monitors[Place].load(std::memory_order_relaxed);
    HostProcess Monitor{};
    // A place whose pid is not written yet belongs to a monitor that is attaching.
    if (Pid == 0 || HostQueryProcess(Pid, &Monitor) == NO_ERROR) continue;
    if (Ring->Monitors[Place].compare_exchange_strong(Pid, 0, std::memory_order_relaxed)) {
      Ring->Watched.fetch_and(~(uint32_t{1} << Place), std::memory_order_relaxed);
    }
  }
  return static_cast<uint32_t>(std::popcount(Ring->Watched.load(std::memory_order_relaxed)));
}

APIRET AttachRing(RingReader* Reader) {
  void* Base = nullptr;
  APIRET Result = HostMapRootFile(RequestRingName, sizeof(RingHeader), 0, &Base);
  if (Result != NO_ERROR) return Result;
  auto* Ring = static_cast<RingHeader*>(Base);
  if (std::atomic_ref<uint32_t>(Ring->Magic).load(std::memory_order_acquire) != RingMagic ||
      !LayoutFits(Ring)) {
    HostUnmapRootFile(Base, sizeof(RingHeader));
    return ERROR_INVALID_PARAMETER;
  }
  int32_t Pid = HostCurrentPid();
  for (uint32_t Place = 0; Place < RingMonitorRoom; ++Place) {
    int32_t Free = 0;
    if (!Ring->Monitors[Place].compare_exchange_strong(Free, Pid, std::memory_order_relaxed)) {
      continue;
    }
    Ring->Watched.fetch_or(uint32_t{1} << Place, std::memory_order_relaxed);
    Reader->Ring = Ring;
    Reader->Place = Place;
    Reader->Cursor = Ring->Head.load(std::memory_order_acquire);
    Reader->Missed = 0;
    return NO_ERROR;
  }
  HostUnmapRootFile(Base, sizeof(RingHeader));
  return ERROR_PIPE_BUSY;
}

void DetachRing(RingReader* Reader) {
  RingHeader* Ring = Reader->Ring;
  if (Ring == nullptr) return;
  Ring->Watched.fetch_and(~(uint32_t{1} << Reader->Place), std::memory_order_relaxed);
  Ring->Monitors[Reader->Place].store(0, std::memory_order_relaxed);
  HostUnmapRootFile(Ring, sizeof(RingHeader));
  Reader->Ring = nullptr;
}

bool ReadEvent(RingReader* Reader, RingEvent* Event) {
  RingHeader* Ring = Reader->Ring;
  for (;;) {
    uint64_t Head = Ring->Head.load(std::memory_order_acquire);
    if (Reader->Cursor >= Head) return false;
    if (Head - Reader->Cursor > RingSlotCount) {
      Reader->Missed += Head - Reader->Cursor - RingSlotCount;
      Reader->Cursor = Head - RingSlotCount;
    }
    RingSlot& Slot = Ring->Slots[Reader->Cursor % RingSlotCount];
    uint64_t Ready = 2 * Reader->Cursor + 2;
    uint64_t Before = Slot.Sequence.load(std::memory_order_acquire);
    // Still being written: it is there at the next call.
    if (Before < Ready) return false;
    if (Before == Ready) {
      uint32_t Words[RingEventWords];
      for (uint32_t i = 0; i < RingEventWords; ++i) {
        Words[i] = Slot.Words[i].load(std::memory_order_acquire);
      }
      if (Slot.Sequence.load(std::memory_order_relaxed) == Ready) {
        memcpy(Event, Words, sizeof Words);
        ++Reader->Cursor;
        return true;
      }
    }
    // Overwritten by a later event before or while it was copied.
    ++Reader->Missed;
    ++Reader->Cursor;
  }
}
