// A small stand-in for the profile daemon, for the client library's tests and benchmark: it
// serves the pipe with three instances on the same platform calls the daemon uses and keeps its
// profiles in memory. It answers the four requests as the daemon does (exact lengths, grants in
// field order, names checked to end inside their blocks, lists cut to the buffer), plus two
// handles of its own for the tests: a close of handle 640 is never answered, and a close of
// handle 109 hangs up.
//
// Usage: ombrix_test_server (the namespace root comes from OS2EMU_ROOT as for every process).
// It prints "ready" once its instances exist and runs until it is ended.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/platform/os2.h"
#include "host/protocol.h"

namespace {

constexpr int32_t SilentHandle = 640;
constexpr int32_t HangUpHandle = 109;
constexpr int InstanceCount = 3;

struct Key {
  std::string Name;
  std::string Value;
};
struct App {
  std::string Name;
  std::vector<Key> Keys;
};
struct Profile {
  std::string FileName;
  std::vector<App> Apps;
};

std::mutex ProfilesLock;
std::vector<Profile> Profiles;

int32_t Open(const OpenRequest& Request) {
  std::string Name(reinterpret_cast<const char*>(Request.FileName), Request.FileNameLength);
  std::lock_guard<std::mutex> Held(ProfilesLock);
  for (size_t i = 0; i < Profiles.size(); i++) {
    if (Profiles[i].FileName == Name) return static_cast<int32_t>(i);
  }
  Profiles.push_back(Profile{Name, {}});
  return static_cast<int32_t>(Profiles.size() - 1);
}

Profile* Find(int32_t Handle) {
  return Handle >= 0 && static_cast<size_t>(Handle) < Profiles.size() ? &Profiles[Handle] : nullptr;
}

App* FindApp(Profile* P, const std::string& Name) {
  for (App& A : P->Apps) {
    if (A.Name == Name) return &A;
  }
  return nullptr;
}

// The grants of one request, given back in field order when it ends.
struct Grants {
  std::vector<void*> Held;
  bool Failed = false;
  void Get(uint32_t Address, ULONG Flags) {
    if (Address == 0 || Failed) return;
    if (DosGetSharedMem(HostPointerAt(Address), Flags) == NO_ERROR) {
      Held.push_back(HostPointerAt(Address));
    } else {
      Failed = true;
    }
  }
  ~Grants() {
    for (void* P : Held) DosFreeMem(P);
  }
};

// The name at Address, checked to end inside its block; false when it does not.
bool ReadName(uint32_t Address, std::string* Name) {
  ULONG Size = 0;
  ULONG Flags = 0;
  if (DosQueryMem(HostPointerAt(Address), &Size, &Flags) != NO_ERROR) return false;
  const char* At = static_cast<const char*>(HostPointerAt(Address));
  const void* End = memchr(At, 0, Size);
  if (End == nullptr) return false;
  Name->assign(At, static_cast<const char*>(End) - At);
  return true;
}

// Whether Bytes bytes from Address lie inside its block.
bool Holds(uint32_t Address, int64_t Bytes) {
  ULONG Size = 0;
  ULONG Flags = 0;
  return Bytes <= 0 || (DosQueryMem(HostPointerAt(Address), &Size, &Flags) == NO_ERROR &&
                        Bytes <= static_cast<int64_t>(Size));
}

// Adds Name (with its zero byte) to a list being produced into Buffer, as the daemon does.
bool AddName(const std::string& Name, int32_t Mode, uint8_t* Buffer, int32_t BufferSize,
             int32_t* Size, int32_t* Result) {
  int32_t N = static_cast<int32_t>(Name.size()) + 1;
  if (Mode != 1) {
    *Size += N;
    return true;
  }
  bool Last = *Size + N >= BufferSize;
  if (Last) {
    N = BufferSize - *Size;
    *Result = 0;
  }
  memcpy(Buffer + *Size, Name.c_str(), N);
  *Size += N;
  return !Last;
}

int32_t Query(const QueryRequest& Q, int32_t* Size) {
  *Size = 0;
  Grants G;
  G.Get(Q.AppName, PAG_READ);
  G.Get(Q.KeyName, PAG_READ);
  G.Get(Q.Buffer, PAG_READ | PAG_WRITE);
  std::string AppName;
  std::string KeyName;
  if (G.Failed || (Q.AppName != 0 && !ReadName(Q.AppName, &AppName)) ||
      (Q.KeyName != 0 && !ReadName(Q.KeyName, &KeyName)) || Q.BufferSize < 0 ||
      (Q.Buffer == 0 && Q.BufferSize > 0) || !Holds(Q.Buffer, Q.BufferSize)) {
    return -1;
  }
  uint8_t* Buffer = static_cast<uint8_t*>(HostPointerAt(Q.Buffer));
  std::lock_guard<std::mutex> Held(ProfilesLock);
  Profile* P = Find(Q.Handle);
  if (P == nullptr) return -1;
  int32_t Result = 1;
  App* A = Q.AppName != 0 ? FindApp(P, AppName) : nullptr;
  if (Q.AppName != 0 && Q.KeyName != 0) {
    if (A == nullptr) return 1;
    for (const Key& K : A->Keys) {
      if (K.Name != KeyName) continue;
      *Size = static_cast<int32_t>(K.Value.size());
      if (Q.Mode == 1) {
        if (*Size > Q.BufferSize) *Size = Q.BufferSize;
        memcpy(Buffer, K.Value.data(), *Size);
      }
      return 0;
    }
    return 1;
  }
  if (Q.AppName == 0) {
    for (const App& Each : P->Apps) {
      if (!AddName(Each.Name, Q.Mode, Buffer, Q.BufferSize, Size, &Result)) break;
    }
  } else if (A != nullptr) {
    for (const Key& K : A->Keys) {
      if (!AddName(K.Name, Q.Mode, Buffer, Q.BufferSize, Size, &Result)) break;
    }
  }
  if (*Size < Q.BufferSize) Buffer[*Size] = 0;
  if (Q.Mode == 0 && *Size > 0) *Size += 1;
  if (Q.AppName == 0 || *Size > 0) Result = 0;
  return Result;
}

int32_t Write(const WriteRequest& W) {
  Grants G;
  G.Get(W.AppName, PAG_READ);
  G.Get(W.KeyName, PAG_READ);
  G.Get(W.Value, PAG_READ | PAG_WRITE);
  if (W.AppName == 0) return 1;
  std::string AppName;
  std::string KeyName;
  int32_t Length = W.ValueSize & 0xFFFF;
  if (G.Failed || !ReadName(W.AppName, &AppName) ||
      (W.KeyName != 0 && !ReadName(W.KeyName, &KeyName)) ||
      (W.Value != 0 && !Holds(W.Value, Length))) {
    return -1;
  }
  std::lock_guard<std::mutex> Held(ProfilesLock);
  Profile* P = Find(W.Handle);
  if (P == nullptr) return -1;
  App* A = FindApp(P, AppName);
  if (W.KeyName == 0) {
    if (A != nullptr) P->Apps.erase(P->Apps.begin() + (A - P->Apps.data()));
    return 0;
  }
  Key* K = nullptr;
  for (size_t i = 0; A != nullptr && i < A->Keys.size(); i++) {
    if (A->Keys[i].Name == KeyName) K = &A->Keys[i];
  }
  if (W.Value == 0) {
    if (K == nullptr) return 1;
    A->Keys.erase(A->Keys.begin() + (K - A->Keys.data()));
    if (A->Keys.empty()) P->Apps.erase(P->Apps.begin() + (A - P->Apps.data()));
    return 0;
  }
  std::string Value(static_cast<const char*>(HostPointerAt(W.Value)), Length);
  if (K != nullptr) {
    K->Value = std::move(Value);
  } else if (A != nullptr) {
    A->Keys.push_back(Key{KeyName, std::move(Value)});
  } else {
    P->Apps.push_back(App{AppName, {Key{KeyName, std::move(Value)}}});
  }
  return 0;
}

// Answers one request; false when the connection is to end.
bool Answer(HPIPE Pipe, const uint8_t* Request, ULONG Length) {
  uint32_t Code;
  if (Length < sizeof(Code)) return true;
  memcpy(&Code, Request, sizeof(Code));
  Reply R{-1, 0};
  ULONG ReplyLength = 0;
  if (Code == RequestOpen && Length == OpenRequestLength && Request[4] != 0) {
    R.Result = Open(*reinterpret_cast<const OpenRequest*>(Request));
    ReplyLength = ShortReplyLength;
  } else if (Code == RequestClose && Length == CloseRequestLength) {
    int32_t Handle = reinterpret_cast<const CloseRequest*>(Request)->Handle;
    if (Handle == HangUpHandle) return false;
    if (Handle == SilentHandle) return true;
    std::lock_guard<std::mutex> Held(ProfilesLock);
    R.Result = Find(Handle) != nullptr ? 0 : -1;
    ReplyLength = ShortReplyLength;
  } else if (Code == RequestQuery && Length == QueryRequestLength) {
    R.Result = Query(*reinterpret_cast<const QueryRequest*>(Request), &R.Size);
    ReplyLength = QueryReplyLength;
  } else if (Code == RequestWrite && Length == WriteRequestLength) {
    R.Result = Write(*reinterpret_cast<const WriteRequest*>(Request));
    ReplyLength = ShortReplyLength;
  } else if (Code > RequestWrite) {
    return false;
  }
  if (ReplyLength == 0) return true;
  ULONG Written = 0;
  return DosWrite(Pipe, &R, ReplyLength, &Written) == NO_ERROR && Written == ReplyLength;
}

void Serve(HPIPE Pipe) {
  for (;;) {
    if (DosConnectNPipe(Pipe) != NO_ERROR) continue;
    ULONG Identity = 0xFFFFFFFF;
    if (DosQueryNPipeInfo(Pipe, 2, &Identity, sizeof(Identity)) == NO_ERROR && Identity == 0) {
      uint8_t Request[MaxRequestLength];
      ULONG Got = 0;
      while (DosRead(Pipe, Request, sizeof(Request), &Got) == NO_ERROR && Got > 0 &&
             Answer(Pipe, Request, Got)) {
      }
    }
    DosDisConnectNPipe(Pipe);
  }
}

}  // namespace

int main() {
  HPIPE Pipes[InstanceCount];
  for (HPIPE& Pipe : Pipes) {
    APIRET Result = DosCreateNPipe(ProfilePipeName, &Pipe, NP_ACCESS_DUPLEX, InstanceCount,
                                   MaxReplyLength, MaxRequestLength, NP_DEFAULT_WAIT);
    if (Result != NO_ERROR) {
      fprintf(stderr, "ombrix_test_server: cannot create the pipe: error %u\n", Result);
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  std::vector<std::thread> Threads;
  for (HPIPE Pipe : Pipes) Threads.emplace_back(Serve, Pipe);
  for (std::thread& T : Threads) T.join();
  return 0;
}
