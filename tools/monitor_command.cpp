// ombrix monitor: prints every request the daemon answers, one line each, until interrupted. It
// reads the daemon's ring of served requests (host/request_ring.h) and never holds a pipe
// instance while it runs: the daemon is asked only for its status, at the start and after events
// were missed, to learn which file each handle names.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "host/platform/os2.h"
#include "host/request_ring.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/daemon_status.h"
#include "tools/failure.h"
#include "tools/profile_files.h"
#include "tools/time_text.h"

namespace {

constexpr ULONG IdleSleepMs = 2;
// The least time between two checks that the daemon still runs and that the ring's file is whole;
// they are made in passes that read nothing.
constexpr ULONG DaemonCheckMs = 500;

// The Has flags tell an argument that was given from one left out, since an empty string alone
// could mean either.
struct MonitorArgs {
  std::string File, App, Key;
  bool HasFile = false, HasApp = false, HasKey = false, Json = false, Values = false;
};

// The file each handle names: its name as opened and the file it leads to.
struct HandleName {
  std::string Name, Path;
};

std::string Resolve(const std::string& Name) {
  char Real[ResolvedPathCapacity];
  return HostResolvePath(Name.c_str(), Real, sizeof Real) == 0 ? Real : "";
}

// Run reads events from the ring and hands them to Show, which updates Handles_, finds the event's
// file, filters with Wanted and appends one line, as text or JSON, to Out_. Run then writes Out_
// once per pass. Handles_ gives a file to requests that carry just a handle, so it must follow the
// events in their order, including those the filter hides.
class Monitor {
 public:
  Monitor(const CommonOptions& Common, const MonitorArgs& A) : Common_(Common), A_(A) {
    if (A.HasFile) {
      File_ = AbsoluteFileName(A.File);
      FilePath_ = Resolve(File_);
    }
  }
  ExitCode Run();

 private:
  void LearnHandles();
  void Show(const RingEvent& E);
  bool Wanted(const RingEvent& E, const HandleName* Name) const;
  std::string Line(const RingEvent& E, const HandleName* Name) const;
  std::string JsonLine(const RingEvent& E, const HandleName* Name) const;

