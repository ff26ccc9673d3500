// ombrix watch: prints each change to a profile file as it lands on disk, until interrupted. It
// watches the file's directory rather than the file, since every save puts a new file in place
// under the name (the daemon's, or anyone else's), and compares what the file holds after each
// change to the name with what it held before.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "host/platform/os2.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"
#include "tools/failure.h"
#include "tools/profile_diff.h"
#include "tools/profile_files.h"
#include "tools/time_text.h"

namespace {

struct WatchArgs {
  std::string File, App, Key;
  bool HasApp = false, HasKey = false, Json = false;
};

// What the file holds now; nothing while it is missing (between the renames of a save) or damaged
// (a writer that writes in place has not finished).
std::optional<ProfileModel> Snapshot(const std::string& Path) {
  try {
    return ReadProfileOffline(Path);
  } catch (const Failure& Error) {
    if (Error.Code != ExitNotFound && Error.Code != ExitDamaged) throw;
    return std::nullopt;
  }
}

// Where saves put the file: the name's real directory and last component, links followed.
std::pair<std::string, std::string> WatchedName(const std::string& Path) {
  char Resolved[ResolvedPathCapacity];
  if (HostResolvePath(Path.c_str(), Resolved, sizeof Resolved) != 0) {
    throw Failure(ExitIoError, "cannot tell where " + Path + " leads");
  }
  std::string Real = Resolved;
  size_t Slash = Real.rfind('/');
  return {Slash == 0 ? "/" : Real.substr(0, Slash), Real.substr(Slash + 1)};
}

bool Touches(const char* Names, ULONG Length, const std::string& Name) {
  for (ULONG At = 0; At < Length; At += static_cast<ULONG>(std::strlen(Names + At)) + 1) {
    if (Name == Names + At) return true;
  }
  return false;
}

void Print(const CommonOptions& Common, const WatchArgs& A, const std::string& Path,
           const std::vector<ProfileChange>& Changes) {
  std::string Out;
  ByteForms Forms = FormsOf(Common.Page.get());
  std::string Time = ClockText(HostQueryWallClockNs(), A.Json);  // when it was seen
  for (const ProfileChange& Change : Changes) {
    if (A.HasKey && Change.Key != A.Key) continue;
    if (A.Json) {
      // The change's own object, with the time and the file first.
      Out += "{\"time\": \"" + Time + "\", \"file\": " + JsonBytes(Path) + ", " +
             ChangeJson(Change).substr(1) + "\n";
    } else {
      Out += Time + " " + FormatChange(Change, Forms);
    }
  }
  WriteOut(Out);
  if (std::fflush(stdout) != 0) throw Failure(ExitIoError, "cannot write to standard output");
}

ExitCode RunWatch(const CommonOptions& Common, WatchArgs A) {
  A.App = Typed(Common, A.App);
  A.Key = Typed(Common, A.Key);
  std::string Path = RequireProfile(AbsoluteFileName(A.File));
  auto [Directory, Name] = WatchedName(Path);
  HWATCH Raw = nullptr;
  // The watch starts before the first read, so that no change can fall between them.
  if (APIRET Error = HostOpenDirectoryWatch(Directory.c_str(), &Raw); Error != 0) {
    throw Failure(ExitIoError, "cannot watch the directory " + Directory + " (error " +
                                   std::to_string(Error) + ")");
  }
  std::unique_ptr<HostDirectoryWatch, void (*)(HWATCH)> Watch(Raw, HostCloseDirectoryWatch);
  ProfileModel Last = ReadProfileOffline(Path);
  std::vector<char> Names(HostWatchNamesCapacity);
  bool ToldLost = false;
  for (;;) {
    ULONG Length = 0;
    ULONG Events = 0;
    APIRET Error = HostReadDirectoryWatch(Watch.get(), -1, Names.data(),
                                          static_cast<ULONG>(Names.size()), &Length, &Events);
    if (Error == ERROR_TIMEOUT) continue;
    if (Error != 0) throw Failure(ExitIoError, "the watch of " + Directory + " failed");
    if ((Events & HOST_WATCH_GONE) != 0) {
      throw Failure(ExitIoError, "the directory " + Directory +
                                     " was removed or renamed; nothing more can be watched there");
    }
    // Dropped events may have been the file's: it is read again, so no change goes unprinted.
    bool Lost = (Events & HOST_WATCH_LOST) != 0;
    if (Lost && !ToldLost) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "ombrix: changes in %s came faster than they were read and some were lost; "
                   "the file is read again after each such loss\n",
                   Directory.c_str());
      ToldLost = true;
    }
    if (!Lost && !Touches(Names.data(), Length, Name)) continue;
    std::optional<ProfileModel> Now = Snapshot(Path);
    if (!Now || *Now == Last) continue;
    Print(Common, A, Path, DiffProfiles(Last, *Now, A.HasApp ? &A.App : nullptr));
    Last = std::move(*Now);
  }
}

}  // namespace

Subcommand AddWatchCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<WatchArgs>();
  CLI::App* Watch = Tool.add_subcommand(
      "watch",
      "print each change to FILE as it lands on disk (by the daemon or anyone else), until "
      "interrupted");
  Watch->add_option("FILE", A->File, "the profile file; it is only read")->required();
  Watch->add_option("APP", A->App, "only the changes of this application")
      ->each([A](const std::string&) { A->HasApp = true; });
  Watch->add_option("KEY", A->Key, "only the changes of this key")->each([A](const std::string&) {
    A->HasKey = true;
  });
  Watch->add_flag("--json", A->Json, "one JSON object per change and line, with the time and file");
  AddExamples(Watch,
              "$ ombrix watch my.ini Window  # until Ctrl-C\n"
              "03:16:50.035120 ~ \"Window\" \"Width\" = \"640\" -> \"800\"\n"
              "$ ombrix watch my.ini --json  # until Ctrl-C\n"
              "{\"time\": \"2027-01-02T03:16:50.035120Z\", \"file\": \"/home/me/my.ini\", "
              "\"change\": \"changed\", \"application\": \"Window\", \"key\": \"Width\", \"old\": "
              "\"640\", \"new\": \"800\"}\n");
  return Subcommand{Watch, [&Common, A] { return RunWatch(Common, *A); }};
}
