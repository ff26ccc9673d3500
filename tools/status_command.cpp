// ombrix status: whether a daemon serves the pipe, and what it holds: each open profile with the
// processes that hold it, its unsaved changes and why its last save failed, and the daemon's
// counters; readable or as one JSON object, for every profile or for one file. It fails with
// ExitNoDaemon when no daemon serves or none is free; with a wait given it waits up to that long
// for one to start.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "tools/byte_text.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/daemon_status.h"
#include "tools/failure.h"
#include "tools/profile_files.h"

namespace {

// Asks the daemon once for its state and prints it in one of three shapes: a readable report, one
// JSON object, or the line of a single file. RunStatus takes the whole DaemonStatus, picks the
// profiles to show as pointers into it, and passes both to Readable or Json, or the profiles alone
// to ProfileLine. Readable and Json add the header's figures themselves and leave a profile's part
// to ProfileLine and JsonProfile. The two arrays below label the request counters by position, so
// their order must be that of Requests.
constexpr const char* KindNames[] = {"open",       "close",  "query",  "write",  "snapshot",
                                     "change set", "status", "lookup", "dropped"};
// The same kinds in the same order, spelled as JSON member names: "change set" becomes
// "changeSet".
constexpr const char* KindKeys[] = {"open",      "close",  "query",  "write",  "snapshot",
                                    "changeSet", "status", "lookup", "dropped"};
// A counter added to Requests stops the build until KindNames has a label for it; KindKeys needs
// one at the same index.
static_assert(std::size(KindNames) == std::size(OmbrixStatusHeader{}.Requests));

struct StatusArgs {
  std::string File;
  bool HasFile = false, Json = false;
};

// A wall-clock time as "2027-01-02 01:02:03 UTC"; "never" for 0.
std::string TimeText(int64_t Ns, bool Iso = false) {
  // The Iso form is put into the JSON as it stands, so it brings its own quotes, and a missing
  // time is the bare word null.
  if (Ns == 0) return Iso ? "null" : "never";
  time_t Seconds = static_cast<time_t>(Ns / 1000000000);
  struct tm Utc;
  gmtime_r(&Seconds, &Utc);
  char Text[64];
  if (Iso) {
    // tm_year counts from 1900 and tm_mon from 0. The milliseconds are cut, not rounded: an Ns of
    // 1234567890 is second 1 and .234.
    snprintf(Text, sizeof Text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", Utc.tm_year + 1900,
             Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec,
             static_cast<int>(Ns / 1000000 % 1000));
  } else {
    strftime(Text, sizeof Text, "%Y-%m-%d %H:%M:%S UTC", &Utc);
  }
  return Text;
}

// The daemon's own cause is tested first, because strerror knows only the system's error numbers.
std::string ErrorText(int32_t Error) {
  if (Error == OMBRIX_CAUSE_CHANGED_OUTSIDE) return "the file changed behind the daemon";
  return std::strerror(Error);
}

std::string ProfileLine(const HeldProfile& P) {
  const OmbrixStatusProfile& R = P.Record;
  std::string Line = P.FileName + ": " + Counted(static_cast<uint64_t>(R.OpenCount), "open");
  if (P.Holders.empty()) {
    Line += ", held by no running process";
  } else {
    Line += ", held by";
    // The first holder follows a space and the later ones a comma, as in "held by 812 (edit, 2
    // opens), 900 (?, uses it without an open)"; the ? stands for an empty command.
    const char* Comma = " ";
    for (const Holder& H : P.Holders) {
      Line += Comma + std::to_string(H.Pid) + " (" + (H.Command.empty() ? "?" : H.Command) +
              (H.Opens == 0 ? ", uses it without an open"
                            : ", " + Counted(static_cast<uint64_t>(H.Opens), "open")) +
              ")";
      Comma = ", ";
    }
  }
  // The path is added only where it differs from the name the profile was opened under.
  if (P.Path != P.FileName) Line += "; the file is " + P.Path;
  if (R.Flags & OMBRIX_STATUS_UNSAVED) Line += "; UNSAVED CHANGES";
  if (R.Flags & OMBRIX_STATUS_READ_ONLY) Line += "; read only (" + ErrorText(R.ReadOnlyCause) + ")";
  if (R.Flags & OMBRIX_STATUS_CHANGED_OUTSIDE) Line += "; changed on disk, not read again";
  if (R.Rereads > 0)
    Line += "; read again " + Counted(R.Rereads, "time") + " after outside changes";
  // A reason means the last save failed and still stands. A failure time without a reason is an
  // older failure that a later save made good.
  if (!P.Reason.empty()) {
    Line += "; the save at " + TimeText(R.LastSaveFailedNs) + " failed: " + P.Reason;
  } else if (R.LastSaveFailedNs != 0) {
    Line += "; a save failed at " + TimeText(R.LastSaveFailedNs) + ", a later one succeeded";
  }
  return Line + "\n";
}

std::string Readable(const DaemonStatus& S, const std::vector<const HeldProfile*>& Shown) {
  const OmbrixStatusHeader& H = S.Header;
  std::string Out = std::string("a daemon serves ") + ProfilePipeName + " under " +
                    NamespaceRootForMessages() + "\n";
  // strnlen stops at the end of the field, so a version that fills it without a zero byte is still
  // read within bounds.
  Out += "ombrixd " + std::string(H.Version, strnlen(H.Version, sizeof H.Version)) + ", pid " +
         std::to_string(H.DaemonPid) + ", serving since " + TimeText(H.StartedNs) + "\n";
  Out += "instances: " + std::to_string(H.InstancesBusy) + " busy (this status's included), " +
         std::to_string(H.InstancesIdle) + " idle; " +
         (H.ClientsWaiting ? "clients wait for one" : "no client waits") + "; " +
         Counted(H.Monitors, "monitor") + "\n";
  Out += "requests:";
  for (size_t k = 0; k < std::size(KindNames); ++k) {
    Out += (k == 0 ? " " : ", ") + std::to_string(H.Requests[k]) + " " + KindNames[k];
  }
  Out += "\nsaves: " + std::to_string(H.Saves) + " written, " + std::to_string(H.FailedSaves) +
         " failed; " + Counted(H.OpensReclaimed, "open") + " of ended processes reclaimed; " +
         Counted(H.OutsideChanges, "outside change") + " noticed\n";
  Out += Counted(H.ProfileCount, "profile") + " open\n";
  // Only these lines depend on Shown; the figures above them are for the whole daemon.
  for (const HeldProfile* P : Shown) Out += ProfileLine(*P);
  return Out;
}

// Builds one object without a line end, so that Json can join several with commas. Names, paths
// and commands go through JsonBytes, which gives them their quotes.
std::string JsonProfile(const HeldProfile& P) {
  const OmbrixStatusProfile& R = P.Record;
  std::string Out = "{\"file\": " + JsonBytes(P.FileName) + ", \"path\": " + JsonBytes(P.Path) +
                    ", \"handle\": " + std::to_string(R.Handle) +
                    ", \"opens\": " + std::to_string(R.OpenCount) + ", \"holders\": [";
  for (size_t h = 0; h < P.Holders.size(); ++h) {
    // One operand has to be a std::string, since two character pointers cannot be added.
    Out += (h ? ", " : "") + std::string("{\"pid\": ") + std::to_string(P.Holders[h].Pid) +
           ", \"command\": " + JsonBytes(P.Holders[h].Command) +
           ", \"opens\": " + std::to_string(P.Holders[h].Opens) + "}";
  }
  Out += std::string("], \"unsaved\": ") + (R.Flags & OMBRIX_STATUS_UNSAVED ? "true" : "false");
  Out += std::string(", \"readOnly\": ") + (R.Flags & OMBRIX_STATUS_READ_ONLY ? "true" : "false");
  Out +=
      ", \"readOnlyCause\": " + (R.ReadOnlyCause ? JsonBytes(ErrorText(R.ReadOnlyCause)) : "null");
  Out += std::string(", \"changedOutside\": ") +
         (R.Flags & OMBRIX_STATUS_CHANGED_OUTSIDE ? "true" : "false");
  Out += ", \"rereads\": " + std::to_string(R.Rereads);
  Out += ", \"lastSaveFailed\": " + TimeText(R.LastSaveFailedNs, true);
  // The read-only cause is written as text, this one as the bare error number; for both, 0 becomes
  // null.
  Out += ", \"lastSaveError\": " + (R.LastSaveError ? std::to_string(R.LastSaveError) : "null");
  Out += ", \"lastSaveReason\": " + (P.Reason.empty() ? "null" : JsonBytes(P.Reason)) + "}";
  return Out;
}

// With a file that is not open the object is still complete, and "profiles" is an empty array.
std::string Json(const DaemonStatus& S, const std::vector<const HeldProfile*>& Shown) {
  const OmbrixStatusHeader& H = S.Header;
  std::string Out = "{\"pipe\": " + JsonBytes(ProfilePipeName) +
                    ", \"root\": " + JsonBytes(NamespaceRootForMessages()) + ", \"version\": " +
                    JsonBytes(std::string(H.Version, strnlen(H.Version, sizeof H.Version))) +
                    ", \"pid\": " + std::to_string(H.DaemonPid) +
                    ", \"started\": " + TimeText(H.StartedNs, true) +
                    ", \"instances\": {\"busy\": " + std::to_string(H.InstancesBusy) +
                    ", \"idle\": " + std::to_string(H.InstancesIdle) + "}" +
                    ", \"clientsWaiting\": " + (H.ClientsWaiting ? "true" : "false") +
                    ", \"monitors\": " + std::to_string(H.Monitors) + ", \"requests\": {";
  for (size_t k = 0; k < std::size(KindKeys); ++k) {
    Out +=
        (k ? ", " : "") + std::string("\"") + KindKeys[k] + "\": " + std::to_string(H.Requests[k]);
  }
  Out += "}, \"saves\": " + std::to_string(H.Saves) +
         ", \"failedSaves\": " + std::to_string(H.FailedSaves) +
         ", \"opensReclaimed\": " + std::to_string(H.OpensReclaimed) +
         ", \"outsideChanges\": " + std::to_string(H.OutsideChanges) + ", \"profiles\": [";
  for (size_t i = 0; i < Shown.size(); ++i) Out += (i ? ", " : "") + JsonProfile(*Shown[i]);
  return Out + "]}\n";
}

// Whether P is the profile of Path: opened under that name, or held for the file it leads to.
bool IsProfileOf(const HeldProfile& P, const std::string& Path, const std::string& Resolved) {
  // An empty Resolved means the path could not be resolved; without the test it would match a
  // profile whose Path is empty.
  return P.FileName == Path || (!Resolved.empty() && P.Path == Resolved);
}

ExitCode RunStatus(const CommonOptions& Common, const StatusArgs& A) {
  // Given a wait, status waits for a daemon that is still starting (ombrixd & ombrix status
  // --wait 2000); without one it answers at once when none runs.
  DaemonConnection Connection(Common.WaitMs, Common.WaitGiven);
  DaemonStatus S = QueryStatus(Connection);
  // These point into S.Profiles, so S must stay alive and unchanged until the output is written.
  std::vector<const HeldProfile*> Shown;
  std::string Path, Resolved;
  if (A.HasFile) {
    Path = AbsoluteFileName(A.File);
    char Real[ResolvedPathCapacity];
    // A failure here is no error: a file that cannot be resolved is then looked up by its absolute
    // name alone.
    if (HostResolvePath(Path.c_str(), Real, sizeof Real) == 0) Resolved = Real;
  }
  for (const HeldProfile& P : S.Profiles) {
    if (!A.HasFile || IsProfileOf(P, Path, Resolved)) Shown.push_back(&P);
  }
  // JSON is tested first, so with a file as well the answer keeps the full object and only its
  // profiles are narrowed.
  if (A.Json) {
    WriteOut(Json(S, Shown));
  } else if (A.HasFile) {
    // One file: only its line, or a line that says nobody holds it.
    if (Shown.empty()) WriteOut(Path + ": not open in the daemon; no program holds it\n");
    for (const HeldProfile* P : Shown) WriteOut(ProfileLine(*P));
  } else {
    WriteOut(Readable(S, Shown));
  }
  // A file that nobody holds is an answer too, and ends in success.
  return ExitSuccess;
}

}  // namespace

