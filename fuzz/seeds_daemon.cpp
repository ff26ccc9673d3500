// Writes seed inputs for fuzz_request or fuzz_pipe_server (PIPE_SERVER_SEEDS) into the folder
// given: the four requests as a well-behaved client sends them, naming blocks that hold an
// application name, a key name and a value (daemon_harness.h), snapshots and change sets (a
// change set of two changes in block 3), a few of the edge cases, the arena cut and the table's
// lock held during requests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/daemon_harness.h"
#include "host/protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
void Put(Bytes* Out, const T& Record) {
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&Record);
  Out->insert(Out->end(), P, P + sizeof Record);
}

void Word(Bytes* Out, uint16_t W) {
  Out->push_back(static_cast<uint8_t>(W));
  Out->push_back(static_cast<uint8_t>(W >> 8));
}

// Two changes in the change set form: App/Key set to "value", then App/Key deleted.
Bytes TwoChanges() {
  Bytes Out;
  Put(&Out, ChangeHeader{ChangeSetKey, 3, 3, 5});
  Out.insert(Out.end(), {'A', 'p', 'p', 'K', 'e', 'y', 'v', 'a', 'l', 'u', 'e'});
  Put(&Out, ChangeHeader{ChangeDeleteKey, 3, 3, 0});
  Out.insert(Out.end(), {'A', 'p', 'p', 'K', 'e', 'y'});
  return Out;
}

// The block patches: "App" in block 0, "Key" in block 1, "value" in block 2, two changes in
// block 3.
Bytes Blocks() {
  Bytes Out = {4};
  const char* Texts[] = {"App", "Key", "value"};
  for (uint8_t b = 0; b < 3; ++b) {
    Out.push_back(b);
    Word(&Out, 0);
    Out.push_back(static_cast<uint8_t>(strlen(Texts[b]) + 1));
    Out.insert(Out.end(), Texts[b], Texts[b] + strlen(Texts[b]) + 1);
  }
  Bytes Changes = TwoChanges();
  Out.push_back(3);
  Word(&Out, 0);
  Out.push_back(static_cast<uint8_t>(Changes.size()));
  Out.insert(Out.end(), Changes.begin(), Changes.end());
  return Out;
}

Bytes Open(const char* Name) {
  OpenRequest R = {};
  R.Code = RequestOpen;
  R.FileNameLength = static_cast<uint8_t>(strlen(Name));
  memcpy(R.FileName, Name, strlen(Name));
  Bytes Out;
  Put(&Out, R);
  return Out;
}

Bytes Query(int32_t Handle, uint32_t App, uint32_t Key, int32_t BufferSize) {
  Bytes Out;
  Put(&Out, QueryRequest{RequestQuery, Handle, 1, App, Key, BlockField(3, 0), BufferSize});
  return Out;
}

Bytes Write(int32_t Handle, uint32_t App, uint32_t Key, uint32_t Value, int32_t Size) {
  Bytes Out;
  Put(&Out, WriteRequest{RequestWrite, Handle, App, Key, Value, Size});
  return Out;
}

Bytes Snapshot(int32_t Handle, uint32_t Buffer, int32_t Size) {
  Bytes Out;
  Put(&Out, SnapshotRequest{RequestSnapshot, Handle, Buffer, Size});
  return Out;
}

Bytes Status(uint32_t Buffer, int32_t Size) {
  Bytes Out;
  Put(&Out, StatusRequest{RequestStatus, Buffer, Size});
  return Out;
}

Bytes ChangeSet(int32_t Handle, uint32_t Changes, int32_t Size, int32_t Count) {
  Bytes Out;
  Put(&Out, ChangeSetRequest{RequestChangeSet, Handle, Changes, Size, Count});
  return Out;
}

Bytes Close(int32_t Handle) {
  Bytes Out;
  Put(&Out, CloseRequest{RequestClose, Handle});
  return Out;
}

