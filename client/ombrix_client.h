/* The client library of the Ombrix profile daemon: a plain C interface for C, C++ and any language
   with a foreign-function interface. Names, values and buffers travel through gettable shared
   memory that the library manages; requests and replies through the daemon's pipe.

   Every function returns an int32_t status: 0 when the exchange with the daemon completed (the
   daemon's own answer is then in the out parameters), otherwise an error number of the OS/2
   services layer (the OMBRIX_ERROR_ values below). A connection is used by one thread at a time;
   several connections may be open in one process.

   A connection holds one of the daemon's few pipe instances only while it talks: a call takes an
   instance when the connection has none, and the connection gives it back once it has been idle
   for a tenth of a millisecond (a burst of calls reuses one instance), or at once when another
   client waits for one; should the program stop (SIGSTOP) or starve while it holds one, the daemon
   takes it back once someone waits, and the next call takes a new one. A program keeps its
   connection and its profile handles for as long as it likes and notices nothing of this; handles
   belong to the daemon, not to the instance.

   A connection lives as long as the daemon that served it, since handles mean something only to
   the daemon process that gave them. While that daemon serves, a call returns 231 only when none of
   its instances could be had within the connection's time-out, and 109 only when the daemon broke
   off that call's exchange in the middle. When no daemon serves the pipe at all, a call returns 233
   at once, without waiting, and changes nothing (it may be tried again); this is so before the
   first daemon starts and after the one that served the connection has ended. Once a new daemon
   serves, every call on a connection of the old one returns 109, for good: it never reaches the new
   daemon, which hands the same handle numbers out for other profiles. To start over, disconnect,
   connect anew and open the profiles again.

   The shared memory is one arena for every program of the user, with one table under one lock.
   Another program may keep that lock (stopped with Ctrl-Z, or hung, in the middle of an
   allocation): a call that must allocate or free a block returns 8 (OMBRIX_ERROR_NOT_ENOUGH_MEMORY)
   with nothing sent, at once when the holder is stopped, else after waiting at most 2 seconds, and
   at once again while that same program keeps the lock without running. Calls that fit the
   connection's block allocate nothing and are answered by the daemon, which fails a request that
   names blocks (*Result -1) while the lock stays held; requests that name no block are served as
   ever.

   A child forked after connecting never uses its parent's instance or shared block: its calls on an
   inherited connection take an instance of its own, and it may connect anew.

   The pipe is a byte stream, and the daemon takes each read as one request. The library writes
   every request in one write of exactly its length and reads its reply before the next, so it
   never splits or joins requests; a client that speaks the protocol itself (or uses
   OmbrixTransact) must do the same: a request split over two writes may arrive as two reads, each
   judged alone (a piece of no valid length gets no reply; one that happens to have a valid length
   is served as what it seems to be), and two requests joined in one write may arrive as one read
   of no valid length, which gets no reply.

   Opens are counted for each client process, whatever connection carried them: only a process
   that holds an open on a handle can close it. */
#ifndef OMBRIX_CLIENT_H
#define OMBRIX_CLIENT_H

#include <stdint.h>

#include "ombrix_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OMBRIX_API __attribute__((visibility("default")))
#else
#define OMBRIX_API
#endif

/* Statuses other than 0. */
#define OMBRIX_ERROR_ACCESS_DENIED 5      /* the namespace root or the pipe may not be used */
#define OMBRIX_ERROR_NOT_ENOUGH_MEMORY 8  /* no shared memory, or its lock kept by another */
#define OMBRIX_ERROR_INVALID_PARAMETER 87 /* an argument the library cannot send */
#define OMBRIX_ERROR_BROKEN_PIPE 109      /* the connection broke */
#define OMBRIX_ERROR_OPEN_FAILED 110      /* a profile file could not be read (offline calls) */
#define OMBRIX_ERROR_FILENAME_EXCED_RANGE 206 /* the namespace root is too long for the pipe */
#define OMBRIX_ERROR_PIPE_BUSY 231        /* a daemon serves, but no instance was free in time */
#define OMBRIX_ERROR_NO_DAEMON 233        /* no daemon serves the pipe under this namespace root */
#define OMBRIX_ERROR_TIMEOUT 640          /* no reply came in time */

