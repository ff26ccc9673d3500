// The connection to the daemon and one open profile on it.
#include "tools/daemon_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "tools/byte_text.h"
#include "tools/failure.h"
#include "tools/open_handles.h"
#include "tools/profile_files.h"
#include "tools/profile_text.h"
#include "tools/progress_line.h"

namespace {

constexpr ULONG NamespaceRootCapacity = 4096;
// How often a client that waits for a daemon to start looks again.
constexpr int32_t StartPollMs = 10;

// The cause in a lookup word, in words: the system's own text for an errno value.
std::string CauseText(int32_t State) {
  int32_t Cause = State & OMBRIX_LOOKUP_CAUSE_MASK;
  switch (Cause) {
    case 0:
      return "";
    case OMBRIX_CAUSE_NOT_A_PROFILE:
      return "the file holds no valid profile";
    case OMBRIX_CAUSE_TABLE_FULL:
      return "1024 profiles are open in the daemon";
    case OMBRIX_CAUSE_CHANGED_OUTSIDE:
      return "the file was changed on disk by another program since the daemon read it";
    default:
      return std::strerror(Cause);
  }
}

// What the daemon tells of Path; 0 (nothing to tell) when it cannot be asked.
int32_t LookupState(DaemonConnection& Connection, const std::string& Path) {
  int32_t Holders = 0;
  int32_t State = 0;
  if (OmbrixLookupProfile(Connection.Client().Get(), Path.c_str(), &Holders, &State) != 0) return 0;
  return State;
}

// Why the daemon answered -1 to an open: the cause it gives, or as judged from the file as this
// process sees it.
[[noreturn]] void ExplainRefusedOpen(DaemonConnection& Connection, const std::string& Path) {
  int32_t Cause = LookupState(Connection, Path) & OMBRIX_LOOKUP_CAUSE_MASK;
  std::error_code Error;
  std::filesystem::path Directory = std::filesystem::path(Path).parent_path();
  if (!std::filesystem::is_directory(Directory, Error)) {
    throw Failure(ExitNotFound, "no directory " + Directory.string() + " for " + Path);
  }
  if (std::filesystem::exists(Path, Error)) {
    FileInspection Inspection;
    try {
      Inspection = InspectProfileFile(Path);
    } catch (const Failure& Unreadable) {
      throw Failure(ExitIoError, std::string(Unreadable.what()) + " (the daemon refuses it)");
    }
    if (Inspection.Damaged) {
      throw Failure(ExitDamaged, DescribeDamage(Path, Inspection) + " (the daemon refuses it)");
    }
  }
  if (Cause != 0 && Cause != OMBRIX_CAUSE_NOT_A_PROFILE) {
    throw Failure(ExitIoError, "the daemon cannot open " + Path + ": " + CauseText(Cause));
  }
  throw Failure(ExitIoError, "the daemon cannot open " + Path +
                                 " (it cannot read or create the file there, or 1024 profiles "
                                 "are open)");
}

// Runs one call of the client layer and throws the Failure that its status stands for.
template <typename Call>
auto Transport(Call&& Run) -> decltype(Run()) {
  try {
    return Run();
  } catch (const ombrix::Error& Error) {
    CheckTransport(Error.Status());
    throw;  // not reached: every status the layer throws for is a failure
  }
}

// A daemon serves, but none of its instances took the connection within WaitMs (-1: the wait is
// not known here).
Failure BusyFailure(int32_t WaitMs) {
  std::string Within = WaitMs >= 0 ? "within " + std::to_string(WaitMs) + " ms" : "in time";
  return Failure(ExitNoDaemon, std::string("a daemon serves ") + ProfilePipeName + " under " +
                                   NamespaceRootForMessages() +
                                   ", but it is busy: none of its instances took the connection " +
                                   Within + " (try a longer --wait)");
}

// Connects within WaitMs. With AwaitStart, a pipe that no daemon holds yet is tried again every
// StartPollMs until a daemon has started and taken the connection, or WaitMs has passed.
ombrix::Connection Connect(int32_t WaitMs, bool AwaitStart) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point Deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
  auto MsLeft = [&] {
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return static_cast<int32_t>(Left > 0 ? Left : 0);
  };
  for (;;) {
    const int32_t Wait = AwaitStart ? MsLeft() : WaitMs;
    try {
      return ombrix::Connection(Wait);
    } catch (const ombrix::Error& Error) {
      int32_t Left = MsLeft();
      if (AwaitStart && Error.Status() == OMBRIX_ERROR_NO_DAEMON && Left > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(StartPollMs, Left)));
        continue;
      }
      if (Error.Status() == OMBRIX_ERROR_PIPE_BUSY) throw BusyFailure(WaitMs);
      CheckTransport(Error.Status());
      throw;
    }
  }
}

}  // namespace

