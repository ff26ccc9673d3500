// Every fact of the pipe "\PIPE\OMBX\PRF" that more than one part relies on, in one place: the
// pipe's name and instances, the version, the four fixed-length requests and their replies, the
// requests of our own beyond them (snapshot, change set, status, lookup), the query modes, the
// results, and the limits on names and values. The daemon's layers take these names from here,
// and the client library's C header (client/ombrix_client.h) restates them as macros that its
// source checks against these with static_assert; this header is the source. It includes nothing
// of ours but the generated version, so that every layer may include it.
//
// All fields are 32-bit little-endian; addresses are 32-bit addresses of gettable shared memory,
// 0 for an absent field.
//
// Every request beyond the four has the same form: a fixed length, the Code first, then 32-bit
// fields (a handle, block addresses and sizes); the reply is always the 8 bytes {Result, Size}.
// A client block too small for what the daemon would write answers ResultTooSmall with Size the
// bytes needed, and nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ombrix_version.h"

constexpr const char* ProfilePipeName = "\\PIPE\\OMBX\\PRF";
// The instances of the pipe the daemon serves at once, one per server thread.
constexpr uint32_t PipeInstanceCount = 3;
// The project's version ("MAJOR.MINOR.PATCH"), from the build.
constexpr const char ProductVersion[] = OMBRIX_VERSION;

// The results of the profile operations, sent to clients unchanged.
constexpr int32_t ResultDone = 0;     // done or found
constexpr int32_t ResultNothing = 1;  // nothing found or nothing done
constexpr int32_t ResultFailed = -1;  // bad handle, failed open, failed step

// The further results of the requests beyond the four. A change set that is refused names the
// change at fault in the reply's Size (counted from 0) and changes nothing.
constexpr int32_t ResultTooSmall = 2;  // the client block is too small; Size: the bytes needed
constexpr int32_t ResultNotSaved = 3;  // every change applied, but the save failed: it is retried
constexpr int32_t ResultBadName = 4;   // a name longer than a record holds
constexpr int32_t ResultBadValue = 5;  // a value longer than a record holds
constexpr int32_t ResultTooLarge = 6;  // the profile could grow past the largest file
// What a lookup of a file name tells besides its holders, in one word: the cause of the last
// failure on that file in the low bits (an errno value, or one of the causes below), and flags.
constexpr int32_t LookupCauseMask = 0xFFFF;
constexpr int32_t CauseNotAProfile = 4096;     // the file holds no valid profile
constexpr int32_t CauseTableFull = 4097;       // an open found every slot taken
constexpr int32_t CauseChangedOutside = 4098;  // a save found the file changed behind the daemon
constexpr int32_t LookupReadOnly = 0x10000;    // open, and may be read but not written
constexpr int32_t LookupUnsaved = 0x20000;     // open, with changes not on disk (a save failed)
constexpr int32_t LookupChangedOutside = 0x40000;  // open, and its file changed and was not read

// The modes of a query.
constexpr int32_t QuerySize = 0;  // nothing copied; a name list's size counts its closing zero byte
constexpr int32_t QueryData = 1;  // names or the value copied into Buffer

// Longest name a record can hold, its zero byte excluded, and longest value.
constexpr int32_t MaxNameChars = 65534;
constexpr int32_t MaxValueLength = 65535;
// Longest file name an open carries.
constexpr int32_t MaxFileNameLength = 255;

constexpr uint32_t RequestOpen = 0;
constexpr uint32_t RequestClose = 1;
constexpr uint32_t RequestQuery = 2;
constexpr uint32_t RequestWrite = 3;
constexpr uint32_t RequestSnapshot = 16;   // the whole profile, in the file format
constexpr uint32_t RequestChangeSet = 17;  // a list of changes, applied all or none and saved once
// What the daemon holds and has done, written into the client's block (StatusHeader below).
constexpr uint32_t RequestStatus = 18;
// Beyond the four: asks about a file name without opening it (shaped as an open; the reply is
// {Result, Size}: Result the number of running processes that hold or use the profile open under
// that name or another name of its file, 0 when none is open, -1 for a name no open could take;
// Size the lookup word (LookupCauseMask and the flags above): bits 0-15 the cause of the last
// failure on that file (an errno value, 4096 not a profile, 4097 every slot taken, 4098 changed
// behind the daemon), bit 16 read only, bit 17 unsaved changes, bit 18 changed on disk and not read
// again. For a name that is not open, the cause is that of the newest refused open of that exact
// name, the asking process's own first, and the flags are 0.
constexpr uint32_t RequestLookup = 19;

