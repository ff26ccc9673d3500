// The OS/2 control program services that Ombrix calls, declared with their OS/2 names and argument
// order and implemented on Linux by this layer (host/platform/*.cpp). Both the daemon and the
// client library use it. Results are 0 on success, else an OS/2 error number; callers test only for
// 0 unless they say otherwise. The few calls of the layer's own, which OS/2 does not have, begin
// with "Host".
//
// Every call passes through the layer's one dispatch point (fault.h), where a test can make it
// fail.
#pragma once

#include <cstddef>
#include <cstdint>

using ULONG = uint32_t;
using LONG = int32_t;
using APIRET = uint32_t;
using BOOL32 = uint32_t;
using HFILE = uint32_t;  // files and pipe instances share one handle table
using HPIPE = uint32_t;
using HMTX = uint32_t;
using TID = uint32_t;
using PVOID = void*;

// Error numbers.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_FILE_EXISTS = 80;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_PIPE_BUSY = 231;
constexpr APIRET ERROR_NO_DATA = 232;
constexpr APIRET ERROR_PIPE_NOT_CONNECTED = 233;
constexpr APIRET ERROR_NOT_OWNER = 288;
constexpr APIRET ERROR_SEM_BUSY = 301;
constexpr APIRET ERROR_INVALID_ADDRESS = 487;
constexpr APIRET ERROR_TIMEOUT = 640;

// ---------------------------------------------------------------------------------------------
// Files

// Open flags (what to do when the file exists / does not exist).
constexpr ULONG OPEN_ACTION_FAIL_IF_EXISTS = 0x0000;
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// Open mode.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;
constexpr ULONG OPEN_SHARE_DENYREAD = 0x0030;
constexpr ULONG OPEN_SHARE_DENYNONE = 0x0040;
constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x0080;
constexpr ULONG OPEN_FLAGS_SEQUENTIAL = 0x0100;
constexpr ULONG OPEN_FLAGS_FAIL_ON_ERROR = 0x2000;

// Actions reported by DosOpen.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;

constexpr ULONG FILE_NORMAL = 0;

// Opens a regular file. Name is a zero-terminated host path, passed to the kernel as given. Size is
// the size of a created or replaced file. A name that is not a regular file (a directory, FIFO,
// device or socket) is refused with ERROR_ACCESS_DENIED without being opened. With
// OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW the file is created exclusively, open to
// its owner alone (mode 0600, whatever the umask) until HostCopyFileMode gives it another, and a
// symbolic link under Name is never followed (ERROR_FILE_EXISTS when anything is there). A file
// created because it was missing under other flags has mode 0666 less the umask.
APIRET DosOpen(const char* Name, HFILE* Handle, ULONG* Action, ULONG Size, ULONG Attribute,
               ULONG OpenFlags, ULONG OpenMode, PVOID ExtendedAttributes);
// On a file: moves the whole count unless the end of the file comes first. On a pipe instance or
// a client pipe: one read of at most Count bytes; 0 bytes means the other side has gone.
APIRET DosRead(HFILE Handle, PVOID Buffer, ULONG Count, ULONG* Actual);
// Writes all of Count or reports the failure (Actual tells how much went). Never raises SIGPIPE.
APIRET DosWrite(HFILE Handle, const void* Buffer, ULONG Count, ULONG* Actual);
// Flushes a file's data to the disk.
APIRET DosResetBuffer(HFILE Handle);
APIRET DosClose(HFILE Handle);
// Renames Old to New, never replacing: fails, changing nothing, when New exists or Old does not.
// Does not flush the directory (HostFlushDirectory does).
APIRET DosMove(const char* Old, const char* New);
APIRET DosDelete(const char* Name);

// The layer's own file calls.

// Takes the lock of the directory that holds FileName, waiting without limit: an exclusive flock
// on the directory itself, which every process that replaces files in it through shared side
// names takes for the steps on those names, and which the kernel releases when its holder ends.
// It keeps processes apart, not the threads of one process: they share the process's hold (a
// thread that comes when the hold has taken 8 threads beside its first waits for it to end, as
// another process does, so that a busy process does not keep others out). *Lock receives what
// HostUnlockDirectory releases; -1, with NO_ERROR, for a directory that may be searched but not
// read, which cannot be locked. ERROR_PATH_NOT_FOUND when the directory is gone. Not through the
// dispatch point: it changes no file.
APIRET HostLockDirectory(const char* FileName, LONG* Lock);
void HostUnlockDirectory(LONG Lock);