/* Query modes: OMBRIX_QUERY_SIZE copies nothing (a name list's size counts its closing zero
   byte); OMBRIX_QUERY_DATA copies the names or the value into Buffer. */
#define OMBRIX_QUERY_SIZE 0
#define OMBRIX_QUERY_DATA 1

/* The daemon's answers in *Result (an open answers a handle or OMBRIX_RESULT_FAILED). */
#define OMBRIX_RESULT_DONE 0      /* done or found */
#define OMBRIX_RESULT_NOTHING 1   /* nothing found or nothing done */
#define OMBRIX_RESULT_FAILED (-1) /* bad handle, failed open, failed step */

/* The longest name a profile holds (its zero byte excluded) and the longest value; the longest
   file name an open carries (after the library made it absolute). */
#define OMBRIX_MAX_NAME_LENGTH 65534
#define OMBRIX_MAX_VALUE_SIZE 65535
#define OMBRIX_MAX_FILE_NAME_LENGTH 255

/* The daemon's pipe, and how many instances of it serve clients at once. */
#define OMBRIX_PIPE_NAME "\\PIPE\\OMBX\\PRF"
#define OMBRIX_PIPE_INSTANCES 3

typedef struct OmbrixConnection OmbrixConnection;

/* Opens the daemon's pipe and waits until an instance has taken the connection, up to TimeoutMs
   (a negative value: the pipe's default, 5000 ms; 0: one attempt, in which a free instance has
   100 ms to take it); 231 when no instance took it in time. With no daemon at all (no socket, or
   one nobody listens on, and nobody holds the pipe's lock file) 233 comes at once: the wait is
   only for a daemon whose instances are all busy. The same time-out and the same two answers hold
   for every later call that has to take an instance. */
OMBRIX_API int32_t OmbrixConnect(int32_t TimeoutMs, OmbrixConnection **Connection);
/* Closes the connection and frees its shared blocks. Null does nothing. */
OMBRIX_API void OmbrixDisconnect(OmbrixConnection *Connection);
/* For a program that keeps more than one connection busy, such as one reading a whole profile over
   several: when another client waits for an instance of the daemon's pipe (the daemon has three),
   gives this connection's instance back between two calls, so that the other is served. The
   connection stays usable, with its open profiles; its next call takes an instance again, as
   after an idle pause, waiting for one as long as OmbrixConnect's time-out allows. Returns 1 when
   it gave the instance back, 0 when nobody waits or the connection holds none. */
OMBRIX_API int32_t OmbrixYieldToWaiting(OmbrixConnection *Connection);

/* Opens the profile FileName (zero-terminated). An absolute name is sent as given; a relative one
   is made absolute first, against the calling process's working directory (not the daemon's), so
   "my.ini" means the file in the caller's current directory. The name sent is 1 to 255 bytes: an
   empty name, or one whose absolute form is longer than 255 bytes, is refused with 87, never cut.
   *Handle is the daemon's answer: the profile's handle, or -1. Names that lead to the same file
   ("a/../p.ini" and "p.ini") reach the same open profile. */
OMBRIX_API int32_t OmbrixOpenProfile(OmbrixConnection *Connection, const char *FileName,
                                     int32_t *Handle);
/* In a process forked from one that held profiles through Connection, the first call opens them
   again by name for the child (the daemon counts opens per process), and the handles the parent
   had keep naming the same files in the child. */
/* *Result: 0 when one of this process's opens was closed; -1 for a handle that names no open
   profile or one on which this process holds no open (nothing changes); 1 when this was the last
   open but unsaved changes could not be written (the profile stays open with no open counted, and
   the next open and its close try again). */
OMBRIX_API int32_t OmbrixCloseProfile(OmbrixConnection *Connection, int32_t Handle,
                                      int32_t *Result);