constexpr uint32_t OpenRequestLength = 260;
constexpr uint32_t CloseRequestLength = 8;
constexpr uint32_t QueryRequestLength = 28;
constexpr uint32_t WriteRequestLength = 24;
constexpr uint32_t SnapshotRequestLength = 16;
constexpr uint32_t ChangeSetRequestLength = 20;
constexpr uint32_t LookupRequestLength = 260;
constexpr uint32_t StatusRequestLength = 12;
constexpr uint32_t MaxRequestLength = OpenRequestLength;

constexpr uint32_t ShortReplyLength = 4;      // open, close, write: Result
constexpr uint32_t QueryReplyLength = 8;      // query: Result, Size
constexpr uint32_t ExtensionReplyLength = 8;  // every request beyond the four: Result, Size
constexpr uint32_t LookupReplyLength = ExtensionReplyLength;
constexpr uint32_t MaxReplyLength = QueryReplyLength;

constexpr uint32_t FileNameFieldLength = MaxFileNameLength;

// One change of a change set block: a ChangeHeader, then AppNameLength bytes of the application
// name, KeyNameLength bytes of the key name and ValueLength bytes of the value, with no zero bytes
// after the names and no padding; the next change follows at once. A set carries all three; a
// key deletion no value (ValueLength 0); an application deletion no key name and no value; the
// deletion of every application no names and no value.
constexpr uint32_t ChangeSetKey = 0;
constexpr uint32_t ChangeDeleteKey = 1;
constexpr uint32_t ChangeDeleteApp = 2;
constexpr uint32_t ChangeDeleteAll = 3;
constexpr uint32_t ChangeHeaderLength = 16;

#pragma pack(push, 1)
struct OpenRequest {
  uint32_t Code;
  uint8_t FileNameLength;
  uint8_t FileName[FileNameFieldLength];
};
struct LookupRequest {
  uint32_t Code;
  uint8_t FileNameLength;
  uint8_t FileName[FileNameFieldLength];
};
struct CloseRequest {
  uint32_t Code;
  int32_t Handle;
};
struct QueryRequest {
  uint32_t Code;
  int32_t Handle;
  int32_t Mode;
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Buffer;
  int32_t BufferSize;
};
struct WriteRequest {
  uint32_t Code;
  int32_t Handle;
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Value;
  int32_t ValueSize;
};
struct SnapshotRequest {
  uint32_t Code;
  int32_t Handle;
  uint32_t Buffer;     // the block the image is written into
  int32_t BufferSize;  // bytes of it the daemon may write
};
struct ChangeSetRequest {
  uint32_t Code;
  int32_t Handle;
  uint32_t Changes;     // the block of changes
  int32_t ChangesSize;  // bytes of changes in it, from its address on
  int32_t ChangeCount;  // changes those bytes hold, exactly
};
struct StatusRequest {
  uint32_t Code;
  uint32_t Buffer;     // the block the status is written into
  int32_t BufferSize;  // bytes of it the daemon may write
};
struct ChangeHeader {
  uint32_t Kind;  // ChangeSetKey, ChangeDeleteKey, ChangeDeleteApp or ChangeDeleteAll
  uint32_t AppNameLength;
  uint32_t KeyNameLength;
  uint32_t ValueLength;
};
struct Reply {
  int32_t Result;
  int32_t Size;  // sent in a query reply and in every reply beyond the four
};
#pragma pack(pop)

// The status block: a StatusHeader, then ProfileCount profile records one after the other, each a
// StatusProfile, HolderCount StatusHolder records, then FileNameLength bytes of the name as first
// opened, PathLength bytes of the resolved path and ReasonLength bytes of the last failed save's
// reason (no zero bytes after them), then zero bytes up to RecordLength, a multiple of 8. Every
// length counts from the record's first byte. Readers take HeaderLength and RecordLength as given,
// so that later versions may append fields; times are nanoseconds since 1970 (wall clock), 0 for
// none.
constexpr uint32_t StatusVersionLength = 16;
constexpr uint32_t StatusCommandLength = 16;

// The request kinds counted, in the order of StatusHeader::Requests.
enum StatusRequestKind : uint32_t {
  StatusCountOpen,
  StatusCountClose,
  StatusCountQuery,
  StatusCountWrite,
  StatusCountSnapshot,
  StatusCountChangeSet,
  StatusCountStatus,
  StatusCountLookup,
  StatusCountDropped,  // reads of a wrong length for their code, and codes that are no request
  StatusKindCount
};

// StatusProfile::Flags
constexpr uint32_t StatusUnsaved = 1;         // holds changes that a save could not write
constexpr uint32_t StatusReadOnly = 2;        // the file may be read but not replaced
constexpr uint32_t StatusChangedOutside = 4;  // the file changed on disk and was not read again