// Flushes the directory that holds FileName, so that renames and deletions in it are on disk.
// Lock is what HostLockDirectory gave for FileName, or -1: a held lock's open of the directory is
// flushed, which spares opening it again.
APIRET HostFlushDirectory(const char* FileName, LONG Lock = -1);

// What a name refers to, following symbolic links.
constexpr ULONG HOST_PATH_MISSING = 0;
constexpr ULONG HOST_PATH_REGULAR = 1;
constexpr ULONG HOST_PATH_OTHER = 2;  // a directory, FIFO, device or socket
APIRET HostQueryPathKind(const char* Name, ULONG* Kind);

// The size in bytes of the file open under Handle; sizes of 4 GiB or more are given as 0xFFFFFFFF.
APIRET HostQueryFileSize(HFILE Handle, ULONG* Size);

// The longest last component a name may have in the directory that holds FileName.
APIRET HostQueryNameMax(const char* FileName, ULONG* Max);

// The resolved form of FileName, for telling whether two names reach one file: its directory
// resolved to an absolute path without symbolic links, followed by its last component; when the
// file itself is a symbolic link, the resolved path of its target. The result is zero-terminated;
// ERROR_FILENAME_EXCED_RANGE when it would not fit in Capacity bytes.
APIRET HostResolvePath(const char* FileName, char* Resolved, ULONG Capacity);
// Room for any resolved path: an absolute directory and a last component, zero-terminated.
constexpr int32_t ResolvedPathCapacity = 4096;

// What tells one version of a file from the next: the file's identity (device and inode) and its
// content stamp (size and last modification, in nanoseconds). A file replaced, rewritten, truncated
// or removed and made anew gets another stamp; a rename keeps it.
struct HostFileStamp {
  uint64_t Device;
  uint64_t Inode;
  uint64_t Size;
  int64_t ModifiedNs;
};
// The stamp of the file Name (following symbolic links); ERROR_FILE_NOT_FOUND when nothing is
// there.
APIRET HostQueryFileStamp(const char* Name, HostFileStamp* Stamp);

// What one look at a name tells (following symbolic links): its kind, and unless it is missing,
// its stamp, permission bits, owner and group.
struct HostFileFacts {
  ULONG Kind;  // HOST_PATH_*
  HostFileStamp Stamp;
  uint32_t Mode;  // the permission bits, set-user, set-group and sticky included
  uint32_t Owner;
  uint32_t Group;
};
// The facts of Name; a missing name is NO_ERROR with Kind HOST_PATH_MISSING and the rest 0. The
// same call to the dispatch point as HostQueryPathKind.
APIRET HostQueryFileFacts(const char* Name, HostFileFacts* Facts);

// Gives the file open under Handle the permission bits of From (a regular file's facts), and,
// when the process runs as root, its owner and group as well.
APIRET HostCopyFileMode(const HostFileFacts* From, HFILE Handle);
// The stamp of the file open under Handle.
APIRET HostQueryFileStampOf(HFILE Handle, HostFileStamp* Stamp);
// The daemon's notice of changes beside the files it holds: a watch on the directory of the
// absolute name FileName (shared by the files of one directory, counted), reported through
// HostDirectoryChangeGeneration. *Watch receives the watch to give back, -1 when there is none (the
// system refused one: too many watches, say; the caller then looks at the file itself).
APIRET HostWatchDirectoryChanges(const char* FileName, LONG* Watch);
void HostUnwatchDirectoryChanges(LONG Watch);
// A number that grows whenever the system reported a change to a name in a watched directory (a
// file written, truncated, replaced, removed or made) since the last call, or lost count of them.
// A change completed before a call is counted by the answer of that call. 0 when another thread
// was asking at that moment and this one cannot tell: the caller then looks for itself.
uint64_t HostDirectoryChangeGeneration();
// Whether the calling process may replace the file FileName (a resolved path): write the file
// itself when it exists, and make and rename files in its directory. NO_ERROR, or
// ERROR_ACCESS_DENIED, with HostLastSystemError telling why (EACCES, EROFS).
APIRET HostQueryWritable(const char* FileName);
// The errno value the system gave for the last call of this layer that failed on the calling
// thread (0 before any): for messages that name the cause ("No space left on device").
int HostLastSystemError();
// Forgets it, so that a failure without a system error is not given the cause of an older one.
void HostResetSystemError();
// The wall clock, in nanoseconds since 1970 (the clock of file stamps).
int64_t HostQueryWallClockNs();