Subcommand AddStatusCommand(CLI::App& Tool, const CommonOptions& Common) {
  // Shared, because the parser writes through it and the callbacks use it after this function has
  // returned. Common is held by reference and must outlive the command.
  auto A = std::make_shared<StatusArgs>();
  CLI::App* Status = Tool.add_subcommand(
      "status",
      "tell whether a daemon serves the pipe, and where, and what it holds: each open profile "
      "with the processes that hold it and its unsaved changes; with --wait MS, wait up to MS "
      "for a daemon to start");
  Status->add_option("FILE", A->File, "only this profile file: who holds it, if anyone")
      ->each([A](const std::string&) { A->HasFile = true; });
  Status->add_flag("--json", A->Json, "one JSON object (see man ombrix)");
  AddExamples(Status,
              "$ ombrix status my.ini\n"
              "/home/me/my.ini: not open in the daemon; no program holds it\n"
              "$ ombrix status\n"
              "a daemon serves \\PIPE\\OMBX\\PRF under /dev/shm/os2emu-1000\n"
              "ombrixd 1.0.0, pid ..., serving since ...\n"
              "...\n"
              "$ ombrix status --json\n"
              "{\"pipe\": \"\\\\PIPE\\\\OMBX\\\\PRF\", \"root\": \"/dev/shm/os2emu-1000\", ...\n");
  return Subcommand{Status, [&Common, A] { return RunStatus(Common, *A); }};
}