  // A reference, as is A_: both objects must outlive the monitor, which the lambda in
  // AddMonitorCommand sees to.
  const CommonOptions& Common_;
  const MonitorArgs& A_;
  std::string File_, FilePath_;
  // Keyed by the handle number the daemon gives. A close leaves its entry in place; a later open
  // that gets the same number overwrites it, and LearnHandles replaces the whole table.
  std::map<int32_t, HandleName> Handles_;
  std::string Out_;
};

// Asks for the status on a connection of its own, given back at once.
void Monitor::LearnHandles() {
  DaemonConnection Connection(Common_.WaitMs);
  DaemonStatus Status = QueryStatus(Connection);
  Handles_.clear();
  for (const HeldProfile& P : Status.Profiles) Handles_[P.Record.Handle] = {P.FileName, P.Path};
}

std::string RequestName(const RingEvent& E) {
  switch (E.Code) {
    case RequestOpen:
      return "open";
    case RequestClose:
      return "close";
    case RequestQuery:
      return "query";
    case RequestWrite:
      // A write request stands for several operations, told apart by what is absent: an
      // application without a key is delete-app, a key without a value is delete, a key with a
      // value is write. With neither name it stays write.
      if (E.KeyLength == RingAbsent) return E.AppLength == RingAbsent ? "write" : "delete-app";
      return (E.Flags & RingValueGiven) != 0 ? "write" : "delete";
    case RequestSnapshot:
      return "snapshot";
    case RequestChangeSet:
      return "change-set";
    case RequestStatus:
      return "status";
    case RequestLookup:
      return "lookup";
    default:
      return "request " + std::to_string(E.Code);
  }
}

// Length is the name's full length, which can exceed what Field holds, so the copy stops at
// RingNameRoom. A negative length stands for a name with no bytes to show and gives an empty
// string.
std::string NameOf(const char* Field, int32_t Length) {
  if (Length < 0) return "";
  return std::string(Field, static_cast<size_t>(Length) < RingNameRoom ? static_cast<size_t>(Length)
                                                                       : RingNameRoom);
}

// Whether the name the event kept is Wanted: for a name cut to RingNameRoom bytes, one of its
// full length that begins with the bytes kept.
bool NameMatches(const char* Field, int32_t Length, const std::string& Wanted) {
  if (Length < 0 || static_cast<size_t>(Length) != Wanted.size()) return false;
  std::string Kept = NameOf(Field, Length);
  return Wanted.compare(0, Kept.size(), Kept) == 0;
}

bool Monitor::Wanted(const RingEvent& E, const HandleName* Name) const {
  // APP and KEY follow FILE on the command line, so neither can be given without it, and no file
  // means no filter.
  if (!A_.HasFile) return true;
  if (Name == nullptr) return false;
  // Either the name as opened or the resolved path will do. The emptiness test matters because
  // Resolve gives "" for a path it cannot resolve, and two such files would otherwise count as the
  // same.
  if (Name->Name != File_ && (FilePath_.empty() || Name->Path != FilePath_)) return false;
  if (A_.HasApp && !NameMatches(E.App, E.AppLength, A_.App)) return false;
  return !A_.HasKey || NameMatches(E.Key, E.KeyLength, A_.Key);
}

// A name as JSON text, with "..." after one that the ring kept only in part.
std::string Shown(const char* Field, int32_t Length) {
  // Tested before the cast below, which would turn a negative marker into a huge length. Callers
  // leave out RingAbsent themselves.
  if (Length == RingTooLong) return "(a name longer than 65534 bytes)";
  std::string Text = JsonBytes(NameOf(Field, Length));
  return static_cast<uint32_t>(Length) > RingNameRoom ? Text + "..." : Text;
}

std::string FileOf(const RingEvent& E, const HandleName* Name) {
  if (E.FileNameLength > 0) {
    return std::string(reinterpret_cast<const char*>(E.FileName), E.FileNameLength);
  }
  return Name != nullptr ? Name->Name : "";
}

std::string Monitor::Line(const RingEvent& E, const HandleName* Name) const {
  std::string Out =
      ClockText(E.TimeNs, false) + " " + std::to_string(E.Pid) + " " +
      (E.Command[0] ? std::string(E.Command, strnlen(E.Command, sizeof E.Command)) : "?") + " " +
      RequestName(E);
  std::string File = FileOf(E, Name);
  if (!File.empty()) Out += " " + File;
  if (E.Code != RequestOpen && E.Code != RequestLookup && E.Handle >= 0 && File.empty()) {
    Out += " handle " + std::to_string(E.Handle);
  }
  if (E.AppLength != RingAbsent) Out += " " + Shown(E.App, E.AppLength);
  if (E.KeyLength != RingAbsent) Out += " " + Shown(E.Key, E.KeyLength);
  if (E.Code == RequestWrite && (E.Flags & RingValueGiven) != 0) {
    Out += " " + std::to_string(E.Asked) + " bytes";
    if (A_.Values) {
      Out += " " + JsonBytes(std::string(reinterpret_cast<const char*>(E.Value), E.ValueKept));
      // A write of 100 bytes of which 64 were kept ends in "...". The test for more than 0 comes
      // first because the cast would make a negative size look large.
      if (E.Asked > 0 && static_cast<uint32_t>(E.Asked) > E.ValueKept) Out += "...";
    }
  }
  if (E.Code == RequestChangeSet) Out += " " + std::to_string(E.Asked) + " changes";
  Out +=
      (E.Code == RequestOpen && E.Result >= 0 ? " -> handle " : " -> ") + std::to_string(E.Result);
  if (E.Code == RequestQuery || E.Code == RequestSnapshot || E.Code == RequestStatus) {
    Out += ", size " + std::to_string(E.Size);
  }
  char Took[32];
  snprintf(Took, sizeof Took, ", %.1f us\n", static_cast<double>(E.DurationNs) / 1000.0);
  return Out + Took;
}

// Members depend on the event, so a script can tell the cases apart: an absent name has no member,
// one too long is null with a TooLong flag, and one cut short comes with a Length member that
// gives its full length.
std::string Monitor::JsonLine(const RingEvent& E, const HandleName* Name) const {
  std::string Out =
      "{\"time\": \"" + ClockText(E.TimeNs, true) + "\", \"pid\": " + std::to_string(E.Pid) +
      ", \"command\": " + JsonBytes(std::string(E.Command, strnlen(E.Command, sizeof E.Command))) +
      ", \"request\": \"" + RequestName(E) + "\"";
  std::string File = FileOf(E, Name);
  Out += ", \"file\": " + (File.empty() ? std::string("null") : JsonBytes(File));
  Out += ", \"handle\": " + std::to_string(E.Handle);
  if (E.AppLength == RingTooLong) Out += ", \"application\": null, \"applicationTooLong\": true";
  if (E.KeyLength == RingTooLong) Out += ", \"key\": null, \"keyTooLong\": true";
  if (E.AppLength >= 0) {
    Out += ", \"application\": " + JsonBytes(NameOf(E.App, E.AppLength));
    if (static_cast<uint32_t>(E.AppLength) > RingNameRoom) {
      Out += ", \"applicationLength\": " + std::to_string(E.AppLength);
    }
  }
  if (E.KeyLength >= 0) {
    Out += ", \"key\": " + JsonBytes(NameOf(E.Key, E.KeyLength));
    if (static_cast<uint32_t>(E.KeyLength) > RingNameRoom) {
      Out += ", \"keyLength\": " + std::to_string(E.KeyLength);
    }
  }
  if (E.Code == RequestWrite) Out += ", \"valueSize\": " + std::to_string(E.Asked);
  if (E.Code == RequestWrite && A_.Values && (E.Flags & RingValueGiven) != 0) {
    Out += ", \"value\": " +
           JsonBytes(std::string(reinterpret_cast<const char*>(E.Value), E.ValueKept));
    Out += std::string(", \"valueWhole\": ") +
           (E.Asked <= 0 || static_cast<uint32_t>(E.Asked) <= E.ValueKept ? "true" : "false");
  }
  if (E.Code == RequestQuery) Out += ", \"bufferSize\": " + std::to_string(E.Asked);
  if (E.Code == RequestChangeSet) Out += ", \"changes\": " + std::to_string(E.Asked);
  Out += ", \"result\": " + std::to_string(E.Result) + ", \"size\": " + std::to_string(E.Size);
  char Took[48];
  snprintf(Took, sizeof Took, ", \"durationUs\": %.1f}\n",
           static_cast<double>(E.DurationNs) / 1000.0);
  return Out + Took;
}

void Monitor::Show(const RingEvent& E) {
  const HandleName* Name = nullptr;
  // Done before the search below, so that an event carrying its new handle finds the file just
  // opened and not the one the number meant before.
  if (E.Code == RequestOpen && E.Result >= 0) {
    std::string Opened(reinterpret_cast<const char*>(E.FileName), E.FileNameLength);
    Handles_[E.Result] = {Opened, Resolve(Opened)};
  }
  if (E.Code != RequestLookup && E.Code != RequestStatus) {
    auto Found = Handles_.find(E.Handle);
    if (Found != Handles_.end()) Name = &Found->second;
  }
  if (E.Code == RequestLookup) {
    // A lookup names its file itself.
    static HandleName Asked;
    // Static, because Name still points at it after this block, until the line is built; the next
    // lookup overwrites it.
    Asked.Name.assign(reinterpret_cast<const char*>(E.FileName), E.FileNameLength);
    Asked.Path = Resolve(Asked.Name);
    Name = &Asked;
  }
  // Filtering comes last: an open of a file not asked for must still change Handles_, or a reused
  // number would show under its old file.
  if (!Wanted(E, Name)) return;
  Out_ += A_.Json ? JsonLine(E, Name) : Line(E, Name);
}

// The loop has no normal exit: it runs until a Failure is thrown or a signal ends the tool.
ExitCode Monitor::Run() {
  LearnHandles();
  RingReader Reader;
  APIRET Attached = AttachRing(&Reader);
  if (Attached == ERROR_PIPE_BUSY) {
    throw Failure(ExitNoDaemon, "every place for a monitor is taken (" +
                                    std::to_string(RingMonitorRoom) + " monitors run)");
  }
  if (Attached != 0) {
    throw Failure(ExitNoDaemon, "the daemon keeps no ring of requests under " +
                                    NamespaceRootForMessages() + " (an older daemon?)");
  }
  // Releases the place on the ring when a Failure leaves the loop. It points at Reader itself, so
  // after a renewal it detaches the new ring.
  std::unique_ptr<RingReader, void (*)(RingReader*)> Detach(&Reader, DetachRing);
  // Copied out of the ring, since a ring cut short reads as zeros and the check below still needs
  // the pid.
  int32_t DaemonPid = Reader.Ring->DaemonPid;
  uint64_t ToldMissed = 0;
  ULONG LastCheck = HostQueryMsCount();
  RingEvent Event;
  for (;;) {
    bool Any = false;
    while (ReadEvent(&Reader, &Event)) {
      if (Reader.Missed != ToldMissed) break;
      Show(Event);
      Any = true;
      if (Out_.size() > 65536) break;
    }
    if (Reader.Missed != ToldMissed) {
      // With 5 told and 12 missed in all, this reports 7 new ones.
      uint64_t Now = Reader.Missed - ToldMissed;
      ToldMissed = Reader.Missed;
      Out_ += A_.Json ? "{\"missed\": " + std::to_string(Now) +
                            ", \"missedInAll\": " + std::to_string(ToldMissed) + "}\n"
                      : "... " + std::to_string(Now) + " requests missed (" +
                            std::to_string(ToldMissed) +
                            " in all): this monitor fell behind the daemon\n";
      // A handle may have been closed and given to another file meanwhile.
      LearnHandles();
      Any = true;
    }
    if (!Out_.empty()) {
      WriteOut(Out_);
      Out_.clear();
      if (std::fflush(stdout) != 0) throw Failure(ExitIoError, "cannot write to standard output");
    }
    if (Any) continue;
    if (HostQueryMsCount() - LastCheck >= DaemonCheckMs) {
      LastCheck = HostQueryMsCount();
      HostProcess Daemon{};
      if (HostQueryProcess(DaemonPid, &Daemon) != 0) {
        throw Failure(ExitNoDaemon, "the daemon (pid " + std::to_string(DaemonPid) + ") ended");
      }
      // Another process cut the ring's file short: it reads as zeros here (or, grown back, in
      // the file), and the daemon makes a new one at its next sweep, attached to once it is there.
      bool Cut = HostRootFileCut(Reader.Ring) ||
                 std::atomic_ref<uint32_t>(Reader.Ring->Magic).load(std::memory_order_acquire) !=
                     RingMagic;
      // Attached before the old one is let go: while this fails because the daemon has not made
      // its new ring yet, Reader stays as it is and the next check tries again.
      RingReader Renewed;
      if (Cut && AttachRing(&Renewed) == 0) {
        DetachRing(&Reader);
        Reader = Renewed;
        // The new reader has a count of its own. Comparing it with the old total would report a
        // false gap: 0 against 12 told wraps to a huge unsigned number.
        ToldMissed = Reader.Missed;
        Out_ += A_.Json ? "{\"ringCut\": true}\n"
                        : "... the ring of requests was cut short by another process: the "
                          "requests meanwhile were missed\n";
        LearnHandles();
        continue;
      }
    }
    DosSleep(IdleSleepMs);
  }
}

}  // namespace