// One input: the blocks, then each request as a read (preceded for the pipe server by the bytes
// its create, connect, identity check and client process take, and followed by the byte its reply
// takes; for the decoder, preceded by the byte that picks its client process). Every request comes
// from the harness's own process.
// For the decoder, Controls (when given) holds that byte for each request, which may also cut
// the arena during it.
Bytes Input(const std::vector<Bytes>& Requests, const std::vector<uint8_t>& Controls = {}) {
  Bytes Out = Blocks();
#ifdef PIPE_SERVER_SEEDS
  Out.insert(Out.end(), {1, 1, 3, 0});
#endif
  for (size_t i = 0; i < Requests.size(); ++i) {
    const Bytes& R = Requests[i];
#ifndef PIPE_SERVER_SEEDS
    Out.push_back(i < Controls.size() ? Controls[i] : 0);
#endif
    Word(&Out, static_cast<uint16_t>(R.size()));
    Out.insert(Out.end(), R.begin(), R.end());
#ifdef PIPE_SERVER_SEEDS
    Out.push_back(5);
#endif
  }
  return Out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const uint32_t App = BlockField(0, 0), Key = BlockField(1, 0), Value = BlockField(2, 0);
  const uint32_t Changes = BlockField(3, 0);
  const int32_t Two = static_cast<int32_t>(TwoChanges().size());
  const std::vector<std::vector<Bytes>> Seeds = {
      {Open("SEED.INI"), Write(1, App, Key, Value, 5), Query(1, App, Key, 100), Query(1, 0, 0, 100),
       Query(1, App, 0, 100), Write(1, App, Key, 0, 0), Write(1, App, 0, 0, 0), Close(1)},
      {Open("SEED.INI"), Open("SEED"), Write(2, App, Key, Value, 65536), Close(1), Close(2)},
      {Open("SEED.INI"), Query(1, BlockField(4, 0), Key, 10), Query(1, BlockField(5, 0), Key, 10),
       Write(1, App, Key, BlockField(0, 4090), 100), Close(7)},
      {Bytes(7, 1), Bytes(3, 0), Close(-1), Bytes{4, 0, 0, 0, 0, 0, 0, 0}},
      {Open("SEED.INI"), ChangeSet(1, Changes, Two, 2), ChangeSet(1, Changes, Two, 1),
       ChangeSet(1, Changes, Two - 1, 2), ChangeSet(1, Changes, Two, 3),
       ChangeSet(1, Changes, 27, 1), Snapshot(1, BlockField(3, 0), 10), Snapshot(1, 0, 0),
       Snapshot(1, BlockField(3, 0), 200000), Close(1)},
      {Open("SEED.INI"), Open("OTHER.INI"), Status(BlockField(3, 0), 8), Status(0, 0),
       Status(BlockField(3, 0), 4096), Status(BlockField(3, 4000), 4096), Close(2), Close(1)},
  };
  std::vector<Bytes> Inputs;
  for (const std::vector<Bytes>& Seed : Seeds) Inputs.push_back(Input(Seed));
#ifndef PIPE_SERVER_SEEDS
  // The arena cut during requests: under a key list being written into block 3, under the name in
  // block 3 that a query's earlier field names, and under a snapshot; then a query that finds the
  // file whole again.
  Bytes NameAbove;
  Put(&NameAbove, QueryRequest{RequestQuery, 1, 1, Changes, Key, Value, 100});
  Inputs.push_back(
      Input({Open("SEED.INI"), Write(1, App, Key, Value, 5), Query(1, App, 0, 200000), NameAbove,
             Snapshot(1, BlockField(3, 0), 200000), Query(1, App, Key, 100), Close(1)},
            {0, 0, ArenaCutByte(3, 3, false), ArenaCutByte(2, 3, false), ArenaCutByte(3, 3, true),
             0, 0}));
  // The table's lock held by another process: at a query's first grant, at its second (the first
  // goes back while the lock is held: owed), and once the write holds its profile (its grants'
  // give-back owed); then a query that finds the lock free and pays what was owed.
  Inputs.push_back(Input(
      {Open("SEED.INI"), Write(1, App, Key, Value, 5), Query(1, App, Key, 100),
       Query(1, App, Key, 100), Write(1, App, Key, Value, 5), Query(1, App, Key, 100), Close(1)},
      {0, 0, TableHoldByte(0), TableHoldByte(1), TableHoldByte(3), 0, 0}));
#endif
  for (size_t i = 0; i < Inputs.size(); ++i) {
    const Bytes& In = Inputs[i];
    std::string Path = std::string(argv[1]) + "/seed" + std::to_string(i);
    FILE* F = fopen(Path.c_str(), "wb");
    if (F == nullptr || fwrite(In.data(), 1, In.size(), F) != In.size() || fclose(F) != 0) {
      perror(Path.c_str());
      return 1;
    }
  }
  return 0;
}