/* Lists the applications (AppName null), the keys of AppName (KeyName null), or reads the value
   of KeyName in AppName. Null names and a null Buffer are sent as absent fields. The daemon's
   output is copied back into Buffer: in OMBRIX_QUERY_DATA mode the *Size bytes it produced, and
   for a listing in any mode the closing zero byte it stores after the list while there is room
   for it; no other byte of Buffer changes. BufferSize goes to the daemon as given.
   *Result: 0 found; 1 when the application or key does not exist (an application without keys
   lists as one that does not exist); -1 for a bad handle. A value longer than BufferSize also
   answers 0, with its first BufferSize bytes copied and *Size BufferSize: nothing says it was cut,
   so measure first (OMBRIX_QUERY_SIZE) or give OMBRIX_MAX_VALUE_SIZE bytes. A Mode other than
   OMBRIX_QUERY_DATA copies nothing: a value's *Size is then its full length, and a list's counts
   its closing zero byte only in OMBRIX_QUERY_SIZE mode. */
OMBRIX_API int32_t OmbrixQueryProfile(OmbrixConnection *Connection, int32_t Handle, int32_t Mode,
                                      const char *AppName, const char *KeyName, void *Buffer,
                                      int32_t BufferSize, int32_t *Result, int32_t *Size);
/* Sets the value of KeyName in AppName to ValueSize bytes at Value (creating both as needed);
   a null Value deletes the key, a null KeyName the whole application. ValueSize goes to the
   daemon as given. *Result: 0 when done and saved, also for deleting an application that does
   not exist, and when the save failed (the daemon keeps the change and saves it at the profile's
   next request or close); 1 when nothing was done: a key to delete that does not exist, a
   ValueSize above OMBRIX_MAX_VALUE_SIZE or below 0, a name longer than OMBRIX_MAX_NAME_LENGTH, a
   null AppName; -1 for a bad handle or a read-only profile. */
OMBRIX_API int32_t OmbrixWriteProfile(OmbrixConnection *Connection, int32_t Handle,
                                      const char *AppName, const char *KeyName, const void *Value,
                                      int32_t ValueSize, int32_t *Result);

/* Whole profiles in one request (requests 16 and 17 beyond the four; docs/protocol.md gives
   their exact form).

   The further answers in *Result: */
#define OMBRIX_RESULT_TOO_SMALL 2 /* the block was too small; Size: the bytes needed */
#define OMBRIX_RESULT_NOT_SAVED 3 /* every change applied, but not yet saved: retried later */
#define OMBRIX_RESULT_BAD_NAME 4  /* a name longer than OMBRIX_MAX_NAME_LENGTH */
#define OMBRIX_RESULT_BAD_VALUE 5 /* a value longer than OMBRIX_MAX_VALUE_SIZE */
#define OMBRIX_RESULT_TOO_LARGE 6 /* the sets could make the file 2 GiB or more */

/* Takes a snapshot of the whole profile: what the daemon holds at one moment, under the profile's
   lock, in the binary profile format (the very bytes a save of it writes: applications and keys in
   their order, duplicate names and applications without keys as held; 0 bytes for an empty
   profile). On *Result 0, *Image is a block of *ImageSize bytes from malloc (null for 0 bytes),
   which the caller frees with OmbrixFreeSnapshot; otherwise *Image is null and *Result is the
   daemon's answer (-1: a bad handle). The library sizes the block itself: when the daemon answers
   that it is too small, it asks again with one as large as the daemon needs. 8 when the shared
   memory cannot hold the image (the arena holds 512 MiB for every program at once). */
OMBRIX_API int32_t OmbrixSnapshotProfile(OmbrixConnection *Connection, int32_t Handle, void **Image,
                                         uint32_t *ImageSize, int32_t *Result);
/* Frees an image from OmbrixSnapshotProfile. Null does nothing. */
OMBRIX_API void OmbrixFreeSnapshot(void *Image);

