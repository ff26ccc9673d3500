// Recovering a damaged profile: each kind of damage loses only the part it touches and says so,
// and every image of the loader's table recovers whole when the loader takes it and with a note
// when it refuses it.
#include "tools/profile_recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/files/damaged_images.h"
#include "tests/files/image_util.h"

namespace {

// Two tests feed damaged profile images to RecoverProfileImage and check what it still gives back
// and which notes it leaves. The first patches or cuts the image of Three at fixed offsets; the
// second takes its images from DamagedImages, where Result tells whether the loader accepted the
// file. Expected contents are written as a TreeSpec, which ModelOf turns into the ProfileModel
// that recovery returns. The offsets hold for Three as it stands, so a longer name or value there
// shifts them.
ProfileModel ModelOf(const TreeSpec& Spec) {
  ProfileModel Out;
  for (const AppSpec& App : Spec) {
    // A refers into Out and could dangle after another emplace_back, so an application gets its
    // keys before the next one is added.
    ProfileApp& A = Out.emplace_back(ProfileApp{App.Name, {}});
    for (const KeySpec& Key : App.Keys) A.Keys.push_back(ProfileKey{Key.Name, Key.Value});
  }
  return Out;
}

// Application A at 20 (keys k at 42, m at 71), B at 97 (keys x at 119, y at 146), C at 173 (key z
// at 195); 222 bytes.
const TreeSpec Three = {
    {"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {{"x", "1"}, {"y", "2"}}}, {"C", {{"z", "3"}}}};

// An empty Notes demands silence, since the number of notes is compared too.
struct RecoveryCase {
  const char* Why;
  Bytes File;
  TreeSpec Recovered;
  std::vector<const char*> Notes;  // a part of each note, in order
};

TEST(ProfileRecovery, EachDamageLosesOnlyWhatItTouches) {
  // Writing 5000 at 42 breaks the link from k to m, so m is lost, while B and C are still reached
  // through the application records. In the cut at 150, key y begins at 146 and needs 27 bytes, of
  // which four are left, and C at 173 is gone altogether.
  const RecoveryCase Cases[] = {
      {"a good file recovers whole", ImageOf(Three), Three, {}},
      {"a damaged value skips its key only",
       Patched(Three, [](Bytes& B) { Put16(B, 119 + 18, 7); }),
       {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {{"y", "2"}}}, {"C", {{"z", "3"}}}},
       {"key \"x\" at offset 119 in application \"B\" has a damaged value"}},
      {"a damaged key name skips the key",
       Patched(Three, [](Bytes& B) { Put16(B, 42 + 8, 0); }),
       {{"A", {{"m", ""}}}, {"B", {{"x", "1"}, {"y", "2"}}}, {"C", {{"z", "3"}}}},
       {"the key record at offset 42 in application \"A\" has a damaged name"}},
      {"a damaged application name skips it with its keys",
       Patched(Three, [](Bytes& B) { Put16(B, 97 + 14, 9); }),
       {{"A", {{"k", "xyz"}, {"m", ""}}}, {"C", {{"z", "3"}}}},
       {"the application record at offset 97 has a damaged name"}},
      {"a bad next key offset loses the application's later keys",
       Patched(Three, [](Bytes& B) { Put32(B, 42, 5000); }),
       {{"A", {{"k", "xyz"}}}, {"B", {{"x", "1"}, {"y", "2"}}}, {"C", {{"z", "3"}}}},
       {"gives a next key offset of 5000, outside the file"}},
      {"a bad first key offset loses the application's keys",
       Patched(Three, [](Bytes& B) { Put32(B, 97 + 4, 5000); }),
       {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {}}, {"C", {{"z", "3"}}}},
       {"application \"B\" at offset 97 gives a first key offset of 5000"}},
      {"a bad next application offset loses the later applications",
       Patched(Three, [](Bytes& B) { Put32(B, 97, 9999); }),
       {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {{"x", "1"}, {"y", "2"}}}},
       {"the applications after it are lost"}},
      {"a chain that leads back ends the walk",
       Patched(Three, [](Bytes& B) { Put32(B, 173, 20); }),
       Three,
       {"the application record at offset 20 overlaps one already read"}},
      {"a file cut short keeps what lies before the cut",
       Cut(ImageOf(Three), 150),
       {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {{"x", "1"}}}},
       {"the header gives a file length of 222 bytes but the file holds 150 (cut short?)",
        "the key record at offset 146 does not lie wholly inside the file: the keys of "
        "application \"B\" from there on are lost",
        "gives a next application offset of 173, outside the file"}},
      {"a wrong signature is read past",
       Patched(Three, [](Bytes& B) { Put32(B, 0, 0); }),
       Three,
       {"the signature is not FFFFFFFF"}},
      {"a file shorter than a header holds nothing",
       Bytes{0xff, 0xff, 0xff},
       {},
       {"fewer than a 20-byte header"}},
      {"an empty file is an empty profile", Bytes{}, {}, {}},
  };
  for (const RecoveryCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    Recovery R = RecoverProfileImage(C.File);
    EXPECT_TRUE(R.Profile == ModelOf(C.Recovered));
    // The counts must agree before the loop uses positions of C.Notes to index R.Notes; a mismatch
    // ends the test, so later cases do not run.
    ASSERT_EQ(R.Notes.size(), C.Notes.size());
    for (size_t i = 0; i < C.Notes.size(); i++) {
      EXPECT_NE(R.Notes[i].find(C.Notes[i]), std::string::npos) << R.Notes[i];
    }
  }
}

TEST(ProfileRecovery, TheLoadersTableRecoversWholeOrWithANote) {
  for (const DamagedImage& Case : DamagedImages()) {
    SCOPED_TRACE(Case.Why);
    Recovery R = RecoverProfileImage(Case.File);
    // Tree is compared just for images with a Result of 0; for the others a note is demanded,
    // whatever was recovered.
    if (Case.Result == 0) {
      EXPECT_TRUE(R.Profile == ModelOf(Case.Tree));
      // The streamed front() is evaluated only when the expectation fails, that is when Notes has
      // an entry.
      EXPECT_TRUE(R.Notes.empty()) << R.Notes.front();
    } else {
      EXPECT_FALSE(R.Notes.empty()) << "a refused file must say what was skipped";
    }
  }
}

}  // namespace