// The process's working directory, absolute and zero-terminated. ERROR_FILENAME_EXCED_RANGE when
// it does not fit in Capacity bytes; ERROR_PATH_NOT_FOUND when it can no longer be told (removed).
APIRET HostQueryCurrentDir(char* Path, ULONG Capacity);

// The standard handles every process starts with.
constexpr HFILE HF_STDIN = 0;
constexpr HFILE HF_STDOUT = 1;
constexpr HFILE HF_STDERR = 2;
// Whether the standard handle Handle is a terminal (not a file, a pipe or another device).
bool HostIsTerminal(HFILE Handle);

// Watching a directory for changes to the names in it, for tools that follow a file as others
// replace it (not through the dispatch point: no operation of the daemon uses it).
struct HostDirectoryWatch;
using HWATCH = HostDirectoryWatch*;
// Starts watching Directory for a name that is created, moved in or out, deleted, or written and
// closed. ERROR_PATH_NOT_FOUND when there is no such directory.
APIRET HostOpenDirectoryWatch(const char* Directory, HWATCH* Watch);
// Waits up to TimeoutMs (-1: without limit) for changes and stores the names they touched in
// Names, each followed by a zero byte, Length bytes in all (a name may come more than once);
// ERROR_TIMEOUT when none came. Names must hold at least HostWatchNamesCapacity bytes.
// *Happened receives HOST_WATCH_LOST when changes came faster than the kernel queues them and some
// were dropped unseen (any name may have changed), and HOST_WATCH_GONE when the directory itself
// was removed or renamed (nothing more will come).
constexpr ULONG HostWatchNamesCapacity = 65536;
constexpr ULONG HOST_WATCH_LOST = 1;
constexpr ULONG HOST_WATCH_GONE = 2;
APIRET HostReadDirectoryWatch(HWATCH Watch, LONG TimeoutMs, char* Names, ULONG Capacity,
                              ULONG* Length, ULONG* Happened);
void HostCloseDirectoryWatch(HWATCH Watch);

// ---------------------------------------------------------------------------------------------
// Mutex semaphores: unnamed, private to the process.

constexpr LONG SEM_INDEFINITE_WAIT = -1;

APIRET DosCreateMutexSem(const char* Name, HMTX* Handle, ULONG Attributes, BOOL32 InitialState);
APIRET DosRequestMutexSem(HMTX Handle, LONG TimeoutMs);
APIRET DosReleaseMutexSem(HMTX Handle);
APIRET DosCloseMutexSem(HMTX Handle);
// Whether the calling thread owns the semaphore Handle (false for a handle that names none). For
// asserting lock contracts; not a service of its own, so the fault seam never sees it.
bool HostOwnsMutexSem(HMTX Handle);

// ---------------------------------------------------------------------------------------------
// Threads, time, process.

using ThreadEntry = void (*)(ULONG Parameter);
constexpr ULONG CREATE_READY = 0;
constexpr ULONG STACK_COMMITTED = 2;

// Starts a thread that runs Entry(Parameter) at once with a stack of StackSize bytes (raised to the
// system's minimum, and further in sanitizer builds).
APIRET DosCreateThread(TID* Tid, ThreadEntry Entry, ULONG Parameter, ULONG Flags, ULONG StackSize);

constexpr ULONG EXIT_THREAD = 0;
constexpr ULONG EXIT_PROCESS = 1;
// EXIT_THREAD ends the calling thread; EXIT_PROCESS flushes standard output and ends the process
// with Code. Does not return.
[[noreturn]] void DosExit(ULONG Action, ULONG Code);

