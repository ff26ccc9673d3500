// A scripted stand-in for the pipe and shared-memory calls, run through the platform's fault seam:
// one ServePipe is driven through a given sequence of clients and reads, and every pipe and memory
// call it makes is written to a log. The instance itself is real (created under a namespace root of
// this test process), and so are the client blocks: gettable shared memory allocated by this
// process, to which the server gains access as it would to another process's blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/platform/fault.h"
#include "host/platform/os2.h"

struct ScriptedRead {
  APIRET Result = NO_ERROR;
  std::vector<uint8_t> Bytes;  // one read delivers at most its count; the rest is the next read
};

struct ScriptedClient {
  APIRET InfoResult = NO_ERROR;
  ULONG Identity = 0;               // what DosQueryNPipeInfo level 2 reports; 0: local
  std::vector<ScriptedRead> Reads;  // once they are used up, reads deliver 0 bytes
  APIRET WriteResult = NO_ERROR;    // for every reply write to this client
  APIRET ClientResult = NO_ERROR;   // what HostQueryNPipeClient answers (naming this process)
};

struct PipeScript {
  PipeScript() = default;
  ~PipeScript();
  PipeScript(const PipeScript&) = delete;
  PipeScript& operator=(const PipeScript&) = delete;

  uint32_t CreateFailures = 0;   // DosCreateNPipe fails this many times before it succeeds
  uint32_t ConnectFailures = 0;  // DosConnectNPipe fails this many times before the first client
  std::vector<ScriptedClient> Clients;
  // After the last client, one more connects and is refused, and its disconnect fails: that ends
  // ServePipe.

  // Client blocks. Block returns the address of a new block of Size bytes (zeroed; it reaches to
  // the end of its last page).
  uint32_t Block(const std::string& Name, uint32_t Size, bool Gettable = true);
  uint8_t* Bytes(uint32_t Address) const;
  // DosGetSharedMem of an address inside this block fails.
  void Unmappable(uint32_t Address);

  // Runs ServePipe(ServerSlot) under this script in the calling thread and returns the log: one
  // line per call, such as "create", "sleep 2000", "connect", "info", "read 260: 8" (asked,
  // delivered), "write 8: 0 5" (count, Result, Size), "get App 1", "free App", "lock" (the
  // operation took the global lock), "disconnect", "close".
  std::vector<std::string> Run(ULONG ServerSlot = 0);

  struct ClientBlock {
    std::string Name;
    uint32_t Address;
    uint32_t Extent;  // Size up to the end of its page
    bool Unmappable;
  };
  std::vector<ClientBlock> Blocks;
};

// Names a namespace root of this test process (once) before the first pipe or memory call.
void UseTestRoot();

// The log lines of a connection that ends ServePipe (see PipeScript).
std::vector<std::string> EndOfScript();
