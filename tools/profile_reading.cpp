// Reading a whole profile through the daemon, with the file on disk for what requests cannot reach.
#include "tools/profile_reading.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/byte_text.h"
#include "tools/failure.h"
#include "tools/profile_files.h"

namespace {

// What requests show of a profile: each listed name and, when a lookup by that name finds
// something, what it finds.
struct ViewKey {
  std::string Name;
  std::optional<std::string> Value;
  bool operator==(const ViewKey&) const = default;
};
struct ViewApp {
  std::string Name;
  std::optional<std::vector<ViewKey>> Keys;
  bool operator==(const ViewApp&) const = default;
};
using RequestView = std::vector<ViewApp>;

// Where the value of one listed key goes, and the application that holds the key.
struct ValueSlot {
  const std::string* App;
  ViewKey* Key;
};

// Reads the value of every slot in [Begin, End) over Session.
void ReadValues(ProfileSession& Session, const std::vector<ValueSlot>& Slots, size_t Begin,
                size_t End) {
  for (size_t i = Begin; i < End; i++) {
    Slots[i].Key->Value = Session.Read(*Slots[i].App, Slots[i].Key->Name);
  }
}

// Whether Session's connection has an instance again after it gave its own to a waiting program:
// it reads the value of Slot once more to take one. False when none came within its wait.
bool BackAfterYield(ProfileSession& Session, const ValueSlot& Slot) {
  try {
    Session.Read(*Slot.App, Slot.Key->Name);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// The values of one whole read, split into chunks that its readers take in turn, each reader
// over a connection of its own; each value lands in its own slot, so the view is the same
// whichever reader reads it. A reader that fails stops the others before their next chunk.
class ChunkedRead {
 public:
  // Small enough that a yielding reader looks for waiting programs every millisecond or so.
  static constexpr size_t ChunkValues = 64;

  explicit ChunkedRead(const std::vector<ValueSlot>& Slots) : Slots_(Slots) {}

  // Reads chunks over Session until none is left or a reader has failed. With Yielding (Session's
  // connection), the reader gives its instance to a program that waits for one after any chunk,
  // and goes on once it has one again; when none comes back within its wait it ends, leaving the
  // chunks to the others (it never ends inside a chunk) and returns false.
  bool TakeChunks(ProfileSession& Session, ombrix::Connection* Yielding = nullptr) {
    while (!Stopped_.load(std::memory_order_acquire)) {
      size_t Begin = Next_.fetch_add(ChunkValues, std::memory_order_relaxed);
      if (Begin >= Slots_.size()) return true;
      size_t End = std::min(Begin + ChunkValues, Slots_.size());
      ReadValues(Session, Slots_, Begin, End);
      if (Yielding != nullptr && Yielding->YieldToWaiting() &&
          !BackAfterYield(Session, Slots_[End - 1])) {
        return false;
      }
    }
    return true;
  }
  // Whether there is nothing left for a reader that has yet to start.
  bool Over() const {
    return Stopped_.load(std::memory_order_acquire) ||
           Next_.load(std::memory_order_relaxed) >= Slots_.size();
  }
  // Keeps the first failure of any reader and stops the others.
  void Fail(std::exception_ptr Error) {
    std::lock_guard<std::mutex> Hold(Lock_);
    if (!FirstFailure_) FirstFailure_ = Error;
    Stopped_.store(true, std::memory_order_release);
  }
  // Throws the first failure, if a reader failed. Every reader has ended.
  void ThrowFailure() {
    std::lock_guard<std::mutex> Hold(Lock_);
    if (FirstFailure_) std::rethrow_exception(FirstFailure_);
  }

 private:
  const std::vector<ValueSlot>& Slots_;
  std::atomic<size_t> Next_{0};
  std::atomic<bool> Stopped_{false};
  std::mutex Lock_;
  std::exception_ptr FirstFailure_;
};

// A further reader: its own connection and its own open of Path, so that nothing the first
// session was given reaches a daemon that did not give it; closed when its chunks are done. It only
// helps: one that gets no instance or no open leaves its chunks to the others (the session's own
// reader meets any fault of the daemon itself), and only a failure while reading stops the read.
// A Yielding reader gives its instance to programs that wait for one (TakeChunks).
void ReadOverOwnConnection(ChunkedRead& Read, const std::string& Path, int32_t WaitMs,
                           bool Yielding) {
  std::optional<DaemonConnection> Connection;
  std::optional<ProfileSession> Session;
  try {
    if (Read.Over()) return;
    Connection.emplace(WaitMs);
    if (Read.Over()) return;
    Session.emplace(*Connection, Path);
  } catch (...) {
    return;
  }
  try {
    if (!Read.TakeChunks(*Session, Yielding ? &Connection->Client() : nullptr)) {
      // Programs kept every instance for all of the wait: the close may fail as well, and only
      // the others' reads count.
      try {
        Session->Close();
      } catch (const Failure&) {
      }
      return;
    }
    Session->Close();
  } catch (...) {
    Read.Fail(std::current_exception());
  }
}

// Reads the values of Slots over Session and Connections - 1 further connections at once.
// Returns once every reader has ended; throws the first failure of any of them.
void ReadValuesInParallel(ProfileSession& Session, const std::vector<ValueSlot>& Slots,
                          int32_t WaitMs, int Connections) {
  ChunkedRead Read(Slots);
  {
    std::vector<std::jthread> Readers;  // joined when the block ends, on every path
    for (int i = 1; i < Connections; i++) {
      try {
        Readers.emplace_back(ReadOverOwnConnection, std::ref(Read), std::cref(Session.Path()),
                             WaitMs, i >= HeldReadConnections);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the readers already started read it all
      }
    }
    try {
      Read.TakeChunks(Session);
    } catch (...) {
      Read.Fail(std::current_exception());
    }
  }
  Read.ThrowFailure();
}

// What the daemon answers for every listed name. The listings come over Session; the values too,
// or, for a large profile, over Connections connections at once.
RequestView AskDaemon(ProfileSession& Session, int32_t WaitMs, int Connections) {
  RequestView View;
  std::optional<std::vector<std::string>> Apps = Session.List(nullptr);
  for (const std::string& AppName : Apps.value_or(std::vector<std::string>())) {
    ViewApp& App = View.emplace_back(ViewApp{AppName, std::nullopt});
    std::optional<std::vector<std::string>> Keys = Session.List(&AppName);
    if (!Keys) continue;
    App.Keys.emplace();
    for (const std::string& KeyName : *Keys) App.Keys->push_back(ViewKey{KeyName, std::nullopt});
  }
  // The view no longer grows, so its keys stay where the slots point.
  std::vector<ValueSlot> Slots;
  for (ViewApp& App : View) {
    if (!App.Keys) continue;
    for (ViewKey& Key : *App.Keys) Slots.push_back(ValueSlot{&App.Name, &Key});
  }
  if (Connections > 1 && Slots.size() >= ParallelReadMinValues) {
    ReadValuesInParallel(Session, Slots, WaitMs, Connections);
  } else {
    ReadValues(Session, Slots, 0, Slots.size());
  }
  return View;
}

// The names a listing of Items shows: each name with its own zero byte, split again at every zero,
// as the online read splits the daemon's list.
template <typename Item>
std::vector<std::string> ListingOf(const std::vector<Item>& Items) {
  std::string List;
  for (const Item& I : Items) List += I.Name + '\0';
  std::vector<std::string> Names;
  for (std::string_view Name : SplitTerminated(List, '\0')) Names.emplace_back(Name);
  return Names;
}

// The first item a request for Wanted reaches: the first whose name up to its first zero equals it.
template <typename Item>
const Item* Lookup(const std::vector<Item>& Items, const std::string& Wanted) {
  for (const Item& I : Items) {
    if (I.Name.compare(0, I.Name.find('\0'), Wanted) == 0) return &I;
  }
  return nullptr;
}

// What the daemon would answer, had it loaded Profile.
RequestView ViewOf(const ProfileModel& Profile) {
  RequestView View;
  for (const std::string& AppName : ListingOf(Profile)) {
    ViewApp& App = View.emplace_back(ViewApp{AppName, std::nullopt});
    // An application without keys answers a key listing as a missing one does.
    const ProfileApp* Found = Lookup(Profile, AppName);
    if (Found == nullptr || Found->Keys.empty()) continue;
    App.Keys.emplace();
    for (const std::string& KeyName : ListingOf(Found->Keys)) {
      const ProfileKey* Key = Lookup(Found->Keys, KeyName);
      App.Keys->push_back(
          ViewKey{KeyName, Key == nullptr ? std::nullopt : std::optional<std::string>(Key->Value)});
    }
  }
  return View;
}

template <typename Item>
bool Distinct(const std::vector<Item>& Items) {
  std::vector<std::string_view> Names;
  Names.reserve(Items.size());
  for (const Item& I : Items) Names.emplace_back(I.Name);
  std::sort(Names.begin(), Names.end());
  return std::adjacent_find(Names.begin(), Names.end()) == Names.end();
}

// Whether a view describes its profile exactly: no name listed twice and every listed name found
// (an application without keys is not: its listing fails as a missing one's). (Each zero byte
// inside a name adds a listed name, which is then either found twice or not at all, so such a view
// is never taken for exact.)
bool IsExact(const RequestView& View) {
  if (!Distinct(View)) return false;
  for (const ViewApp& App : View) {
    if (!App.Keys || !Distinct(*App.Keys)) return false;
    for (const ViewKey& Key : *App.Keys) {
      if (!Key.Value) return false;
    }
  }
  return true;
}

// The profile that an exact view describes, made of the view's own names and values.
ProfileModel ProfileOf(RequestView&& View) {
  ProfileModel Profile;
  Profile.reserve(View.size());
  for (ViewApp& App : View) {
    ProfileApp& Out = Profile.emplace_back(ProfileApp{std::move(App.Name), {}});
    Out.Keys.reserve(App.Keys->size());
    for (ViewKey& Key : *App.Keys) {
      Out.Keys.push_back(ProfileKey{std::move(Key.Name), std::move(*Key.Value)});
    }
  }
  return Profile;
}

}  // namespace

ProfileModel ReadProfileThroughDaemon(ProfileSession& Session, int32_t WaitMs, int Connections) {
  RequestView View = AskDaemon(Session, WaitMs, Connections);
  if (IsExact(View)) return ProfileOf(std::move(View));
  ProfileModel OnDisk = ReadProfileOffline(Session.Path());
  if (ViewOf(OnDisk) == View) return OnDisk;
  throw Failure(ExitIoError,
                "the daemon's answers for " + Session.Path() +
                    " do not agree with the file on disk, and requests alone cannot show duplicate "
                    "names or names with zero bytes; try again, or use --offline for the file");
}