constexpr ULONG PRTYS_PROCESS = 0;
constexpr ULONG PRTYC_FOREGROUNDSERVER = 4;
APIRET DosSetPriority(ULONG Scope, ULONG PriorityClass, LONG Delta, ULONG Id);

APIRET DosSleep(ULONG Milliseconds);
// Milliseconds on a clock that only goes forward (from some moment before the process started,
// wrapping after 2^32): the difference of two counts, taken as a ULONG, is the time between them.
// Not through the dispatch point: it asks nothing of the system a test would make fail.
ULONG HostQueryMsCount();

// A process as the layer tells processes apart: its pid, and the low 32 bits of its start time (0
// when /proc cannot tell), so that a later process given the same pid is not taken for it.
struct HostProcess {
  int32_t Pid;
  uint32_t StartTag;
  // For a server: the arena the process's blocks lie in, as its connection told it
  // (HostQueryNPipeArena): 0 for the arena of the server's root, or when it told nothing.
  uint32_t Arena = 0;
};
// A client's connection told an arena the server would not take: its requests' blocks are found
// nowhere.
constexpr uint32_t HOST_ARENA_REFUSED = 0xFFFFFFFF;

// The process that runs under Pid now; ERROR_INVALID_PARAMETER when none does.
APIRET HostQueryProcess(int32_t Pid, HostProcess* Process);

constexpr ULONG HOST_PROCESS_RUNNING = 0;
constexpr ULONG HOST_PROCESS_ENDED = 1;
// Whether Process still runs: it has ended when its pid is gone or a zombie, or belongs now to a
// process that started at another time. When /proc cannot tell, it is reported running.
APIRET HostQueryProcessState(const HostProcess* Process, ULONG* State);
// The command name of process Pid (what the kernel keeps of its program's name, at most 15 bytes)
// into Name of Capacity bytes, zero-terminated and cut to fit; ERROR_INVALID_PARAMETER when no
// process runs under Pid or it cannot be read. Not through the dispatch point: it only names.
APIRET HostQueryProcessName(int32_t Pid, char* Name, ULONG Capacity);
// The calling process's pid.
int32_t HostCurrentPid();

// Maps Size bytes of the file Name directly under the namespace root, shared with every process
// that maps it (read and write). With Create, a new file of Size zero bytes (mode 0600) takes
// the name, so that processes that mapped an older one keep theirs; otherwise the file must exist
// (ERROR_FILE_NOT_FOUND), be a regular file of this user and hold Size bytes
// (ERROR_INVALID_PARAMETER). Not through the dispatch point.
APIRET HostMapRootFile(const char* Name, ULONG Size, BOOL32 Create, void** Base);
// Another process of the user may cut such a file short at any moment: a block whose file was
// cut is not faulted on but reads as zeros of this process's own from the first touch past the
// file's end on (HostRootFileCut tells), until its owner maps a new file over it.
// Unmaps a block from HostMapRootFile; null does nothing.
void HostUnmapRootFile(void* Base, ULONG Size);
// Whether the block at Base from HostMapRootFile was cut short: it reads as zeros now, or its file
// is shorter than the block (a cut inside a page that faults on nothing). One system call.
bool HostRootFileCut(void* Base);
// Makes the file Name anew as HostMapRootFile does with Create and maps it in place of the block
// at Base (Size bytes, from HostMapRootFile), which is no longer cut then; when this fails, the
// block stays as it was.
APIRET HostRenewRootFile(const char* Name, ULONG Size, void* Base);
// Nanoseconds on a clock that only goes forward, for the length of short spells.
int64_t HostQueryMonotonicNs();

// The stop signals, every signal that would end the process without a core dump (Ctrl-C, kill, a
// service manager's stop, a terminal's hang-up, SIGUSR1, the real-time signals ...), waited for by
// a thread of the program instead of ending the process at once (not through the dispatch point:
// they are the process's life, not a service a test makes fail).
// Blocks those signals in the calling thread and in every thread it starts later, so that they
// wait for HostWaitStopSignal; one that the process was started with ignored stays ignored. Call
// it before any thread is started.
APIRET HostTakeStopSignals();
// Gives the signals taken back to their default action in the calling thread (and the threads it
// starts later), for a program that finds it cannot wait for them after all.
APIRET HostReleaseStopSignals();
// Waits until one of the signals HostTakeStopSignals took comes, and stores its number in
// *Signal; later ones stay pending. ERROR_INVALID_PARAMETER when none was taken (never called,
// or all ignored).
APIRET HostWaitStopSignal(ULONG* Signal);
// Ends the process as Signal would have by its default action, standard output flushed first.
[[noreturn]] void HostEndBySignal(ULONG Signal);

