// The tool's open profiles, and their closing when a signal ends it.
#include "tools/open_handles.h"

#include <mutex>
#include <vector>

#include "client/ombrix_client.h"
#include "host/platform/os2.h"

namespace {

// How long the closing on a signal waits for an instance of the pipe.
constexpr int32_t CloseOnSignalWaitMs = 2000;

std::mutex HandlesLock;
std::vector<int32_t> Handles;  // one element per open not yet closed

void CloseEveryOpen(int) {
  std::vector<int32_t> Open;
  {
    std::lock_guard<std::mutex> Hold(HandlesLock);
    Open.swap(Handles);
  }
  if (Open.empty()) return;
  // A connection of its own: the command's may be in the middle of a request. The daemon counts
  // opens per process, so this one may close them.
  OmbrixConnection* Connection = nullptr;
  if (OmbrixConnect(CloseOnSignalWaitMs, &Connection) != 0) return;
  for (int32_t Handle : Open) {
    int32_t Result = 0;
    if (OmbrixCloseProfile(Connection, Handle, &Result) != 0) break;
  }
  OmbrixDisconnect(Connection);
}

}  // namespace

void OpenHandleList::Add(int32_t Handle) {
  std::lock_guard<std::mutex> Hold(HandlesLock);
  Handles.push_back(Handle);
}

void OpenHandleList::Remove(int32_t Handle) {
  std::lock_guard<std::mutex> Hold(HandlesLock);
  for (size_t i = 0; i < Handles.size(); ++i) {
    if (Handles[i] == Handle) {
      Handles[i] = Handles.back();
      Handles.pop_back();
      return;
    }
  }
}

OpenHandleList& OpenHandles() {
  static OpenHandleList List;
  return List;
}

void CloseOpenProfilesOnSignal() { HostRunOnEndingSignal(CloseEveryOpen); }