std::string NamespaceRootForMessages() {
  char Root[NamespaceRootCapacity];
  if (HostQueryRoot(Root, sizeof Root) != NO_ERROR) return "a namespace root too long to name";
  return Root;
}

void CheckTransport(int32_t Status) {
  switch (Status) {
    case 0:
      return;
    case OMBRIX_ERROR_NO_DAEMON:
      throw Failure(ExitNoDaemon, std::string("no daemon serves ") + ProfilePipeName + " under " +
                                      NamespaceRootForMessages() + " \u2014 start ombrixd");
    case OMBRIX_ERROR_PIPE_BUSY:
      throw BusyFailure(-1);
    case OMBRIX_ERROR_BROKEN_PIPE:
      throw Failure(ExitNoDaemon, "the daemon ended the connection");
    case OMBRIX_ERROR_TIMEOUT:
      throw Failure(ExitNoDaemon, "the daemon did not answer in time");
    case OMBRIX_ERROR_NOT_ENOUGH_MEMORY:
      throw Failure(ExitIoError,
                    "no shared memory for the request under " + NamespaceRootForMessages());
    case ERROR_FILENAME_EXCED_RANGE:
      throw Failure(ExitNoDaemon, "the namespace root " + NamespaceRootForMessages() +
                                      " is too long: the pipe's socket path holds at most 107 "
                                      "bytes");
    case OMBRIX_ERROR_INVALID_PARAMETER:
      throw Failure(ExitUsage, "the client library cannot send that argument");
    default: {
      // A root the layer refuses is the usual cause; its own sentence says why.
      char Why[512];
      if (HostCheckRoot(Why, sizeof Why) != NO_ERROR) throw Failure(ExitNoDaemon, Why);
      throw Failure(ExitNoDaemon,
                    "the pipe to the daemon failed with error " + std::to_string(Status));
    }
  }
}

int32_t HeldByDaemon(DaemonConnection& Connection, const std::string& Path) {
  int32_t Holders = 0;
  int32_t State = 0;
  CheckTransport(OmbrixLookupProfile(Connection.Client().Get(), Path.c_str(), &Holders, &State));
  return Holders;
}

bool FileIsWholeProfile(DaemonConnection& Connection, const std::string& Path) {
  int32_t Holders = 0;
  int32_t State = 0;
  CheckTransport(OmbrixLookupProfile(Connection.Client().Get(), Path.c_str(), &Holders, &State));
  return Holders <= 0 && (State & OMBRIX_LOOKUP_UNSAVED) == 0;
}

DaemonConnection::DaemonConnection(int32_t WaitMs, bool AwaitStart)
    : Connection_(Connect(WaitMs, AwaitStart)) {}

ProfileSession::ProfileSession(DaemonConnection& Connection, const std::string& Path)
    : Connection_(Connection), Path_(Path) {
  int32_t Handle = Transport([&] { return Connection_.Client().OpenProfile(Path_); });
  if (Handle < 0) ExplainRefusedOpen(Connection_, Path_);
  OpenHandles().Add(Handle);
  Handle_ = Handle;
}

ProfileSession::~ProfileSession() {
  if (Handle_ < 0) return;
  OpenHandles().Remove(Handle_);
  try {
    Connection_.Client().CloseProfile(Handle_);
  } catch (const ombrix::Error&) {
    // Already on an error path: the first failure is the one to report.
  }
}