// The arguments live in a shared_ptr because CLI11 fills them in during the parse, after this
// function has returned, and the lambda reads them later still. Common is held by reference and
// must outlive the Subcommand.
Subcommand AddMonitorCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<MonitorArgs>();
  CLI::App* Command = Tool.add_subcommand(
      "monitor",
      "print every request the daemon answers (time, process, request, result, how long it "
      "took), one line each, until interrupted; it holds no pipe instance meanwhile");
  Command->add_option("FILE", A->File, "only the requests on this profile file")
      ->each([A](const std::string&) { A->HasFile = true; });
  Command->add_option("APP", A->App, "only those that name this application")
      ->each([A](const std::string&) { A->HasApp = true; });
  Command->add_option("KEY", A->Key, "only those that name this key")
      ->each([A](const std::string&) { A->HasKey = true; });
  Command->add_flag("--json", A->Json, "one JSON object per request and line");
  Command->add_flag("--values", A->Values,
                    "show the values written (their first 64 bytes), not only their sizes");
  AddExamples(Command,
              "$ ombrix monitor my.ini  # until Ctrl-C\n"
              "03:16:50.034369 9076 ombrix open /home/me/my.ini -> handle 1, 91.5 us\n"
              "03:16:50.034846 9076 ombrix write /home/me/my.ini \"Window\" \"Width\" 3 bytes -> "
              "0, 131.7 us\n"
              "03:16:50.034995 9076 ombrix close /home/me/my.ini -> 0, 5.9 us\n"
              "$ ombrix monitor my.ini Window --values  # until Ctrl-C\n"
              "03:16:50.826542 9077 ombrix write /home/me/my.ini \"Window\" \"Width\" 3 bytes "
              "\"800\" -> 0, 217.0 us\n"
              "03:16:50.830608 9080 ombrix query /home/me/my.ini \"Window\" \"Width\" -> 0, size "
              "3, 16.1 us\n");
  return Subcommand{Command, [&Common, A] {
                      // Typed takes the tool's options, which are settled once the command line is
                      // parsed, so the names are converted here, in a copy. Taken must stay alive
                      // while M runs, as M refers to it.
                      MonitorArgs Taken = *A;
                      Taken.App = Typed(Common, Taken.App);
                      Taken.Key = Typed(Common, Taken.Key);
                      Monitor M(Common, Taken);
                      return M.Run();
                    }};
}
