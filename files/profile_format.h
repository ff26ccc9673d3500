// The binary profile file format: the header, the application and key records, and the two
// validity rules. All integers are little-endian; offsets count from the first byte of the file.
#pragma once

#include <cstdint>

constexpr uint32_t ProfileSignature = 0xFFFFFFFF;
constexpr uint32_t HeaderLength = 20;
constexpr uint32_t AppRecordLength = 20;
constexpr uint32_t KeyRecordLength = 24;

struct ProfileFileHeader {
  uint32_t Signature;       // ProfileSignature
  uint32_t FirstAppOffset;  // always 20
  uint32_t FileLength;      // bytes of profile data, the header included; 20 to 2^31 - 1
  uint32_t Reserved1;
  uint32_t Reserved2;
};

struct AppFileRecord {
  uint32_t NextAppOffset;   // 0 for the last application
  uint32_t FirstKeyOffset;  // 0 when the application has no keys
  uint32_t Reserved;
  uint16_t NameLength;   // the closing zero byte included; at least 1
  uint16_t NameLength2;  // must equal NameLength
  uint32_t NameOffset;
};

struct KeyFileRecord {
  uint32_t NextKeyOffset;  // 0 for the application's last key
  uint32_t Reserved;
  uint16_t NameLength;
  uint16_t NameLength2;
  uint32_t NameOffset;
  uint16_t ValueLength;
  uint16_t ValueLength2;
  uint32_t ValueOffset;  // for an empty value any offset from 0 to FileLength
};

static_assert(sizeof(ProfileFileHeader) == HeaderLength);
static_assert(sizeof(AppFileRecord) == AppRecordLength);
static_assert(sizeof(KeyFileRecord) == KeyRecordLength);

// The largest FileLength a header may give (it is read as a signed 32-bit number).
constexpr uint32_t MaxFileLength = 0x7FFFFFFF;

// The records as they lie in a file, decoded from and encoded to little-endian bytes whatever the
// host's byte order. At must hold the record's whole length.
void DecodeHeader(const uint8_t* At, ProfileFileHeader* Header);
void DecodeAppRecord(const uint8_t* At, AppFileRecord* Record);
void DecodeKeyRecord(const uint8_t* At, KeyFileRecord* Record);
void EncodeHeader(const ProfileFileHeader& Header, uint8_t* At);
void EncodeAppRecord(const AppFileRecord& Record, uint8_t* At);
void EncodeKeyRecord(const KeyFileRecord& Record, uint8_t* At);

// True when a chain offset is not below FileLength (0 always passes).
bool BadOffset(uint32_t Offset, uint32_t FileLength);
// True when the two length copies differ, or the span does not lie inside the first FileLength
// bytes; a span at FileLength itself is good only when it is empty.
bool BadSpan(uint32_t Offset, uint16_t Length, uint16_t Length2, uint32_t FileLength);