std::optional<std::vector<std::string>> ProfileSession::List(const std::string* App) {
  const char* AppName = App == nullptr ? nullptr : App->c_str();
  return Transport([&] { return Connection_.Client().ListNames(Handle_, AppName); });
}

std::optional<std::string> ProfileSession::Read(const std::string& App, const std::string& Key) {
  std::optional<std::vector<uint8_t>> Value =
      Transport([&] { return Connection_.Client().ReadValue(Handle_, App, Key); });
  if (!Value) return std::nullopt;
  return std::string(Value->begin(), Value->end());
}

int32_t ProfileSession::Write(const std::string& App, const std::string* Key,
                              const std::string* Value) {
  int32_t Result = Transport([&] {
    return Connection_.Client().Write(Handle_, App.c_str(), Key == nullptr ? nullptr : Key->c_str(),
                                      Value == nullptr ? nullptr : Value->data(),
                                      Value == nullptr ? 0 : static_cast<int32_t>(Value->size()));
  });
  if (Result == OMBRIX_RESULT_FAILED) RefuseIfReadOnly();
  if (Result == OMBRIX_RESULT_DONE) {
    Changed_ = true;
    WritesMade_++;
    LastWrite_ = {App, Key == nullptr ? std::nullopt : std::optional<std::string>(*Key),
                  Value == nullptr ? std::nullopt : std::optional<std::string>(*Value)};
  }
  return Result;
}

namespace {

constexpr char KeptText[] =
    "; it keeps the change in memory and tries again on the next request or close";

}  // namespace

std::string ProfileSession::UnsavedText(int32_t State) const {
  std::string Why = CauseText(State);
  return "the daemon could not save " + Path_ + (Why.empty() ? "" : ": ") + Why;
}

void ProfileSession::RequireSaved() {
  int32_t State = LookupState(Connection_, Path_);
  if ((State & OMBRIX_LOOKUP_UNSAVED) != 0)
    throw Failure(ExitIoError, UnsavedText(State) + KeptText);
}

void ProfileSession::ConfirmOnDisk(const Failure& Ended) const {
  const std::string Before =
      std::string(Ended.what()) + " before it confirmed the save of " + Path_;
  if (WritesMade_ != 1) {
    throw Failure(Ended.Code,
                  Before + "; read the file with --offline to see which changes it holds");
  }
  ProfileModel Profile;
  try {
    Profile = ReadProfileOffline(Path_);
  } catch (const Failure& Unreadable) {
    throw Failure(Ended.Code, Before + ", and the file cannot be read: " + Unreadable.what());
  }
  const WriteMade& W = LastWrite_;
  auto Named = [](const std::string& Wanted, const std::string& Stored) {
    return CompareNames(Wanted.c_str(), Stored.c_str()) == 0;
  };
  auto App = std::find_if(Profile.begin(), Profile.end(),
                          [&](const ProfileApp& A) { return Named(W.App, A.Name); });
  bool Holds = false;
  if (!W.Key) {
    Holds = App == Profile.end();
  } else if (App == Profile.end()) {
    Holds = !W.Value;
  } else {
    auto Key = std::find_if(App->Keys.begin(), App->Keys.end(),
                            [&](const ProfileKey& K) { return Named(*W.Key, K.Name); });
    Holds = W.Value ? Key != App->Keys.end() && Key->Value == *W.Value : Key == App->Keys.end();
  }
  if (!Holds) throw Failure(Ended.Code, Before + ": the file does not hold the change");
  std::fprintf(stderr, "ombrix: %s; the file holds the change\n", Before.c_str());
}

void ProfileSession::RefuseIfReadOnly() {
  int32_t State = LookupState(Connection_, Path_);
  if ((State & OMBRIX_LOOKUP_READ_ONLY) != 0) {
    throw Failure(ExitIoError, Path_ + " is read only (" + CauseText(State) +
                                   "): the daemon serves it for reading and changes nothing");
  }
}

