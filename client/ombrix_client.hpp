// A thin C++ layer over the client library's C interface (ombrix_client.h): strings and vectors
// instead of buffers, a connection and a shared block that free themselves, and an exception for
// a status other than 0. The daemon's own answers (a handle, -1, 0 or 1) are returned, not thrown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix_client.h"

namespace ombrix {

// A status other than 0 from the C interface: the connection broke (109), no daemon serves the
// pipe (233), no instance of the daemon's was free in time (231), no reply came in time (640), an
// argument could not be sent (87), no memory (8).
class Error : public std::runtime_error {
 public:
  Error(int32_t Status, const std::string& What)
      : std::runtime_error(What + " failed with status " + std::to_string(Status)),
        Status_(Status) {}
  int32_t Status() const { return Status_; }

 private:
  int32_t Status_;
};

inline void Check(int32_t Status, const char* What) {
  if (Status != 0) throw Error(Status, What);
}

// What a query answered: the daemon's result and size, and the bytes copied back.
struct QueryAnswer {
  int32_t Result;
  int32_t Size;
  std::vector<uint8_t> Bytes;  // Size bytes in data mode (a list without its closing byte)
};

// Splits a name list of Size bytes (names each ending in a zero byte, the closing byte not
// included) into its names. An empty name is a lone zero byte, so the list's length, not a zero
// byte, says where it ends.
inline std::vector<std::string> SplitNames(const std::vector<uint8_t>& List) {
  std::vector<std::string> Names;
  size_t Start = 0;
  for (size_t i = 0; i < List.size(); i++) {
    if (List[i] != 0) continue;
    Names.emplace_back(reinterpret_cast<const char*>(List.data()) + Start, i - Start);
    Start = i + 1;
  }
  return Names;
}

// A change of a change set (ApplyChanges), with names and the value held as strings.
struct Change {
  int32_t Kind;  // one of the OMBRIX_CHANGE_ kinds
  std::string AppName;
  std::string KeyName;  // set and delete-key
  std::string Value;    // set

  static Change Set(std::string App, std::string Key, std::string Value) {
    return Change{OMBRIX_CHANGE_SET_KEY, std::move(App), std::move(Key), std::move(Value)};
  }
  static Change DeleteKey(std::string App, std::string Key) {
    return Change{OMBRIX_CHANGE_DELETE_KEY, std::move(App), std::move(Key), {}};
  }
  static Change DeleteApp(std::string App) {
    return Change{OMBRIX_CHANGE_DELETE_APP, std::move(App), {}, {}};
  }
  static Change DeleteAll() { return Change{OMBRIX_CHANGE_DELETE_ALL, {}, {}, {}}; }
};

// What a change set answered: the daemon's result (0, 3, 4, 5, 6 or -1) and, for a refusal, the
// index of the first change refused.
struct ChangeAnswer {
  int32_t Result;
  int32_t At;
};

class Connection {
 public:
  // The buffer of a value's first read (ReadValue).
  static constexpr int32_t FirstReadBytes = 1024;

