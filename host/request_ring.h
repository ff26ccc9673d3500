// The ring of served requests: a file mapped from the namespace root in which the daemon, while
// some monitor is attached, records each request it answered (who asked, what, the result, how
// long it took), and from which monitors read without asking the daemon anything. Nobody waits
// for anybody: the daemon overwrites the oldest events, and a monitor that fell behind counts the
// ones it lost. While no monitor is attached the daemon's whole cost is one relaxed load per
// request.
//
// Each slot is a sequence lock: the writer makes its word odd (2n + 1) for event n, writes the
// event and makes it even (2n + 2); a reader copies the event between two loads of the word and
// keeps it only when both read 2n + 2.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/platform/os2.h"
#include "host/protocol.h"

// The ring's file, directly under the namespace root; made anew by each daemon when it serves.
constexpr const char* RequestRingName = "ombrix-requests";
constexpr uint32_t RingMagic = 0x4F4D5231;  // "OMR1"
constexpr uint32_t RingSlotCount = 4096;
constexpr uint32_t RingMonitorRoom = 16;  // monitors attached at once

// How much of a name or value an event keeps; longer ones are cut, their full length kept.
constexpr uint32_t RingNameRoom = 128;
constexpr uint32_t RingValueRoom = 64;
constexpr int32_t RingAbsent = -1;      // a name field the request left out
constexpr int32_t RingTooLong = -2;     // a name longer than any record holds (it matched nothing)
constexpr uint32_t RingValueGiven = 1;  // a write named a value (else it deletes)

// One served request.
struct alignas(8) RingEvent {
  int64_t TimeNs;      // when the daemon read it (wall clock)
  int64_t DurationNs;  // from the read to the reply
  int32_t Pid;
  uint32_t Code;            // the request's code
  int32_t Handle;           // the handle named, or the one an open answered; -1 for none
  int32_t Result;           // the reply's Result
  int32_t Size;             // the reply's Size (query and requests beyond the four), else 0
  int32_t Asked;            // a query's buffer size, a write's value size, a change set's count
  int32_t AppLength;        // bytes of the application name, RingAbsent or RingTooLong
  int32_t KeyLength;        // bytes of the key name, RingAbsent or RingTooLong
  uint32_t FileNameLength;  // open and lookup: the name asked for
  uint32_t ValueKept;       // bytes of the value in Value
  uint32_t Flags;           // RingValueGiven
  uint32_t Reserved;        // 0
  char Command[StatusCommandLength];
  uint8_t FileName[FileNameFieldLength + 1];
  char App[RingNameRoom];
  char Key[RingNameRoom];
  uint8_t Value[RingValueRoom];
};
constexpr uint32_t RingEventWords = sizeof(RingEvent) / sizeof(uint32_t);
static_assert(sizeof(RingEvent) % sizeof(uint32_t) == 0);

struct RingSlot {
  std::atomic<uint64_t> Sequence;
  std::atomic<uint32_t> Words[RingEventWords];
};

struct RingHeader {
  uint32_t Magic;
  uint32_t SlotCount;
  uint32_t EventBytes;
  int32_t DaemonPid;
  std::atomic<uint32_t> Watched;                   // bit i: monitor i is attached
  std::atomic<int32_t> Monitors[RingMonitorRoom];  // their pids, 0 for a free place
  alignas(64) std::atomic<uint64_t> Head;          // the number of the next event
  alignas(64) RingSlot Slots[RingSlotCount];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The daemon's side. Makes the ring anew under the root; false when it cannot (then nothing is
// recorded, and a monitor finds no ring). Called once, by the process that holds the pipe, so
// that a second daemon that waits for the pipe never replaces the ring of the one serving.
bool CreateRequestRing();
// Whether some monitor is attached: the one load the request path pays.
bool RingWatched();
// Records Event as the next one.
void PublishEvent(const RingEvent& Event);
// Frees the places of monitors that ended without detaching; returns the monitors left. A ring
// whose file another process cut short (recording nothing since) is made anew in its place.
uint32_t SweepMonitors();

// A monitor's side: its mapping of the ring, its place in it and where it reads.
struct RingReader {
  RingHeader* Ring = nullptr;
  uint32_t Place = 0;
  uint64_t Cursor = 0;  // the number of the next event to read
  uint64_t Missed = 0;  // events overwritten before they were read
};
// Maps the ring and takes a place in it, reading from the next event on. 0; ERROR_FILE_NOT_FOUND
// when no daemon made one; ERROR_INVALID_PARAMETER for a file of another layout; ERROR_PIPE_BUSY
// when every place is taken.
APIRET AttachRing(RingReader* Reader);
// Gives the place back and unmaps the ring.
void DetachRing(RingReader* Reader);
// Copies the next event into *Event and returns true; false when none is there yet. Events
// overwritten meanwhile are added to Reader->Missed and skipped.
bool ReadEvent(RingReader* Reader, RingEvent* Event);
