// Reading a whole profile through the daemon, with the file on disk for what requests cannot reach.
#include "tools/profile_reading.h"

#include <optional>
#include <set>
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

RequestView AskDaemon(ProfileSession& Session) {
  RequestView View;
  std::optional<std::vector<std::string>> Apps = Session.List(nullptr);
  for (const std::string& AppName : Apps.value_or(std::vector<std::string>())) {
    ViewApp& App = View.emplace_back(ViewApp{AppName, std::nullopt});
    std::optional<std::vector<std::string>> Keys = Session.List(&AppName);
    if (!Keys) continue;
    App.Keys.emplace();
    for (const std::string& KeyName : *Keys) {
      App.Keys->push_back(ViewKey{KeyName, Session.Read(AppName, KeyName)});
    }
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
  std::set<std::string> Names;
  for (const Item& I : Items) {
    if (!Names.insert(I.Name).second) return false;
  }
  return true;
}

// The profile a view describes, when it describes one exactly: no name listed twice and every
// listed name found (an application without keys is not: its listing fails as a missing one's).
// (Each zero byte inside a name adds a listed name, which is then either found twice or not at all,
// so such a view is never taken for exact.)
std::optional<ProfileModel> ExactProfile(const RequestView& View) {
  if (!Distinct(View)) return std::nullopt;
  ProfileModel Profile;
  for (const ViewApp& App : View) {
    if (!App.Keys || !Distinct(*App.Keys)) return std::nullopt;
    ProfileApp& Out = Profile.emplace_back(ProfileApp{App.Name, {}});
    for (const ViewKey& Key : *App.Keys) {
      if (!Key.Value) return std::nullopt;
      Out.Keys.push_back(ProfileKey{Key.Name, *Key.Value});
    }
  }
  return Profile;
}

}  // namespace

ProfileModel ReadProfileThroughDaemon(ProfileSession& Session) {
  RequestView View = AskDaemon(Session);
  if (std::optional<ProfileModel> Exact = ExactProfile(View)) return std::move(*Exact);
  ProfileModel OnDisk = ReadProfileOffline(Session.Path());
  if (ViewOf(OnDisk) == View) return OnDisk;
  throw Failure(ExitIoError,
                "the daemon's answers for " + Session.Path() +
                    " do not agree with the file on disk, and requests alone cannot show duplicate "
                    "names or names with zero bytes; try again, or use --offline for the file");
}
