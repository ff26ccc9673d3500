// The table of damaged and unusual profile files, shared by the loader's tests and the fuzzer's
// seeds.
#include "tests/files/damaged_images.h"

#include "tests/files/image_util.h"

namespace {

// Three applications: A's keys at 42 and 69, B at 96, C at 145.
const TreeSpec ThreeApps = {
    {"A", {{"k", "1"}, {"l", "2"}}}, {"B", {{"k", "3"}}}, {"C", {{"k", "4"}}}};

// Size is separate from Length, so the bytes present and the length claimed can disagree: Length
// 64 with Size 20 makes a 20-byte file that claims 64. Size must be at least 12, because Put32
// writes the three fields without a bounds check; whatever lies behind them stays zero.
Bytes Header(uint32_t Signature, uint32_t First, uint32_t Length, size_t Size) {
  Bytes B(Size, 0);
  Put32(B, 0, Signature);
  Put32(B, 4, First);
  Put32(B, 8, Length);
  return B;
}

// The rules an image breaks, as the parser words them, and where.
constexpr const char* Short = "the file is shorter than a header";
// These texts are compared as whole strings with the rule the parser reports, so a rewording in
// the parser must be repeated here or the loader's tests fail.
constexpr const char* Signature = "the signature is not FFFFFFFF";
constexpr const char* FirstApp = "the first application offset is not 20";
// Both rows that expect this rule also disagree with the size of their file (19 against 20 bytes,
// 80000047 hex against 71), so they also pin down that the range is checked before the match with
// the image's length.
constexpr const char* FileLength = "the file length is below 20 or above 2^31 - 1";
// The rows expect this only for a claim larger than the file. A file longer than its claim loads,
// and the bytes behind the claimed length are ignored.
constexpr const char* LengthMismatch = "the header's file length is not the image's length";
// A stored name length counts the terminating zero: "k" has length 2, so moving its offset to 70
// in a 71-byte image makes it end at 72, one too far.
constexpr const char* NameSpan =
    "the name's length copies differ or it lies outside the file length";
// A value has no terminator: "xyz" is 3 bytes at 68 and ends exactly at 71. An empty value may
// even start at 71, but at 72 it is refused.
constexpr const char* ValueSpan =
    "the value's length copies differ or it lies outside the file length";
// Length 0 is refused because even the empty name needs its terminator; the empty name is stored
// with length 1.
constexpr const char* EmptyName = "the name length is 0";
// The fault is placed at the record that holds the bad offset, here the key at 42 whose next
// offset is 71 in a 71-byte image.
constexpr const char* NextKey = "the next key offset is not below the file length";
// Covers both offsets of an application record, to the next application and to its first key;
// either one is reported at the application.
constexpr const char* Chain = "a chain offset is not below the file length";
// Placed at the record pointed to, not at the one pointing. A key record takes 24 bytes, so one at
// 48 would end at 72 in a 71-byte image; an application record takes 20.
constexpr const char* Outside = "the record does not lie wholly inside the file length";
// Also placed at the record reached: when the key at 71 leads back to 42, the fault says 42.
constexpr const char* Overlap = "the record overlaps one already read (a chain leads back)";
// Spans may share bytes, so each can fit on its own while a small file still expands to many times
// its size; this limit on their sum prevents that.
constexpr const char* Spans = "names and values together exceed the file length";

// For the header, Offset is that of the field at fault: 0, 4 or 8. The two helpers below take the
// start of the record instead, so a wrong value length at 60 is expected at 42.
ParseFault AtHeader(uint32_t Offset, const char* Rule) { return {Offset, "header", Rule}; }
ParseFault AtApp(uint32_t Offset, const char* Rule) { return {Offset, "application", Rule}; }
ParseFault AtKey(uint32_t Offset, const char* Rule) { return {Offset, "key", Rule}; }

}  // namespace

