// Key-level differences between two profiles and their printed forms.
#include "tools/profile_diff.h"

#include <map>
#include <set>
#include <utility>

#include "tools/byte_text.h"

namespace {

// A name and which of the equal names it is (0 for the first), so that duplicates pair in order.
using Occurrence = std::pair<std::string_view, size_t>;

// The names A, B, A give (A,0), (B,0), (A,1). The views point into the strings of Items, which
// must stay unchanged while the result is in use.
template <typename Item>
std::vector<Occurrence> OccurrencesOf(const std::vector<Item>& Items) {
  std::map<std::string_view, size_t> Seen;
  std::vector<Occurrence> Out;
  // A name seen for the first time starts at 0 in the map, and the increment hands back the count
  // before this item.
  for (const Item& I : Items) Out.emplace_back(I.Name, Seen[I.Name]++);
  return Out;
}

// The items of Before and After paired by occurrence, in After's order; an item that only Before
// holds comes where Before has it, before the next pair that follows it there.
template <typename Item>
std::vector<std::pair<const Item*, const Item*>> PairItems(const std::vector<Item>& Before,
                                                           const std::vector<Item>& After) {
  // Before A, B, C and After C, A, D give (B, null), (C, C), (A, A), (null, D): pairing C first
  // passes A, which After still holds, and B, which it does not. The pointers returned lead into
  // the two vectors and last only as long as those do.
  std::vector<Occurrence> InBefore = OccurrencesOf(Before);
  std::vector<Occurrence> InAfter = OccurrencesOf(After);
  std::map<Occurrence, size_t> BeforeIndex;
  // Occurrences are unique within one list, so no entry overwrites another.
  for (size_t i = 0; i < InBefore.size(); i++) BeforeIndex[InBefore[i]] = i;
  std::set<Occurrence> AfterSet(InAfter.begin(), InAfter.end());

  std::vector<std::pair<const Item*, const Item*>> Pairs;
  size_t NextBefore = 0;
  // NextBefore only moves forward, so each item of Before is looked at once and a removed one is
  // listed once. Items that After also holds are skipped here because the loop below pairs them.
  auto FlushBefore = [&](size_t Until) {
    for (; NextBefore < Until; NextBefore++) {
      if (!AfterSet.count(InBefore[NextBefore])) Pairs.emplace_back(&Before[NextBefore], nullptr);
    }
  };
  for (size_t i = 0; i < After.size(); i++) {
    auto Found = BeforeIndex.find(InAfter[i]);
    if (Found == BeforeIndex.end()) {
      // An added item does not move NextBefore; removed items wait for the next pair or the final
      // flush.
      Pairs.emplace_back(nullptr, &After[i]);
      continue;
    }
    // Does nothing when the match lies before NextBefore, as happens when After has the items in
    // another order.
    FlushBefore(Found->second);
    Pairs.emplace_back(&Before[Found->second], &After[i]);
  }
  // Lists the removed items that lie behind the last pair, or all of them when After is empty.
  FlushBefore(Before.size());
  return Pairs;
}

// Every key of App as added or removed, or the application itself when it has none.
void OneSided(const ProfileApp& App, ProfileChange::Kind What, std::vector<ProfileChange>* Out) {
  bool Added = What == ProfileChange::Kind::Added;
  // Without this entry an application that has no keys would appear or vanish without any change
  // being listed.
  if (App.Keys.empty()) Out->push_back(ProfileChange{What, App.Name, std::nullopt, "", ""});
  for (const ProfileKey& Key : App.Keys) {
    Out->push_back(
        ProfileChange{What, App.Name, Key.Name, Added ? "" : Key.Value, Added ? Key.Value : ""});
  }
}

}  // namespace

std::vector<ProfileChange> DiffProfiles(const ProfileModel& Before, const ProfileModel& After,
                                        const std::string* OnlyApp) {
  std::vector<ProfileChange> Changes;
  for (auto [Old, New] : PairItems(Before, After)) {
    // At least one side of a pair is not null, and when both are there their names are equal, so
    // either one can supply the name.
    const ProfileApp& Any = Old != nullptr ? *Old : *New;
    if (OnlyApp != nullptr && Any.Name != *OnlyApp) continue;
    if (New == nullptr) {
      OneSided(*Old, ProfileChange::Kind::Removed, &Changes);
      continue;
    }
    if (Old == nullptr) {
      OneSided(*New, ProfileChange::Kind::Added, &Changes);
      continue;
    }
    // Keys are paired only inside this pair of applications, so a second application of the same
    // name is compared with its own counterpart. If one side has lost all its keys, only the key
    // removals are listed, without a "(no keys)" entry.
    for (auto [OldKey, NewKey] : PairItems(Old->Keys, New->Keys)) {
      if (NewKey == nullptr) {
        Changes.push_back(
            ProfileChange{ProfileChange::Kind::Removed, Any.Name, OldKey->Name, OldKey->Value, ""});
      } else if (OldKey == nullptr) {
        Changes.push_back(
            ProfileChange{ProfileChange::Kind::Added, Any.Name, NewKey->Name, "", NewKey->Value});
      } else if (OldKey->Value != NewKey->Value) {
        // Values compare as whole byte strings, zero bytes included; equal ones add nothing to the
        // result.
        Changes.push_back(ProfileChange{ProfileChange::Kind::Changed, Any.Name, NewKey->Name,
                                        OldKey->Value, NewKey->Value});
      }
    }
  }
  return Changes;
}

std::string FormatChange(const ProfileChange& Change, const ByteForms& Forms) {
  const char* Sign = Change.What == ProfileChange::Kind::Added     ? "+ "
                     : Change.What == ProfileChange::Kind::Removed ? "- "
                                                                   : "~ ";
  std::string Line = Sign + Forms.Name(Change.App);
  // A change without a key has no value to print, so it ends here.
  if (!Change.Key) return Line + " (no keys)\n";
  Line += " " + Forms.Name(*Change.Key) + " = ";
  switch (Change.What) {
    case ProfileChange::Kind::Added:
      return Line + Forms.Value(Change.New) + "\n";
    case ProfileChange::Kind::Removed:
      return Line + Forms.Value(Change.Old) + "\n";
    // Changed leaves the switch because it alone prints both values.
    case ProfileChange::Kind::Changed:
      break;
  }
  return Line + Forms.Value(Change.Old) + " -> " + Forms.Value(Change.New) + "\n";
}

// Gives one object without a newline, unlike FormatChange, so the caller supplies whatever
// separates the objects.
std::string ChangeJson(const ProfileChange& Change) {
  const char* Kind = Change.What == ProfileChange::Kind::Added     ? "added"
                     : Change.What == ProfileChange::Kind::Removed ? "removed"
                                                                   : "changed";
  std::string Out =
      std::string("{\"change\": \"") + Kind + "\", \"application\": " + JsonBytes(Change.App);
  if (!Change.Key) return Out + "}";
  Out += ", \"key\": " + JsonBytes(*Change.Key);
  switch (Change.What) {
    case ProfileChange::Kind::Added:
      return Out + ", \"value\": " + JsonBytes(Change.New) + "}";
    case ProfileChange::Kind::Removed:
      return Out + ", \"value\": " + JsonBytes(Change.Old) + "}";
    case ProfileChange::Kind::Changed:
      break;
  }
  return Out + ", \"old\": " + JsonBytes(Change.Old) + ", \"new\": " + JsonBytes(Change.New) + "}";
}