/* One change of a change set. */
#define OMBRIX_CHANGE_SET_KEY 0    /* set KeyName in AppName to ValueSize bytes at Value */
#define OMBRIX_CHANGE_DELETE_KEY 1 /* delete KeyName in AppName (Value and ValueSize unused) */
#define OMBRIX_CHANGE_DELETE_APP 2 /* delete AppName with all its keys (KeyName, Value unused) */
#define OMBRIX_CHANGE_DELETE_ALL 3 /* delete every application (no field used) */
typedef struct OmbrixChange {
  int32_t Kind;
  const char *AppName; /* zero-terminated */
  const char *KeyName; /* zero-terminated */
  const void *Value;   /* may be null only when ValueSize is 0 */
  int32_t ValueSize;
} OmbrixChange;

/* Applies Count changes to the profile, all or none: the daemon checks the whole list first, then
   applies it in order under one hold of the profile's lock and saves the file once. *Result 0:
   every change landed and is on disk (deleting what is not there counts as done); 3: every change
   landed but the save failed, as after a failed write (the daemon keeps the profile unsaved and
   tries again on the next request or close); 4, 5 or 6: nothing changed, and *At is the index (from
   0) of the first change refused; -1: nothing changed (a bad handle). 87 before anything is sent
   for a change of unknown kind, a null name it needs, or a negative size; 8 when the shared memory
   cannot hold the changes. */
OMBRIX_API int32_t OmbrixApplyChanges(OmbrixConnection *Connection, int32_t Handle,
                                      const OmbrixChange *Changes, uint32_t Count, int32_t *Result,
                                      int32_t *At);
/* Asks the daemon about the profile file FileName (made absolute as OmbrixOpenProfile does)
   without opening it: request 19, shaped as the open request (Code 19, the name's length byte,
   the 255-byte name field; 260 bytes), answered with {Result, Size}. *Holders is how many running
   processes hold or use the profile open under that name or another name of its file (0 when it
   is not open; -1 for a name no open could take). *State is the lookup word: its low 16 bits
   (OMBRIX_LOOKUP_CAUSE_MASK) are the cause of the last failure on that file, an errno value
   (strerror names it: ENOSPC "No space left on device", EACCES "Permission denied", EROFS
   "Read-only file system") or one of the OMBRIX_CAUSE_ values; for a profile that is open the
   flags say whether it is read only, holds unsaved changes, or found its file changed on disk
   without reading it again; for one that is not open the cause is that of the newest refused open
   of that exact name, this process's own first (0 when none is remembered). */
OMBRIX_API int32_t OmbrixLookupProfile(OmbrixConnection *Connection, const char *FileName,
                                       int32_t *Holders, int32_t *State);
#define OMBRIX_LOOKUP_CAUSE_MASK 0xFFFF
#define OMBRIX_CAUSE_NOT_A_PROFILE 4096       /* the file holds no valid profile */
#define OMBRIX_CAUSE_TABLE_FULL 4097          /* every one of the daemon's 1024 slots was taken */
#define OMBRIX_CAUSE_CHANGED_OUTSIDE 4098     /* a save found the file changed behind the daemon */
#define OMBRIX_LOOKUP_READ_ONLY 0x10000       /* open, read only: changes answer -1 */
#define OMBRIX_LOOKUP_UNSAVED 0x20000         /* open, with changes a save could not write */
#define OMBRIX_LOOKUP_CHANGED_OUTSIDE 0x40000 /* open; its file changed and was not read again */

/* What the daemon holds and has done (request 18 beyond the four: Code 18, the 32-bit address of
   the block and its size; 12 bytes; answered with {Result, Size} as a snapshot is). On *Result 0,
   *Status is a block of *StatusSize bytes from malloc, freed with OmbrixFreeStatus: an
   OmbrixStatusHeader, then ProfileCount records, each an OmbrixStatusProfile, HolderCount
   OmbrixStatusHolder records (the running processes that hold or use the profile), then
   FileNameLength bytes of the name as first opened, PathLength bytes of the file's resolved path
   and ReasonLength bytes of why its last save failed (no zero bytes after them), zero bytes up to
   RecordLength (a multiple of 8). Step from one record to the next by RecordLength and to the
   first by HeaderLength: later versions may add fields at the ends. The library sizes the block
   itself, as for a snapshot. Otherwise *Status is null and *Result the daemon's answer; 31 for a
   reply the library cannot read (a block shorter than its header). */
