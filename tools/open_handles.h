// The profiles the tool holds open through the daemon, so that a signal that ends it (Ctrl-C,
// kill, a closed terminal) closes them before it goes, whatever command runs.
#pragma once

#include <cstdint>

class OpenHandleList {
 public:
  // Notes one open of Handle, and takes it back once it is closed.
  void Add(int32_t Handle);
  void Remove(int32_t Handle);
};

OpenHandleList& OpenHandles();

// From now on SIGINT, SIGTERM and SIGHUP close every profile noted in OpenHandles, over a
// connection of their own, before they end the tool as they otherwise would.
void CloseOpenProfilesOnSignal();
