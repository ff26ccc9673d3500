// The tolerant walk over a damaged profile file.
#include "tools/profile_recovery.h"

#include <algorithm>

#include "files/profile_format.h"
#include "tools/byte_text.h"

namespace {

std::string At(uint32_t Offset) { return " at offset " + std::to_string(Offset); }

class RecoveryWalk {
 public:
  RecoveryWalk(const std::vector<uint8_t>& Bytes, uint32_t Limit, Recovery* Out)
      : Bytes_(Bytes), Limit_(Limit), Claimed_(Limit, false), Out_(Out) {}

  void Apps() {
    uint32_t Offset = HeaderLength;
    while (Offset != 0) {
      if (std::string Why = Claim(Offset, AppRecordLength, "application"); !Why.empty()) {
        Note(Why + ": the applications from there on are lost");
        return;
      }
      AppFileRecord R;
      DecodeAppRecord(Bytes_.data() + Offset, &R);
      App(Offset, R);
      if (BadOffset(R.NextAppOffset, Limit_)) {
        Note("the application record" + At(Offset) + " gives a next application offset of " +
             std::to_string(R.NextAppOffset) +
             ", outside the file: the applications after it "
             "are lost");
        return;
      }
      Offset = R.NextAppOffset;
    }
  }

 private:
  void Note(const std::string& Sentence) { Out_->Notes.push_back(Sentence); }

  // Takes the bytes of the record at Offset. Returns an empty string, or why it cannot: the record
  // does not lie wholly inside the file or shares a byte with a record already read.
  std::string Claim(uint32_t Offset, uint32_t Length, const char* Record) {
    std::string Where = std::string("the ") + Record + " record" + At(Offset);
    if (Offset > Limit_ || Limit_ - Offset < Length) {
      return Where + " does not lie wholly inside the file";
    }
    for (uint32_t i = Offset; i < Offset + Length; i++) {
      if (Claimed_[i]) return Where + " overlaps one already read (a chain leads back)";
    }
    for (uint32_t i = Offset; i < Offset + Length; i++) Claimed_[i] = true;
    return {};
  }

  // The span's bytes, or false when the loader's rules refuse it or when, with what was copied
  // before, the names and values would outgrow the file (records that point at the same bytes
  // again and again).
  bool Span(uint32_t Offset, uint16_t Length, uint16_t Length2, std::string* Bytes) {
    if (BadSpan(Offset, Length, Length2, Limit_)) return false;
    if (SpanBytes_ + Length > Limit_) return false;
    SpanBytes_ += Length;
    Bytes->assign(reinterpret_cast<const char*>(Bytes_.data()) + Offset, Length);
    return true;
  }
  bool Name(uint32_t Offset, uint16_t Length, uint16_t Length2, std::string* Name) {
    if (Length == 0 || !Span(Offset, Length, Length2, Name)) return false;
    Name->pop_back();  // the record's final byte stands for the zero that ends the name
    return true;
  }

  void App(uint32_t Offset, const AppFileRecord& R) {
    std::string AppName;
    if (!Name(R.NameOffset, R.NameLength, R.NameLength2, &AppName)) {
      Note("the application record" + At(Offset) +
           " has a damaged name (its length copies differ, it is empty or it lies outside the "
           "file): the application is skipped with its keys");
      return;
    }
    ProfileApp& Out = Out_->Profile.emplace_back(ProfileApp{AppName, {}});
    if (BadOffset(R.FirstKeyOffset, Limit_)) {
      Note("application " + QuoteBytes(AppName) + At(Offset) + " gives a first key offset of " +
           std::to_string(R.FirstKeyOffset) + ", outside the file: its keys are lost");
      return;
    }
    Keys(R.FirstKeyOffset, &Out);
  }

  void Keys(uint32_t Offset, ProfileApp* App) {
    while (Offset != 0) {
      if (std::string Why = Claim(Offset, KeyRecordLength, "key"); !Why.empty()) {
        Note(Why + ": the keys of application " + QuoteBytes(App->Name) +
             " from there on are lost");
        return;
      }
      KeyFileRecord R;
      DecodeKeyRecord(Bytes_.data() + Offset, &R);
      ProfileKey Key;
      if (!Name(R.NameOffset, R.NameLength, R.NameLength2, &Key.Name)) {
        Note("the key record" + At(Offset) + " in application " + QuoteBytes(App->Name) +
             " has a damaged name (its length copies differ, it is empty or it lies outside the "
             "file): the key is skipped");
      } else if (!Span(R.ValueOffset, R.ValueLength, R.ValueLength2, &Key.Value)) {
        Note("key " + QuoteBytes(Key.Name) + At(Offset) + " in application " +
             QuoteBytes(App->Name) +
             " has a damaged value (its length copies differ or it lies outside the file): the "
             "key is skipped");
      } else {
        App->Keys.push_back(std::move(Key));
      }
      if (BadOffset(R.NextKeyOffset, Limit_)) {
        Note("the key record" + At(Offset) + " in application " + QuoteBytes(App->Name) +
             " gives a next key offset of " + std::to_string(R.NextKeyOffset) +
             ", outside the file: the application's keys after it are lost");
        return;
      }
      Offset = R.NextKeyOffset;
    }
  }

  const std::vector<uint8_t>& Bytes_;
  uint32_t Limit_;
  std::vector<bool> Claimed_;
  uint64_t SpanBytes_ = 0;
  Recovery* Out_;
};

// How many bytes the walk may use: the header's file length when the file holds that many, else
// the whole file (a header that is itself damaged, or a file cut short).
uint32_t UsableLength(const std::vector<uint8_t>& Bytes, const ProfileFileHeader& Header,
                      std::vector<std::string>* Notes) {
  uint64_t Size = Bytes.size();
  if (Header.FileLength >= HeaderLength && Header.FileLength <= Size) return Header.FileLength;
  uint32_t Limit = static_cast<uint32_t>(std::min<uint64_t>(Size, MaxFileLength));
  Notes->push_back("the header gives a file length of " + std::to_string(Header.FileLength) +
                   " bytes but the file holds " + std::to_string(Size) +
                   (Header.FileLength > Size ? " (cut short?)" : "") + ": the walk reads " +
                   std::to_string(Limit));
  return Limit;
}

}  // namespace

Recovery RecoverProfileImage(const std::vector<uint8_t>& Bytes) {
  Recovery Out;
  if (Bytes.empty()) return Out;  // a file of 0 bytes is an empty profile
  if (Bytes.size() < HeaderLength) {
    Out.Notes.push_back("the file holds " + std::to_string(Bytes.size()) +
                        " bytes, fewer than a 20-byte header: nothing to recover");
    return Out;
  }
  ProfileFileHeader Header;
  DecodeHeader(Bytes.data(), &Header);
  if (Header.Signature != ProfileSignature) {
    Out.Notes.push_back("the signature is not FFFFFFFF: read on as a profile all the same");
  }
  if (Header.FirstAppOffset != HeaderLength) {
    Out.Notes.push_back("the first application offset is " + std::to_string(Header.FirstAppOffset) +
                        ", not 20: the walk starts at 20, where the format puts it");
  }
  uint32_t Limit = UsableLength(Bytes, Header, &Out.Notes);
  if (Limit == HeaderLength) return Out;
  RecoveryWalk(Bytes, Limit, &Out).Apps();
  return Out;
}