typedef struct OmbrixStatusHeader {
  uint32_t HeaderLength;
  uint32_t ProfileCount;
  int32_t DaemonPid;
  uint32_t InstancesBusy;  /* pipe instances serving a client, the one asking included */
  uint32_t InstancesIdle;  /* pipe instances waiting for a client */
  uint32_t ClientsWaiting; /* 1 while some client waits for an instance */
  uint32_t Monitors;       /* monitors attached now (ombrix monitor) */
  uint32_t Reserved;
  int64_t StartedNs; /* nanoseconds since 1970 */
  int64_t NowNs;     /* when the status was taken */
  char Version[16];  /* zero-padded */
  /* Requests answered: open, close, query, write, snapshot, change set, status, lookup; then the
     reads dropped or refused (a wrong length for their code, a code that is no request). */
  uint64_t Requests[9];
  uint64_t Saves;          /* saves that wrote their file */
  uint64_t FailedSaves;    /* saves that failed */
  uint64_t OpensReclaimed; /* opens of ended processes taken back */
  uint64_t OutsideChanges; /* files found changed behind the daemon's back */
} OmbrixStatusHeader;
#define OMBRIX_STATUS_UNSAVED 1         /* holds changes that a save could not write */
#define OMBRIX_STATUS_READ_ONLY 2       /* the file may be read but not replaced */
#define OMBRIX_STATUS_CHANGED_OUTSIDE 4 /* the file changed on disk and was not read again */
typedef struct OmbrixStatusProfile {
  uint32_t RecordLength;
  int32_t Handle;
  uint32_t Flags;    /* OMBRIX_STATUS_ values */
  int32_t OpenCount; /* opens not closed yet */
  uint32_t HolderCount;
  int32_t ReadOnlyCause;    /* the errno that makes it read only, else 0 */
  int32_t LastSaveError;    /* while a failed save stands: its errno or OMBRIX_CAUSE_ value */
  int32_t LastSaveStep;     /* while a failed save stands: the step it failed at, else 0 */
  int64_t LastSaveFailedNs; /* when a save last failed, 0 when none did */
  uint32_t Rereads;         /* times the file was read again after a change behind the daemon */
  uint32_t FileNameLength;
  uint32_t PathLength;
  uint32_t ReasonLength; /* 0 while the last save succeeded */
} OmbrixStatusProfile;
typedef struct OmbrixStatusHolder {
  int32_t Pid;
  int32_t Opens;    /* 0 for a process that used the handle without opening it */
  char Command[16]; /* its command name, zero-padded; empty when not known */
} OmbrixStatusHolder;
OMBRIX_API int32_t OmbrixQueryStatus(OmbrixConnection *Connection, void **Status,
                                     uint32_t *StatusSize, int32_t *Result);
/* Frees a block from OmbrixQueryStatus. Null does nothing. */
OMBRIX_API void OmbrixFreeStatus(void *Status);

/* Profile files without a daemon, judged by the daemon's own loader and written by its own
   writer: a file is read as a load reads it and written as a save writes it (a temporary file
   beside it, a backup name and two renames, so that its name never refers to a half-written file).
   Write a file only while no daemon holds it open (OmbrixLookupProfile tells), since the daemon's
   next save would write its own copy over it. These calls need no connection and take no shared
   memory. */

/* One application or one key of a profile, in profile order: each application, then its keys. A
   name is NameLength bytes (zero bytes may lie inside, as a file may hold them) with a zero byte
   after them; at most OMBRIX_MAX_NAME_LENGTH bytes. */
typedef struct OmbrixItem {
  const char *Name;
  uint32_t NameLength;
  int32_t ValueSize; /* -1 for an application; a key's value bytes, 0 to OMBRIX_MAX_VALUE_SIZE */
  const void *Value; /* a key's ValueSize bytes (may be null when 0); null for an application */
} OmbrixItem;

/* Why bytes are no profile the daemon loads, in the words `ombrix check` prints them: "damaged at
   offset Offset (Record): Rule", or for bytes that NotAProfile marks, not a profile file at all. */
