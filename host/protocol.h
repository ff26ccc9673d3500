// The wire format of the pipe "\PIPE\OMBX\PRF": the four fixed-length requests and their replies.
// Shared by the daemon's pipe server and the client library. All fields are 32-bit little-endian;
// addresses are 32-bit addresses of gettable shared memory, 0 for an absent field.
#pragma once

#include <cstdint>

constexpr const char* ProfilePipeName = "\\PIPE\\OMBX\\PRF";

constexpr uint32_t RequestOpen = 0;
constexpr uint32_t RequestClose = 1;
constexpr uint32_t RequestQuery = 2;
constexpr uint32_t RequestWrite = 3;
// Beyond the four: asks about a file name without opening it (shaped as an open; the reply is
// {Result, Size}: Result the number of running processes that hold or use the profile open under
// that name or another name of its file, 0 when none is open, -1 for a name no open could take;
// Size the lookup word of store/results.h: bits 0-15 the cause of the last failure on that file
// (an errno value, 4096 not a profile, 4097 every slot taken, 4098 changed behind the daemon),
// bit 16 read only, bit 17 unsaved changes, bit 18 changed on disk and not read again. For a name
// that is not open, the cause is that of the newest refused open of that exact name, the asking
// process's own first, and the flags are 0.
constexpr uint32_t RequestLookup = 19;

constexpr uint32_t OpenRequestLength = 260;
constexpr uint32_t CloseRequestLength = 8;
constexpr uint32_t QueryRequestLength = 28;
constexpr uint32_t WriteRequestLength = 24;
constexpr uint32_t LookupRequestLength = 260;
constexpr uint32_t MaxRequestLength = OpenRequestLength;

constexpr uint32_t ShortReplyLength = 4;  // open, close, write: Result
constexpr uint32_t QueryReplyLength = 8;  // query: Result, Size
constexpr uint32_t LookupReplyLength = 8;  // lookup: Result, Size
constexpr uint32_t MaxReplyLength = QueryReplyLength;

constexpr uint32_t FileNameFieldLength = 255;

#pragma pack(push, 1)
struct OpenRequest {
  uint32_t Code;
  uint8_t FileNameLength;
  uint8_t FileName[FileNameFieldLength];
};
struct LookupRequest {
  uint32_t Code;
  uint8_t FileNameLength;
  uint8_t FileName[FileNameFieldLength];
};
struct CloseRequest {
  uint32_t Code;
  int32_t Handle;
};
struct QueryRequest {
  uint32_t Code;
  int32_t Handle;
  int32_t Mode;
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Buffer;
  int32_t BufferSize;
};
struct WriteRequest {
  uint32_t Code;
  int32_t Handle;
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Value;
  int32_t ValueSize;
};
struct Reply {
  int32_t Result;
  int32_t Size;  // sent only in a query reply
};
#pragma pack(pop)

static_assert(sizeof(OpenRequest) == OpenRequestLength);
static_assert(sizeof(CloseRequest) == CloseRequestLength);
static_assert(sizeof(QueryRequest) == QueryRequestLength);
static_assert(sizeof(WriteRequest) == WriteRequestLength);
static_assert(sizeof(LookupRequest) == LookupRequestLength);
static_assert(sizeof(Reply) == QueryReplyLength);
