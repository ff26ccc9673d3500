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

constexpr uint32_t OpenRequestLength = 260;
constexpr uint32_t CloseRequestLength = 8;
constexpr uint32_t QueryRequestLength = 28;
constexpr uint32_t WriteRequestLength = 24;
constexpr uint32_t MaxRequestLength = OpenRequestLength;

constexpr uint32_t ShortReplyLength = 4;  // open, close, write: Result
constexpr uint32_t QueryReplyLength = 8;  // query: Result, Size
constexpr uint32_t MaxReplyLength = QueryReplyLength;

constexpr uint32_t FileNameFieldLength = 255;

#pragma pack(push, 1)
struct OpenRequest {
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
static_assert(sizeof(Reply) == QueryReplyLength);