typedef struct OmbrixFault {
  int32_t NotAProfile; /* 1 when the first bytes are not a profile's: another kind of file */
  uint32_t Offset;     /* where the bad header or record lies */
  char Record[12];     /* "header", "application" or "key", zero-terminated */
  char Rule[160];      /* the rule broken, zero-terminated, without a full stop */
} OmbrixFault;

/* Judges ImageSize bytes as the beginning of a profile file (a snapshot's image, or a file's
   bytes): 0 bytes are an empty profile, and bytes behind the header's file length are not read.
   On a valid profile *Result is 0 and *Items one block of *ItemCount items (null for none) whose
   names and values lie inside the same block, freed with OmbrixFreeItems; on bytes the daemon
   refuses *Result is -1, *Items null and *Fault says why. 87 for a null pointer (Image may be
   null when ImageSize is 0). The walk takes its memory as the daemon's loader does: when memory
   runs out the process ends with a line on standard error and exit code 203. */
OMBRIX_API int32_t OmbrixParseProfileImage(const void *Image, uint32_t ImageSize,
                                           OmbrixItem **Items, uint32_t *ItemCount, int32_t *Result,
                                           OmbrixFault *Fault);
/* Reads the profile file Path as the daemon would load it, creating, restoring and changing
   nothing: its header and the file length that gives. Results as OmbrixParseProfileImage's, and
   110 (*Error the errno: ENOENT no such file, EINVAL not a regular file, EACCES ...) when the file
   cannot be read, with *Items null. */
OMBRIX_API int32_t OmbrixReadProfileFile(const char *Path, OmbrixItem **Items, uint32_t *ItemCount,
                                         int32_t *Result, int32_t *Error, OmbrixFault *Fault);
/* Frees a block of items from OmbrixParseProfileImage or OmbrixReadProfileFile. Null does
   nothing. */
OMBRIX_API void OmbrixFreeItems(OmbrixItem *Items);
/* Writes the Count items (an application item first, then its keys) to the file Path, replacing
   it whole, or the old copy its backup holds; a missing file is created as the daemon creates
   one. *Result 0 when the new file is on disk; -1 when nothing was written (6,
   OMBRIX_RESULT_TOO_LARGE, for a profile larger than a file can hold), the old file then whole,
   and Why (Capacity bytes, cut to fit and zero-terminated; may be null when Capacity is
   0) one sentence saying why. 87 before anything is touched for a null pointer, a key before the
   first application, or a name or value longer than a profile holds. */
OMBRIX_API int32_t OmbrixWriteProfileFile(const char *Path, const OmbrixItem *Items, uint32_t Count,
                                          int32_t *Result, char *Why, uint32_t Capacity);
/* The name a save of Path keeps the old copy under, the backup that an interrupted save leaves
   and that the daemon moves back when it opens Path: Path less a final ".INI" (in capitals), then
   ".~O~", zero-terminated into Backup of Capacity bytes. 87 for a null pointer or when it does
   not fit. */
OMBRIX_API int32_t OmbrixQueryBackupName(const char *Path, char *Backup, uint32_t Capacity);
/* *Served 1 while a daemon serves the pipe (it holds the pipe's lock file), else 0; asks no
   daemon and takes no instance. */
OMBRIX_API int32_t OmbrixQueryPipeServed(int32_t *Served);

/* The numbers of this header by name, for languages that cannot read it (the Python package
   takes every one it uses from here): *Count entries, valid for the life of the library. A
   constant is named as its macro without OMBRIX_ ("MAX_VALUE_SIZE", "ERROR_PIPE_BUSY"), with
   Kind OMBRIX_FACT_CONSTANT; a text ("PIPE_NAME", "VERSION") has its zero-terminated bytes in
   Text and Kind OMBRIX_FACT_TEXT. A record of this header is named as its type without Ombrix
   ("StatusHeader", "Item"), with Kind OMBRIX_FACT_RECORD and Value its size; each of its fields
   follows it in order as "StatusHeader.Saves", with Value its offset, Size the bytes of one
   element, Count the elements (1 but for arrays) and Kind OMBRIX_FACT_SIGNED, _UNSIGNED, _CHARS
   or _POINTER. The records described: the status records, OmbrixChange, OmbrixItem and
   OmbrixFault. */