std::vector<uint8_t> ProfileSession::Snapshot() {
  ProgressLine Progress("reading " + Path_ + " through the daemon");
  try {
    std::optional<std::vector<uint8_t>> Image = Connection_.Client().Snapshot(Handle_);
    if (!Image) throw Failure(ExitIoError, "the daemon refused a snapshot of " + Path_);
    return std::move(*Image);
  } catch (const ombrix::Error& Error) {
    if (Error.Status() == OMBRIX_ERROR_NOT_ENOUGH_MEMORY) {
      throw Failure(ExitIoError, "the image of " + Path_ +
                                     " is larger than the shared memory under " +
                                     NamespaceRootForMessages() +
                                     " can hold now (512 MiB for all programs at once); use "
                                     "export --offline for the file");
    }
    CheckTransport(Error.Status());
    throw;
  }
}

ombrix::ChangeAnswer ProfileSession::Apply(const std::vector<ombrix::Change>& Changes) {
  ProgressLine Progress("applying " + std::to_string(Changes.size()) + " changes to " + Path_ +
                        " through the daemon");
  try {
    ombrix::ChangeAnswer Answer = Connection_.Client().ApplyChanges(Handle_, Changes);
    if (Answer.Result == OMBRIX_RESULT_FAILED) RefuseIfReadOnly();
    return Answer;
  } catch (const ombrix::Error& Error) {
    if (Error.Status() == OMBRIX_ERROR_NOT_ENOUGH_MEMORY) {
      throw Failure(ExitIoError, "the " + std::to_string(Changes.size()) +
                                     " changes are more than the shared memory under " +
                                     NamespaceRootForMessages() +
                                     " can hold now (512 MiB for all programs at once); nothing "
                                     "was changed");
    }
    CheckTransport(Error.Status());
    throw;
  }
}

std::string RefusalReason(int32_t Result) {
  switch (Result) {
    case OMBRIX_RESULT_BAD_NAME:
      return "a name is longer than " + std::to_string(OMBRIX_MAX_NAME_LENGTH) + " bytes";
    case OMBRIX_RESULT_BAD_VALUE:
      return "the value is longer than " + std::to_string(OMBRIX_MAX_VALUE_SIZE) + " bytes";
    case OMBRIX_RESULT_TOO_LARGE:
      return "the profile could grow to 2 GiB, more than a profile file holds";
    case OMBRIX_RESULT_FAILED:
      return "the daemon refused the change set (is the profile still open?)";
    default:
      return "the daemon answered " + std::to_string(Result);
  }
}

void ProfileSession::Close() {
  int32_t Handle = Handle_;
  Handle_ = -1;
  OpenHandles().Remove(Handle);
  int32_t Result = 0;
  try {
    Result = Transport([&] { return Connection_.Client().CloseProfile(Handle); });
  } catch (const Failure& Ended) {
    // The daemon went (a stop ends it after it has saved what it holds, or named what it could
    // not): the file tells whether the change got there.
    if (!Changed_ || Ended.Code != ExitNoDaemon) throw;
    ConfirmOnDisk(Ended);
    return;
  }
  int32_t State = 0;
  if (Result == 1) {  // the last close, whose save failed
    State = LookupState(Connection_, Path_);
  } else if (Result == OMBRIX_RESULT_DONE && Changed_) {
    // A close that is not the last saves nothing, and a write answers 0 whether its save worked
    // or not: the profile's state tells (it holds unsaved changes when the save failed).
    State = LookupState(Connection_, Path_);
    if ((State & OMBRIX_LOOKUP_UNSAVED) == 0) return;
  } else {
    return;
  }
  std::string Unsaved = UnsavedText(State);
  if (Changed_) throw Failure(ExitIoError, Unsaved + KeptText);
  // A command that only read has nothing of its own unsaved: what it read is what the daemon
  // holds, and it shows it; the user still learns that the file lags behind.
  std::fprintf(stderr,
               "ombrix: %s; what was read is what the daemon holds, and it tries the save again on "
               "the next request or close\n",
               Unsaved.c_str());
}