struct StatusHeader {
  uint32_t HeaderLength;  // bytes of this header: the first record starts there
  uint32_t ProfileCount;
  int32_t DaemonPid;
  uint32_t InstancesBusy;              // pipe instances connected to a client (this one's included)
  uint32_t InstancesIdle;              // pipe instances waiting for a client
  uint32_t ClientsWaiting;             // 1 while some client waits for an instance, else 0
  uint32_t Monitors;                   // monitors attached to the request ring now
  uint32_t Reserved;                   // 0
  int64_t StartedNs;                   // when the daemon started
  int64_t NowNs;                       // when this status was taken
  char Version[StatusVersionLength];   // ProductVersion, zero-padded
  uint64_t Requests[StatusKindCount];  // requests served, by kind
  uint64_t Saves;                      // saves that wrote their file
  uint64_t FailedSaves;                // saves that failed
  uint64_t OpensReclaimed;             // opens of ended processes taken back
  uint64_t OutsideChanges;             // files found changed behind the daemon's back
};
struct StatusProfile {
  uint32_t RecordLength;  // bytes of the whole record, holders and names included
  int32_t Handle;
  uint32_t Flags;            // StatusUnsaved, StatusReadOnly, StatusChangedOutside
  int32_t OpenCount;         // opens not closed yet, over every holder
  uint32_t HolderCount;      // StatusHolder records that follow
  int32_t ReadOnlyCause;     // errno that makes the file read only, else 0
  int32_t LastSaveError;     // the cause of the last failed save while it stands, else 0
  int32_t LastSaveStep;      // the step it failed at (1 to 18), 0 when the last save succeeded
  int64_t LastSaveFailedNs;  // when a save of it last failed, 0 when none did
  uint32_t Rereads;          // times its file was read again after a change behind our back
  uint32_t FileNameLength;
  uint32_t PathLength;
  uint32_t ReasonLength;  // 0 while the last save succeeded
};
struct StatusHolder {
  int32_t Pid;
  int32_t Opens;                      // 0 for a process that used the handle without opening it
  char Command[StatusCommandLength];  // its command name, zero-padded; empty when not known
};

static_assert(sizeof(OpenRequest) == OpenRequestLength);
static_assert(sizeof(CloseRequest) == CloseRequestLength);
static_assert(sizeof(QueryRequest) == QueryRequestLength);
static_assert(sizeof(WriteRequest) == WriteRequestLength);
static_assert(sizeof(SnapshotRequest) == SnapshotRequestLength);
static_assert(sizeof(ChangeSetRequest) == ChangeSetRequestLength);
static_assert(sizeof(ChangeHeader) == ChangeHeaderLength);
static_assert(sizeof(LookupRequest) == LookupRequestLength);
static_assert(sizeof(StatusRequest) == StatusRequestLength);
static_assert(sizeof(StatusHeader) == 168 && sizeof(StatusHeader) % 8 == 0);
static_assert(sizeof(StatusProfile) == 56 && sizeof(StatusProfile) % 8 == 0);
static_assert(sizeof(StatusHolder) == 24);
static_assert(offsetof(StatusHeader, StartedNs) == 32 && offsetof(StatusHeader, Requests) == 64 &&
              offsetof(StatusHeader, Saves) == 136);
static_assert(offsetof(StatusProfile, LastSaveFailedNs) == 32);
static_assert(sizeof(Reply) == QueryReplyLength);
static_assert(sizeof(Reply) == ExtensionReplyLength);
static_assert(SnapshotRequestLength <= MaxRequestLength &&
              ChangeSetRequestLength <= MaxRequestLength);
// The field offsets that the README's protocol section gives.
static_assert(offsetof(SnapshotRequest, Handle) == 4 && offsetof(SnapshotRequest, Buffer) == 8 &&
              offsetof(SnapshotRequest, BufferSize) == 12);
static_assert(offsetof(ChangeSetRequest, Handle) == 4 && offsetof(ChangeSetRequest, Changes) == 8 &&
              offsetof(ChangeSetRequest, ChangesSize) == 12 &&
              offsetof(ChangeSetRequest, ChangeCount) == 16);
static_assert(offsetof(ChangeHeader, AppNameLength) == 4 &&
              offsetof(ChangeHeader, KeyNameLength) == 8 &&
              offsetof(ChangeHeader, ValueLength) == 12);
static_assert(offsetof(Reply, Size) == 4);
static_assert(sizeof(ProductVersion) <= StatusVersionLength);