// The small number the layer gives the calling thread (1 for the main thread, then 2, 3, ... as
// threads start or first ask), used to name it in reports. DosCreateThread reports it as the id.
ULONG HostThreadNumber();

// Tells the service manager that started the process (systemd, for a unit of Type=notify) that
// the process is ready: the first call sends the datagram "READY=1" to the AF_UNIX socket that
// NOTIFY_SOCKET names (a path, or with a leading '@' an abstract name), without waiting for the
// manager to take it; every later call, from any thread, sends nothing. Nothing is sent when
// NOTIFY_SOCKET is unset or empty. ERROR_INVALID_PARAMETER for a name of neither kind,
// ERROR_BROKEN_PIPE when the datagram could not be sent (no such socket, or its queue full).
APIRET HostNotifyServiceReady();

// ---------------------------------------------------------------------------------------------
// Memory: the one allocation routine of the process.

// The exit code of a process that ran out of memory (or of another resource it cannot go on
// without), after HostReportOutOfMemory.
constexpr ULONG OutOfMemoryExitCode = 203;
// Writes "Runtime error 203 in thread N: not enough memory" (N the calling thread's number) to
// standard error. Takes no memory.
void HostReportOutOfMemory();

// Returns a block of Size bytes, or null for 0. When the block cannot be had, reports with
// HostReportOutOfMemory and ends the process with OutOfMemoryExitCode; it never returns null for a
// non-zero size.
void* AllocateMemory(size_t Size);
// Frees a block from AllocateMemory; null does nothing.
void FreeMemory(void* Block);

// ---------------------------------------------------------------------------------------------
// The namespace root: the directory that holds the emulated system's named objects (the pipes and
// the shared memory arena). It is OS2EMU_ROOT when that is set and not empty, else
// /dev/shm/os2emu-<uid> where /dev/shm is a directory, else /tmp/os2emu-<uid>. The pipe and memory
// calls create it with mode 0700 when missing and fail with ERROR_ACCESS_DENIED when it is a
// symbolic link, not a directory, not owned by the user or open to group or others, and when
// OS2EMU_ROOT is not an absolute path.

// The root's path, zero-terminated, without creating or checking it. ERROR_FILENAME_EXCED_RANGE
// when it does not fit in Capacity bytes.
APIRET HostQueryRoot(char* Path, ULONG Capacity);
// Creates the root when missing and checks it as the pipe and memory calls do. On failure Message
// (when not null) receives one sentence saying what is wrong, for tools to show.
APIRET HostCheckRoot(char* Message, ULONG Capacity);

// ---------------------------------------------------------------------------------------------
// Named pipes (server half and client half). "\PIPE\A\B" (case-insensitive, the "\PIPE\"
// prefix required) is the Unix-domain stream socket <root>/pipe/A/B, with the lock file
// <root>/pipe/A/B.lock beside it; ERROR_FILENAME_EXCED_RANGE when the socket's path would be
// longer than 107 bytes. Only duplex, blocking byte pipes exist.

constexpr ULONG NP_ACCESS_DUPLEX = 0x0002;
constexpr ULONG NP_WAIT = 0x0000;
constexpr ULONG NP_TYPE_BYTE = 0x0000;
constexpr ULONG NP_READMODE_BYTE = 0x0000;
constexpr ULONG NP_UNLIMITED_INSTANCES = 0x00FF;
constexpr ULONG NP_DEFAULT_WAIT = 5000;  // ms, used by a client that asks for the default wait