// Each call builds the table anew. Refused rows have Result -1, an empty tree and a Refusal; the
// loader's test fails a refused row that names no rule. Rows that load leave Refusal at its null
// default.
std::vector<DamagedImage> DamagedImages() {
  // Patches use absolute offsets into the image. Within an application record the next offset is
  // at +0, the first key at +4 and the name's length copies at +12 and +14. Within a key record
  // the next offset is at +0, the name's length copies at +8 and +10, its offset at +12, the
  // value's length copies at +16 and +18, and its offset at +20. A change to the saved layout
  // moves them all.
  return {
      {"a 0-byte file is an empty profile", {}, 0, {}},
      {"a file of 1 byte fails", Bytes(1, 0xFF), -1, {}, AtHeader(0, Short)},
      {"a file of 19 bytes fails", Cut(ImageOf(OneKey), 19), -1, {}, AtHeader(0, Short)},
      {"a signature other than FFFFFFFF fails",
       Header(0xFFFFFFFE, 20, 20, 20),
       -1,
       {},
       AtHeader(0, Signature)},
      {"a first application offset of 24 fails",
       Header(0xFFFFFFFF, 24, 20, 20),
       -1,
       {},
       AtHeader(4, FirstApp)},
      {"a file length of 19 fails",
       Header(0xFFFFFFFF, 20, 19, 20),
       -1,
       {},
       AtHeader(8, FileLength)},
      {"a file length with its top bit set fails",
       Header(0xFFFFFFFF, 20, 0x80000047, 71),
       -1,
       {},
       AtHeader(8, FileLength)},
      {"a lone header of length 20 is an empty profile", Header(0xFFFFFFFF, 20, 20, 20), 0, {}},
      {"bytes behind a header of length 20 are ignored", Header(0xFFFFFFFF, 20, 20, 64), 0, {}},
      {"a 20-byte file claiming 64 bytes fails",
       Header(0xFFFFFFFF, 20, 64, 20),
       -1,
       {},
       AtHeader(8, LengthMismatch)},
      {"a 40-byte file claiming 64 bytes fails",
       Header(0xFFFFFFFF, 20, 64, 40),
       -1,
       {},
       AtHeader(8, LengthMismatch)},
      {"a header claiming 2 GiB in a small file fails before anything is allocated",
       Header(0xFFFFFFFF, 20, 0x7FFFFFFF, 71),
       -1,
       {},
       AtHeader(8, LengthMismatch)},
      {"bytes behind the file length are ignored",
       Patched(OneKey,
               [](Bytes& B) {
                 // The header still claims 71 bytes while the file grows to 74.
                 B.insert(B.end(), {1, 2, 3});
               }),
       0, OneKey},
      {"a first key offset of 0 gives an application without keys",
       Patched(OneKey, [](Bytes& B) { Put32(B, 24, 0); }),
       0,
       {{"A", {}}}},
      {"an application's name length copies must agree",
       Patched(OneKey, [](Bytes& B) { Put16(B, 34, 3); }),
       -1,
       {},
       AtApp(20, NameSpan)},
      {"a key's name length copies must agree",
       Patched(OneKey, [](Bytes& B) { Put16(B, 52, 1); }),
       -1,
       {},
       AtKey(42, NameSpan)},
      {"a value's length copies must agree",
       Patched(OneKey, [](Bytes& B) { Put16(B, 60, 2); }),
       -1,
       {},
       AtKey(42, ValueSpan)},
      {"an application name length of 0 fails",
       Patched(OneKey, [](Bytes& B) { Put16(B, 32, 0), Put16(B, 34, 0); }),
       -1,
       {},
       AtApp(20, EmptyName)},
      {"a key name length of 0 fails",
       Patched(OneKey, [](Bytes& B) { Put16(B, 50, 0), Put16(B, 52, 0); }),
       -1,
       {},
       AtKey(42, EmptyName)},
      {"a name of length 1 is the empty name: its one byte becomes the terminator",
       Patched(OneKey, [](Bytes& B) { Put16(B, 32, 1), Put16(B, 34, 1); }),
       0,
       {{"", {{"k", "xyz"}}}}},
      {"an empty value at offset 0 loads",
       Patched(OneKey, [](Bytes& B) { Put16(B, 58, 0), Put16(B, 60, 0), Put32(B, 62, 0); }),
       0,
       {{"A", {{"k", ""}}}}},
      {"an empty value at the file length loads",
       Patched(OneKey, [](Bytes& B) { Put16(B, 58, 0), Put16(B, 60, 0), Put32(B, 62, 71); }),
       0,
       {{"A", {{"k", ""}}}}},
      {"an empty value beyond the file length fails",
       Patched(OneKey, [](Bytes& B) { Put16(B, 58, 0), Put16(B, 60, 0), Put32(B, 62, 72); }),
       -1,
       {},
       AtKey(42, ValueSpan)},
      {"a value ending exactly at the file length loads", ImageOf(TwoKeys), 0, TwoKeys},
      {"a value ending one byte beyond the file length fails",
       Patched(OneKey, [](Bytes& B) { Put16(B, 58, 4), Put16(B, 60, 4); }),
       -1,
       {},
       AtKey(42, ValueSpan)},
      {"a name ending one byte beyond the file length fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 54, 70); }),
       -1,
       {},
       AtKey(42, NameSpan)},
      {"a next key offset equal to the file length fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 42, 71); }),
       -1,
       {},
       AtKey(42, NextKey)},
      {"a next application offset equal to the file length fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 20, 71); }),
       -1,
       {},
       AtApp(20, Chain)},
      {"a first key offset equal to the file length fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 24, 71); }),
       -1,
       {},
       AtApp(20, Chain)},
      {"a bad third application frees the first two and fails",
       Patched(ThreeApps, [](Bytes& B) { Put16(B, 145 + 14, 9); }),
       -1,
       {},
       AtApp(145, NameSpan)},
      {"two applications of one name both load, in file order",
       ImageOf({{"A", {{"k", "1"}}}, {"A", {{"k", "2"}}}}),
       0,
       {{"A", {{"k", "1"}}}, {"A", {{"k", "2"}}}}},
      // The records themselves must lie inside the file length, the first one included.
      {"a key record starting in the last 23 bytes fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 24, 48); }),
       -1,
       {},
       AtKey(48, Outside)},
      {"an application record starting in the last 19 bytes fails",
       Patched(TwoKeys, [](Bytes& B) { Put32(B, 20, 78); }),
       -1,
       {},
       AtApp(78, Outside)},
      {"a file length of 21 to 39 cannot hold the first application record",
       Cut(Patched(OneKey, [](Bytes& B) { Put32(B, 8, 39); }), 39),
       -1,
       {},
       AtApp(20, Outside)},
      // A chain that leads back never ends; records that overlap are refused with it.
      {"a key chain leading back to its own record fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 42, 42); }),
       -1,
       {},
       AtKey(42, Overlap)},
      {"a key chain leading back to an earlier key fails",
       Patched(TwoKeys, [](Bytes& B) { Put32(B, 71, 42); }),
       -1,
       {},
       AtKey(42, Overlap)},
      {"an application chain leading back to the first application fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 20, 20); }),
       -1,
       {},
       AtApp(20, Overlap)},
      {"an application chain leading into a key record fails",
       Patched(OneKey, [](Bytes& B) { Put32(B, 20, 43); }),
       -1,
       {},
       AtApp(43, Overlap)},
      {"two applications sharing one key chain fail",
       Patched(ThreeApps, [](Bytes& B) { Put32(B, 145 + 4, 42); }),
       -1,
       {},
       AtKey(42, Overlap)},
      // Shared spans are allowed as long as they cannot multiply the file's size in memory.
      {"names and values may share bytes within the file length",
       Patched(OneKey, [](Bytes& B) { Put16(B, 58, 3), Put16(B, 60, 3), Put32(B, 62, 40); }),
       0,
       {{"A", {{"k", std::string("A\0\0", 3)}}}}},
      {"names and values together longer than the file fail",
       Patched(TwoKeys,
               [](Bytes& B) {
                 // Sixty bytes from 20 end at 80, inside the 97-byte image, so the value's own
                 // span is valid. With the names "A" and "k" the sum is now 2 + 2 + 60 = 64.
                 Put16(B, 58, 60), Put16(B, 60, 60), Put32(B, 62, 20);
                 // The second key adds 2 + 60, which makes 126 and exceeds 97, so the fault falls
                 // on the key at 71. Enlarging this value alone would give only 69 and load.
                 Put16(B, 71 + 16, 60), Put16(B, 71 + 18, 60), Put32(B, 71 + 20, 20);
               }),
       -1,
       {},
       AtKey(71, Spans)},
  };
}