  // Connects, waiting up to TimeoutMs for an instance (negative: the pipe's default wait).
  explicit Connection(int32_t TimeoutMs = -1) {
    Check(OmbrixConnect(TimeoutMs, &Handle_), "connecting to the profile daemon");
  }
  ~Connection() { OmbrixDisconnect(Handle_); }
  Connection(Connection&& Other) noexcept : Handle_(std::exchange(Other.Handle_, nullptr)) {}
  Connection& operator=(Connection&& Other) noexcept {
    if (this != &Other) {
      OmbrixDisconnect(Handle_);
      Handle_ = std::exchange(Other.Handle_, nullptr);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  OmbrixConnection* Get() const { return Handle_; }

  // Gives the connection's instance back when another client waits for one (OmbrixYieldToWaiting);
  // whether it did.
  bool YieldToWaiting() { return OmbrixYieldToWaiting(Handle_) == 1; }

  // The profile's handle, or -1.
  int32_t OpenProfile(const std::string& FileName) {
    int32_t Handle = -1;
    Check(OmbrixOpenProfile(Handle_, FileName.c_str(), &Handle), "opening a profile");
    return Handle;
  }
  // 0, -1 for a bad handle, 1 when unsaved changes could not be written.
  int32_t CloseProfile(int32_t Handle) {
    int32_t Result = -1;
    Check(OmbrixCloseProfile(Handle_, Handle, &Result), "closing a profile");
    return Result;
  }

  // One query as the daemon answers it; null names are absent fields.
  QueryAnswer Query(int32_t Handle, int32_t Mode, const char* AppName, const char* KeyName,
                    int32_t BufferSize) {
    QueryAnswer Answer{-1, 0, {}};
    std::vector<uint8_t> Buffer(BufferSize > 0 ? static_cast<size_t>(BufferSize) : 0);
    Check(OmbrixQueryProfile(Handle_, Handle, Mode, AppName, KeyName, Buffer.data(), BufferSize,
                             &Answer.Result, &Answer.Size),
          "querying a profile");
    if (Mode == OMBRIX_QUERY_DATA && Answer.Size > 0) {
      Buffer.resize(std::min(Buffer.size(), static_cast<size_t>(Answer.Size)));
      Answer.Bytes = std::move(Buffer);
    }
    return Answer;
  }

  // The names of all applications (AppName null) or the key names of AppName, in profile order;
  // nothing when the daemon finds no such application (or the handle is bad). A list that grows
  // between its measure and its read is measured again, so a cut list is never returned.
  std::optional<std::vector<std::string>> ListNames(int32_t Handle, const char* AppName) {
    for (;;) {
      QueryAnswer Size = Query(Handle, OMBRIX_QUERY_SIZE, AppName, nullptr, 0);
      if (Size.Result != 0) return std::nullopt;
      if (Size.Size == 0) return std::vector<std::string>();
      // One byte to spare: a list that fills the buffer to its last byte may have been cut.
      int32_t BufferSize = Size.Size + 1;
      QueryAnswer Data = Query(Handle, OMBRIX_QUERY_DATA, AppName, nullptr, BufferSize);
      if (Data.Result != 0) return std::nullopt;
      if (Data.Size < BufferSize) return SplitNames(Data.Bytes);
    }
  }
  // The names of all applications.
  std::vector<std::string> ListApps(int32_t Handle) {
    return ListNames(Handle, nullptr).value_or(std::vector<std::string>());
  }
  // The key names of AppName; empty when it does not exist.
  std::vector<std::string> ListKeys(int32_t Handle, const std::string& AppName) {
    return ListNames(Handle, AppName.c_str()).value_or(std::vector<std::string>());
  }
  // The value of KeyName in AppName, or nothing when either does not exist. Each answer is one
  // query, so that a writer changing the value meanwhile never makes it a cut value: first into a
  // small buffer, which holds most values, and only when that came back full (the value may be
  // longer) again into a buffer that holds any value. (A buffer for any value every time costs a
  // 64 KiB buffer cleared per value: a third of the time of reading a large profile.)
  std::optional<std::vector<uint8_t>> ReadValue(int32_t Handle, const std::string& AppName,
                                                const std::string& KeyName) {
    for (int32_t Room : {FirstReadBytes, static_cast<int32_t>(OMBRIX_MAX_VALUE_SIZE)}) {
      QueryAnswer Data = Query(Handle, OMBRIX_QUERY_DATA, AppName.c_str(), KeyName.c_str(), Room);
      if (Data.Result != 0) return std::nullopt;
      if (Data.Size < Room || Room == OMBRIX_MAX_VALUE_SIZE) return std::move(Data.Bytes);
    }
    return std::nullopt;  // not reached: the second query has room for any value
  }

  // Sets a value: the daemon's result (0 done, -1 bad handle).
  int32_t WriteValue(int32_t Handle, const std::string& AppName, const std::string& KeyName,
                     std::string_view Value) {
    return Write(Handle, AppName.c_str(), KeyName.c_str(), Value.data(),
                 static_cast<int32_t>(Value.size()));
  }
  // Deletes a key: 0 done, 1 nothing to delete.
  int32_t DeleteKey(int32_t Handle, const std::string& AppName, const std::string& KeyName) {
    return Write(Handle, AppName.c_str(), KeyName.c_str(), nullptr, 0);
  }
  // Deletes an application with all its keys.
  int32_t DeleteApp(int32_t Handle, const std::string& AppName) {
    return Write(Handle, AppName.c_str(), nullptr, nullptr, 0);
  }
  int32_t Write(int32_t Handle, const char* AppName, const char* KeyName, const void* Value,
                int32_t ValueSize) {
    int32_t Result = -1;
    Check(OmbrixWriteProfile(Handle_, Handle, AppName, KeyName, Value, ValueSize, &Result),
          "writing a profile");
    return Result;
  }

  // The whole profile in the binary file format, as the daemon held it at one moment; nothing for
  // a bad handle.
  std::optional<std::vector<uint8_t>> Snapshot(int32_t Handle) {
    void* Image = nullptr;
    uint32_t Size = 0;
    int32_t Result = -1;
    Check(OmbrixSnapshotProfile(Handle_, Handle, &Image, &Size, &Result), "taking a snapshot");
    if (Result != OMBRIX_RESULT_DONE) return std::nullopt;
    const auto* Bytes = static_cast<const uint8_t*>(Image);
    std::vector<uint8_t> Copy(Bytes, Bytes + Size);
    OmbrixFreeSnapshot(Image);
    return Copy;
  }

  // Applies Changes all or none (OmbrixApplyChanges). Names holding a zero byte cannot be sent:
  // Error(87) before anything is sent.
  ChangeAnswer ApplyChanges(int32_t Handle, const std::vector<Change>& Changes) {
    std::vector<OmbrixChange> Plain;
    Plain.reserve(Changes.size());
    for (const Change& C : Changes) {
      if (C.AppName.find('\0') != std::string::npos || C.KeyName.find('\0') != std::string::npos) {
        throw Error(OMBRIX_ERROR_INVALID_PARAMETER, "a change set with a zero byte in a name");
      }
      Plain.push_back(OmbrixChange{C.Kind, C.AppName.c_str(), C.KeyName.c_str(), C.Value.data(),
                                   static_cast<int32_t>(C.Value.size())});
    }
    ChangeAnswer Answer{-1, -1};
    Check(OmbrixApplyChanges(Handle_, Handle, Plain.data(), static_cast<uint32_t>(Plain.size()),
                             &Answer.Result, &Answer.At),
          "applying a change set");
    return Answer;
  }

  // A raw exchange; the reply's bytes. Throws Error(640) when no reply came in time.
  std::vector<uint8_t> Transact(const void* Request, uint32_t RequestLength, uint32_t ReplyCapacity,
                                int32_t TimeoutMs) {
    std::vector<uint8_t> Reply(ReplyCapacity);
    uint32_t Length = 0;
    Check(OmbrixTransact(Handle_, Request, RequestLength, Reply.data(), ReplyCapacity, &Length,
                         TimeoutMs),
          "exchanging a request");
    Reply.resize(Length);
    return Reply;
  }

 private:
  OmbrixConnection* Handle_ = nullptr;
};

// A gettable shared block of one's own, for requests built by hand.
class SharedBlock {
 public:
  explicit SharedBlock(uint32_t Size) {
    Check(OmbrixAllocShared(Size, &Address_), "allocating shared memory");
  }
  ~SharedBlock() {
    if (Address_ != 0) OmbrixFreeShared(Address_);
  }
  SharedBlock(SharedBlock&& Other) noexcept : Address_(std::exchange(Other.Address_, 0)) {}
  SharedBlock& operator=(SharedBlock&& Other) noexcept {
    if (this != &Other) {
      if (Address_ != 0) OmbrixFreeShared(Address_);
      Address_ = std::exchange(Other.Address_, 0);
    }
    return *this;
  }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  uint32_t Address() const { return Address_; }
  void* Data() const { return OmbrixSharedPointer(Address_); }

 private:
  uint32_t Address_ = 0;
};

}  // namespace ombrix