// How long a wait for bytes on a pipe connection polls without sleeping before it sleeps in the
// kernel, in microseconds (see pipes.cpp). Benchmark trees alone set OMBRIX_PIPE_POLL_US, to
// measure the same code with another budget (0: no polling).
#ifndef OMBRIX_PIPE_POLL_US
#define OMBRIX_PIPE_POLL_US 25
#endif
constexpr LONG HOST_PIPE_POLL_US = OMBRIX_PIPE_POLL_US;
static_assert(HOST_PIPE_POLL_US >= 0);

APIRET DosCreateNPipe(const char* Name, HPIPE* Handle, ULONG OpenMode, ULONG PipeMode,
                      ULONG OutBufferSize, ULONG InBufferSize, ULONG TimeoutMs);
// Blocks until a client connects and takes it; 0 at once when the instance already has one.
// ERROR_TOO_MANY_OPEN_FILES (no descriptor left) or ERROR_GEN_FAILURE when the accept failed. A
// caller may call again at once: the first retry after a failure accepts at once, and while the
// failures last each further call first pauses, 1 ms and then twice as long each time up to
// 100 ms, so that a server retrying in a loop does not spin. The first success ends the pauses.
//
// Before every accept, and every 250 ms while it waits, the instance looks whether the runtime
// files under the root are still the ones it made: when the socket or its lock file has been
// removed or replaced (a cleaner of /dev/shm or /tmp, an rm -rf of the root), the root and the
// lock file are made again and locked, and a new socket is bound, so clients find this server
// and no second one can start; ERROR_PIPE_BUSY (and the pauses above) while another process
// holds the new lock. The arena is watched at the same moments (see HostGetClientSharedMem).
APIRET DosConnectNPipe(HPIPE Handle);
// Level 2: Buffer receives the 4-byte client identity, 0 for a local client of the same user.
APIRET DosQueryNPipeInfo(HPIPE Handle, ULONG InfoLevel, PVOID Buffer, ULONG BufferSize);
// The process at the client end of the instance's connection: the one that connected (its pid
// as the kernel recorded it at the connect), with its start tag.
APIRET HostQueryNPipeClient(HPIPE Handle, HostProcess* Client);
// The arena that the instance's client has told so far (HostProcess::Arena): a client of this
// layer sends the descriptor of the arena file it maps with its first request of a connection
// that follows its mapping, as SCM_RIGHTS data beside the request's bytes (the bytes are the
// request's alone), and the server takes it when it reads them. A cheap call: no system call.
APIRET HostQueryNPipeArena(HPIPE Handle, uint32_t* Arena);
APIRET DosDisConnectNPipe(HPIPE Handle);

// Client half: connects to the pipe Name and waits until an instance has taken the client, at most
// TimeoutMs (negative: the pipe's default wait; 0: one attempt, in which a free instance still has
// 100 ms to take the client); ERROR_PIPE_BUSY when none did in time. ERROR_PIPE_NOT_CONNECTED,
// at once, when no process serves the name (no socket, or a refused connect, and nobody holds its
// lock file). The handle is used with DosRead, DosWrite and DosClose.
APIRET HostOpenPipeClient(const char* Name, LONG TimeoutMs, HFILE* Handle);
// Whether some client waits for an instance of the pipe Name right now: one that no instance has
// taken within about a millisecond says so for as long as it waits. Cheap enough to ask between
// every few requests; a process that holds instances it can spare gives one back when this is
// true (HostReleasePipe), so that the waiting client is served.
BOOL32 HostPipeHasWaiters(const char* Name);
// Whether a live process holds the pipe Name's lock file: it serves the name (its instances may
// all be busy), or is just starting to. Never waits.
APIRET HostQueryPipeServer(const char* Name, bool* Served);
// Server half: this process takes no new clients from now on. The sockets of the pipes it serves
// are removed and never made again, so a client that comes now is told at once that nobody
// serves; connections already taken go on. The lock files stay held until the process ends, so
// that no second server starts meanwhile. Instances that wait for a client keep failing
// DosConnectNPipe with ERROR_PIPE_BUSY (with its pauses).
APIRET HostStopServingPipes();
// Server half: the look at the runtime files that every accept makes (DosConnectNPipe), for each
// pipe this process serves, so that they come back while every instance is busy with a client and
// none waits in accept. NO_ERROR, or the first failure RestoreName gave (ERROR_PIPE_BUSY once
// another process holds a new lock, or the process has stopped serving).
APIRET HostRestorePipeNames();
// Client half: waits up to TimeoutMs for bytes to read on Handle; ERROR_TIMEOUT when none came.
APIRET HostWaitReadable(HFILE Handle, LONG TimeoutMs);

