// The tool's side of the pipe: one connection to the daemon and one open profile on it, over the
// client library's C++ layer. Every failure becomes a Failure with a one-line message: a transport
// failure ExitNoDaemon, a file the daemon refuses ExitDamaged or ExitIoError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/ombrix_client.hpp"
#include "tools/failure.h"

// Where the emulated system keeps its pipe and shared memory, for messages.
std::string NamespaceRootForMessages();

class DaemonConnection {
 public:
  // Connects, waiting up to WaitMs for an instance to take the client. When no daemon holds the
  // pipe it fails at once, unless AwaitStart: then it waits for one to start, up to WaitMs in all.
  explicit DaemonConnection(int32_t WaitMs, bool AwaitStart = false);
  ombrix::Connection& Client() { return Connection_; }

 private:
  ombrix::Connection Connection_;
};

// How many running programs hold Path open in the daemon (0 when none does); opens nothing.
int32_t HeldByDaemon(DaemonConnection& Connection, const std::string& Path);
// Whether the file Path is all the daemon knows of that profile: no running program holds it open
// and the daemon keeps no change of it that a save could not write. Reading the file then reads
// what the daemon would answer; opens nothing.
bool FileIsWholeProfile(DaemonConnection& Connection, const std::string& Path);

// Throws the Failure that a non-zero status of the client library stands for.
void CheckTransport(int32_t Status);

// Why the daemon refused a change of a change set (its result 4, 5, 6 or -1), as a clause.
std::string RefusalReason(int32_t Result);

// A profile opened through the daemon by its absolute name; closed by Close() or, on an error path,
// by the destructor (which reports nothing).
class ProfileSession {
 public:
  ProfileSession(DaemonConnection& Connection, const std::string& Path);
  ~ProfileSession();
  ProfileSession(const ProfileSession&) = delete;
  ProfileSession& operator=(const ProfileSession&) = delete;

  const std::string& Path() const { return Path_; }
  // The applications (App null) or the keys of the first application named *App, in profile
  // order, as the daemon lists them; nullopt when there is no such application.
  std::optional<std::vector<std::string>> List(const std::string* App);
  // The value of the first key named Key in the first application named App; nullopt when missing.
  std::optional<std::string> Read(const std::string& App, const std::string& Key);
  // The daemon's write request: sets Key to *Value, deletes Key (Value null) or deletes App (Key
  // null). Returns the daemon's result (0 done, 1 nothing found, -1 refused). Throws
  // Failure(ExitIoError) saying "read only" for a profile the daemon may not change.
  int32_t Write(const std::string& App, const std::string* Key, const std::string* Value);
  // The whole profile as the daemon holds it at one moment, in the binary file format. This and
  // Apply show a progress line on a terminal while they take long (progress_line.h).
  std::vector<uint8_t> Snapshot();
  // Applies Changes all or none in one request, saved once. Returns the daemon's answer: 0, 3
  // (applied but not yet saved), or a refusal (4, 5, 6, -1) with the index of the change refused.
  // A change set larger than the shared memory holds throws Failure(ExitIoError).
  ombrix::ChangeAnswer Apply(const std::vector<ombrix::Change>& Changes);
  // Throws Failure(ExitIoError), naming the cause, when the profile holds changes the daemon could
  // not save: after a write answered 0, that its save failed (a write answers 0 either way).
  void RequireSaved();
  // Closes the profile. Throws Failure(ExitIoError), naming the cause, when the daemon could not
  // save a change this session made, also when other programs hold the profile and the close is
  // not the last; a session that only read closes quietly.
  void Close();

 private:
  // Throws Failure(ExitIoError) when the daemon serves the profile read only: the reason a change
  // it answered -1 to was refused.
  void RefuseIfReadOnly();
  // After the daemon ended between an acknowledged change and the close (a stop): returns when the
  // file holds the one change this session made, and throws Failure naming what is known when it
  // does not or when the session made more than one.
  void ConfirmOnDisk(const Failure& Ended) const;
  // "the daemon could not save PATH: CAUSE" for the profile's lookup State.
  std::string UnsavedText(int32_t State) const;

  // The last change this session's writes made: Key null deletes the application, Value null the
  // key.
  struct WriteMade {
    std::string App;
    std::optional<std::string> Key;
    std::optional<std::string> Value;
  };

  DaemonConnection& Connection_;
  std::string Path_;
  int32_t Handle_ = -1;
  bool Changed_ = false;  // a write of this session changed the profile
  uint32_t WritesMade_ = 0;
  WriteMade LastWrite_;
};
