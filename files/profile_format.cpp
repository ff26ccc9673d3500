// The byte order of the profile file records and the two validity rules the loader applies to every
// record it follows. Walking the chains is the loader's, laying out a whole file the writer's.
#include "files/profile_format.h"

namespace {

// The bytes are promoted to int before the shift, and the largest result, 0xFFFF, fits an int.
uint16_t Get16(const uint8_t* At) { return static_cast<uint16_t>(At[0] | (At[1] << 8)); }

// Each byte is widened to uint32_t before its shift, because a top byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
uint32_t Get32(const uint8_t* At) {
  return static_cast<uint32_t>(At[0]) | (static_cast<uint32_t>(At[1]) << 8) |
         (static_cast<uint32_t>(At[2]) << 16) | (static_cast<uint32_t>(At[3]) << 24);
}

void Put16(uint16_t Value, uint8_t* At) {
  At[0] = static_cast<uint8_t>(Value);
  At[1] = static_cast<uint8_t>(Value >> 8);
}

// Stores the lowest byte first, so 20 becomes 14 00 00 00 in hex and Get32 reads it back as 20.
void Put32(uint32_t Value, uint8_t* At) {
  for (int i = 0; i < 4; ++i) At[i] = static_cast<uint8_t>(Value >> (8 * i));
}

}  // namespace

// Decodes without judging: CheckProfileHeader calls this first and then tests the fields.
void DecodeHeader(const uint8_t* At, ProfileFileHeader* Header) {
  Header->Signature = Get32(At);
  Header->FirstAppOffset = Get32(At + 4);
  Header->FileLength = Get32(At + 8);
  Header->Reserved1 = Get32(At + 12);
  Header->Reserved2 = Get32(At + 16);
}

// The loader calls this only after ClaimRecord has found all 20 bytes inside the image.
void DecodeAppRecord(const uint8_t* At, AppFileRecord* Record) {
  Record->NextAppOffset = Get32(At);
  Record->FirstKeyOffset = Get32(At + 4);
  Record->Reserved = Get32(At + 8);
  Record->NameLength = Get16(At + 12);
  Record->NameLength2 = Get16(At + 14);
  Record->NameOffset = Get32(At + 16);
}

void DecodeKeyRecord(const uint8_t* At, KeyFileRecord* Record) {
  Record->NextKeyOffset = Get32(At);
  Record->Reserved = Get32(At + 4);
  Record->NameLength = Get16(At + 8);
  Record->NameLength2 = Get16(At + 10);
  Record->NameOffset = Get32(At + 12);
  Record->ValueLength = Get16(At + 16);
  Record->ValueLength2 = Get16(At + 18);
  Record->ValueOffset = Get32(At + 20);
}

void EncodeHeader(const ProfileFileHeader& Header, uint8_t* At) {
  Put32(Header.Signature, At);
  Put32(Header.FirstAppOffset, At + 4);
  Put32(Header.FileLength, At + 8);
  Put32(Header.Reserved1, At + 12);
  Put32(Header.Reserved2, At + 16);
}

void EncodeAppRecord(const AppFileRecord& Record, uint8_t* At) {
  Put32(Record.NextAppOffset, At);
  Put32(Record.FirstKeyOffset, At + 4);
  Put32(Record.Reserved, At + 8);
  Put16(Record.NameLength, At + 12);
  Put16(Record.NameLength2, At + 14);
  Put32(Record.NameOffset, At + 16);
}

// These positions must stay the same as in DecodeKeyRecord, or saved files would not load again.
void EncodeKeyRecord(const KeyFileRecord& Record, uint8_t* At) {
  Put32(Record.NextKeyOffset, At);
  Put32(Record.Reserved, At + 4);
  Put16(Record.NameLength, At + 8);
  Put16(Record.NameLength2, At + 10);
  Put32(Record.NameOffset, At + 12);
  Put16(Record.ValueLength, At + 16);
  Put16(Record.ValueLength2, At + 18);
  Put32(Record.ValueOffset, At + 20);
}

// Tests only where a record starts. With a FileLength of 100, offset 99 passes here, and
// ClaimRecord then refuses it because a record needs more than 1 byte.
bool BadOffset(uint32_t Offset, uint32_t FileLength) { return Offset >= FileLength; }

bool BadSpan(uint32_t Offset, uint16_t Length, uint16_t Length2, uint32_t FileLength) {
  // Once the copies are known to be equal, testing Length alone covers both.
  if (Length != Length2) return true;
  // With a FileLength of 100 and Offset 90, a Length of 10 fits and 11 is bad.
  if (Offset < FileLength) return Length > FileLength - Offset;  // never overflows
  // With a FileLength of 100, an empty span at 100 is good and one at 101 is bad. An empty name
  // can pass here, so CheckSpans refuses it separately.
  return !(Offset == FileLength && Length == 0);
}