// Client half, held only while it is used: a lease on the pipe Name takes an instance when its
// holder needs one and gives it back once it has gone unused for LingerUs, so that clients which
// stay connected without talking do not keep the pipe's few instances from others. Whatever
// belongs to the connection rather than to one exchange is lost with the instance: the server
// sees a client go and a new one come. A lease stays with the server process that took its first
// instance: an instance taken later from another server process (the first has ended and a new
// one serves the name) is given back at once, and the lease is broken, ERROR_BROKEN_PIPE from
// then on. A thread of the layer's own gives idle instances back; in
// a forked child the parent's instances are closed before the child runs, and the child takes
// instances of its own. A lease is used by one thread at a time; HostOpenPipeLease and
// HostTakePipe pass through the dispatch point as HostOpenPipeClient.
struct HostPipeLease;
using HLEASE = HostPipeLease*;
// Takes an instance at once, as HostOpenPipeClient does (the same results), and holds it as
// after a HostGivePipe. TimeoutMs is the wait of every later HostTakePipe as well. LingerUs is in
// microseconds; 0 gives the instance back at every HostGivePipe.
APIRET HostOpenPipeLease(const char* Name, LONG TimeoutMs, ULONG LingerUs, HLEASE* Lease);
// The pipe handle to use (DosRead, DosWrite, HostWaitReadable; never DosClose) until the next
// HostGivePipe: the instance held, or a new one taken within the lease's time-out, with
// HostOpenPipeClient's results when none is had. ERROR_PIPE_BUSY also when another thread holds the
// lease's pipe.
APIRET HostTakePipe(HLEASE Lease, HFILE* Pipe);
// Ends the use that HostTakePipe began. Keep false (the exchange broke or cannot go on) gives the
// instance back at once; otherwise the lease keeps it for its linger, unless another client waits
// for an instance (HostPipeHasWaiters, asked at most once a millisecond): then it goes back at
// once, so that a program calling without pause shares the pipe's instances with the others.
void HostGivePipe(HLEASE Lease, BOOL32 Keep);
// Gives the lease's instance back now if it holds one that nobody uses, as its linger would later;
// its next HostTakePipe takes a new one. Returns whether it gave one back.
BOOL32 HostReleasePipe(HLEASE Lease);
// Gives the instance back and frees the lease. Null does nothing.
void HostClosePipeLease(HLEASE Lease);
// A number that differs between a process and a child it forks (0 in a process that was not
// forked after its first use of this layer), for state that a child must not share with its parent.
ULONG HostForkCount();
// Client half: from now on SIGINT, SIGTERM and SIGHUP run Cleanup (with the signal's number) on a
// thread of the layer's own, which then lets the signal take its effect (a handler installed at
// that moment runs; otherwise the signal ends the process as it would have without one). Cleanup
// may use the client calls (a thread of its own, not a signal handler); the process's other
// threads go on meanwhile, with the three signals blocked. A signal the process was started with
// ignored stays ignored. Call it once, in the main thread before any other thread starts; later
// calls do nothing.
APIRET HostRunOnEndingSignal(void (*Cleanup)(int Signal));

// ---------------------------------------------------------------------------------------------
// Gettable shared memory: one arena at the same address in every process of a root.

constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_EXECUTE = 0x0004;
constexpr ULONG PAG_COMMIT = 0x0010;
constexpr ULONG OBJ_GETTABLE = 0x0200;
constexpr ULONG PAG_SHARED = 0x2000;  // reported by DosQueryMem for a shared block