#define OMBRIX_FACT_CONSTANT 0
#define OMBRIX_FACT_SIGNED 1
#define OMBRIX_FACT_UNSIGNED 2
#define OMBRIX_FACT_CHARS 3
#define OMBRIX_FACT_RECORD 4
#define OMBRIX_FACT_POINTER 5
#define OMBRIX_FACT_TEXT 6
typedef struct OmbrixFact {
  const char *Name;
  int64_t Value;
  uint32_t Size;
  uint32_t Count;
  int32_t Kind;
  const char *Text; /* null but for a text */
} OmbrixFact;
OMBRIX_API const OmbrixFact *OmbrixQueryFacts(uint32_t *Count);
/* The library's version, "MAJOR.MINOR.PATCH", as OMBRIX_VERSION gives it. */
OMBRIX_API const char *OmbrixQueryVersion(void);

/* The namespace root this process's calls use (OS2EMU_ROOT, or /dev/shm/os2emu-UID by default):
   its path, zero-terminated, in Path; 206 when it does not fit in Capacity bytes, 87 for a null
   Path or a Capacity of 0. */
OMBRIX_API int32_t OmbrixQueryRoot(char *Path, uint32_t Capacity);
/* Whether the namespace root may be used, as every call that reaches the daemon judges it
   (creating it with mode 0700 when it is missing): 0, or the status those calls return (5 for a
   root that is refused, 206 for one too long) with one sentence in Why (when not null, cut to
   Capacity bytes with its zero) that says what is wrong: a symbolic link, not a directory,
   another user's, open to group or others, a relative OS2EMU_ROOT. */
OMBRIX_API int32_t OmbrixCheckRoot(char *Why, uint32_t Capacity);

/* Raw access, for tools and tests that build requests by hand. */

/* Allocates a gettable shared block of Size bytes (all 0) and gives its 32-bit address; 8 when the
   arena has no room, or its table's lock stays held by another program (see above). */
OMBRIX_API int32_t OmbrixAllocShared(uint32_t Size, uint32_t *Address);
/* Frees a block from OmbrixAllocShared by its address. */
OMBRIX_API int32_t OmbrixFreeShared(uint32_t Address);
/* This process's pointer to a shared address (null for 0). */
OMBRIX_API void *OmbrixSharedPointer(uint32_t Address);
/* Writes RequestLength bytes of Request in one write, then waits up to TimeoutMs (negative: no
   limit) for the reply and reads at most ReplyCapacity bytes of it in one read. 0 with
   *ReplyLength bytes read; 640 when no reply came in time; 109 when the daemon ended the
   connection (the instance goes with it, and the next call takes a new one). With a ReplyCapacity
   of 0 it only waits for the reply.
   One call keeps one instance from its write to its return, so a request and its reply are always
   on the same instance. Between calls the usual rule holds: the instance is kept while calls
   follow one another within the linger, and given back after it. So a request written in pieces
   by several calls, or a late reply after a 640, reaches the same instance only while no idle
   spell longer than a tenth of a millisecond lies between the calls, and while no other client
   waits for an instance; otherwise the daemon has seen the client go (dropping a partial request
   and any unread reply) and a new instance answers. A request whose write the daemon refused before
   any byte of it went (it took the instance back) is written once more on a new instance.
   As for every call of the library, the first request written on an instance once this process
   maps its shared memory carries, beside its bytes, the descriptor of that memory's file
   (SCM_RIGHTS), so that the daemon finds the blocks in the file this process maps, also after the
   root's file was removed or the daemon restarted; the bytes are exactly Request's. */
OMBRIX_API int32_t OmbrixTransact(OmbrixConnection *Connection, const void *Request,
                                  uint32_t RequestLength, void *Reply, uint32_t ReplyCapacity,
                                  uint32_t *ReplyLength, int32_t TimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* OMBRIX_CLIENT_H */