// Client half: allocates a block (Name must be null) and returns its base. This call, and
// DosGetSharedMem, DosFreeMem and DosQueryMem, wait for the arena table's lock at most
// ClientTableWaitMs (2 s; at once for a stopped holder, and for one that kept an earlier wait to
// its end without running, while it still holds it): ERROR_NOT_ENOUGH_MEMORY then.
APIRET DosAllocSharedMem(PVOID* Base, const char* Name, ULONG Size, ULONG Flags);
// Server half: gains Flags access (PAG_READ, or PAG_READ | PAG_WRITE) to the gettable block that
// holds Address (its base or any byte inside it), until the matching DosFreeMem.
// ERROR_INVALID_ADDRESS also when the arena file no longer reaches to the end of the block (or
// of its table): a process of the user may have cut it short, and its missing pages cannot be
// touched.
APIRET DosGetSharedMem(PVOID Address, ULONG Flags);
// One address field of a request, for HostGetClientSharedMem: the address (null for a field the
// request leaves out) and the access asked for (PAG_READ, or PAG_READ | PAG_WRITE). The call sets
// Held and Bytes.
struct HostGrant {
  PVOID Address;
  ULONG Flags;
  bool Held;    // a grant is out, for HostFreeClientSharedMem to give back
  ULONG Bytes;  // of a held field: its block's bytes from Address on, as DosQueryMem tells them
                // while the grant is out (0 when a test's script at the dispatch point answered)
  // Of a held field: where this process reaches the bytes at Address, in the mapping of the
  // client's arena (Address itself for the arena at ArenaBase), and that arena.
  PVOID Here = nullptr;
  uint32_t Arena = 0;
  bool Counted = false;  // the layer counts the grant as out, until HostFreeClientSharedMem
};
// Server half, for a request of the client process Client (HostQueryNPipeClient): DosGetSharedMem
// for each field with an address, in order, stopping at the first that fails, whose result it
// returns (NO_ERROR when every field with an address is held); the fields after it are left
// unheld. Only for a block that the client allocated and has not freed, or holds a grant on
// itself, in the arena Client->Arena names; ERROR_ACCESS_DENIED for any other block, and for every
// block of a client whose told arena was refused. So a request never reaches memory that is not
// its sender's, also when the arena file has been replaced under this process: a client that told
// its file is served from it, whichever file the root holds now; the blocks of a new file's
// clients that tell nothing are no blocks of theirs here, and their requests fail until the server
// maps the new file at ArenaBase: once no client process it has served still has the old file
// mapped (connected or not: a library connection gives its instance back when idle), no
// connection told it and no grant in it is out.
// Each field passes the dispatch point as a DosGetSharedMem of its address and access; the table
// is locked once for all of them (unless a test has armed the dispatch point). The table's lock is
// waited for only 50 ms (up to a second while its holder is at work), since any process of the
// user may hold it for good (asleep or stopped): ERROR_NOT_ENOUGH_MEMORY, with no field held,
// when it stays held.
APIRET HostGetClientSharedMem(HostGrant* Fields, ULONG Count, const HostProcess* Client);
// Gives back, in order, the grants of the held fields (each passes the dispatch point as a
// DosFreeMem of its address) and clears Held. NO_ERROR, or the result of the first give-back that
// failed; the others are given back all the same. While the table's lock stays held past the
// same short wait, the grants are given back by the next call of either that gets the lock.
APIRET HostFreeClientSharedMem(HostGrant* Fields, ULONG Count);
// Touching a granted block: the client may cut its block's file short at any moment, and a page it
// cut faults when touched. HostRunGuarded runs Work(Context) so that such a fault ends the work
// early instead of the process: false then, with whatever the work had done up to the fault. Work
// must take no lock, allocate nothing and hold nothing that would need undoing when cut off (it
// only reads and writes memory). Faults outside a guard end the process as before.
bool HostRunGuarded(void (*Work)(void*), void* Context);
// memcpy under the guard: false when a byte could not be reached.
bool HostCopyClientMemory(void* To, const void* From, size_t Bytes);
// For the owner of a block: frees it (once no grant on it is outstanding). For a process holding a
// grant: gives the grant back.
APIRET DosFreeMem(PVOID Address);
// Bytes from Address to the end of its block, and the access the caller holds.
APIRET DosQueryMem(PVOID Address, ULONG* Size, ULONG* Flags);

// The 32-bit address of a pointer into the arena and back (the arena lies below 4 GiB).
inline ULONG HostAddressOf(const void* Pointer) {
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(Pointer));
}
inline void* HostPointerAt(ULONG Address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(Address));
}
