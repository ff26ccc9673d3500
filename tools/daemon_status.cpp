// The daemon's status as the tool reads it: every length checked against the block.
#include "tools/daemon_status.h"

#include <cstring>
#include <memory>

#include "tools/failure.h"

namespace {

// Reads the block that OmbrixQueryStatus gave, checking every length against it.
DaemonStatus ParseStatus(const uint8_t* Block, uint32_t Size) {
  auto Broken = [] { return Failure(ExitNoDaemon, "the daemon's status answer is malformed"); };
  DaemonStatus Status{};
  memcpy(&Status.Header, Block, sizeof Status.Header);
  uint64_t At = Status.Header.HeaderLength;
  // Past this check At never exceeds Size, so Size - At in the loop cannot wrap. A header longer
  // than this struct is accepted and its extra bytes are skipped.
  if (At < sizeof Status.Header || At > Size) throw Broken();
  for (uint32_t i = 0; i < Status.Header.ProfileCount; ++i) {
    HeldProfile Profile{};
    if (Size - At < sizeof Profile.Record) throw Broken();
    memcpy(&Profile.Record, Block + At, sizeof Profile.Record);
    const OmbrixStatusProfile& R = Profile.Record;
    // Counted in 64 bits, so a huge HolderCount cannot wrap Need round to a small number.
    uint64_t Need = sizeof R + uint64_t{R.HolderCount} * sizeof(OmbrixStatusHolder) +
                    R.FileNameLength + R.PathLength + R.ReasonLength;
    // RecordLength may exceed Need, and the surplus is skipped. With Size 300, At 100 and a Need
    // that fits, a length of 200 passes and 201 is refused.
    if (R.RecordLength < Need || R.RecordLength > Size - At) throw Broken();
    const uint8_t* Next = Block + At + sizeof R;
    for (uint32_t h = 0; h < R.HolderCount; ++h, Next += sizeof(OmbrixStatusHolder)) {
      OmbrixStatusHolder Raw;
      memcpy(&Raw, Next, sizeof Raw);
      Profile.Holders.push_back(
          {Raw.Pid, Raw.Opens, std::string(Raw.Command, strnlen(Raw.Command, sizeof Raw.Command))});
    }
    // Each call moves Next on, so the calls must follow the block's order: file name, path,
    // reason, right after the holders.
    auto Take = [&Next](uint32_t Length) {
      std::string Text(reinterpret_cast<const char*>(Next), Length);
      Next += Length;
      return Text;
    };
    Profile.FileName = Take(R.FileNameLength);
    Profile.Path = Take(R.PathLength);
    Profile.Reason = Take(R.ReasonLength);
    Status.Profiles.push_back(std::move(Profile));
    // R can still be read after the move: the record is plain data, which a move only copies.
    At += R.RecordLength;
  }
  return Status;
}

}  // namespace

DaemonStatus QueryStatus(DaemonConnection& Connection) {
  void* Block = nullptr;
  uint32_t Size = 0;
  int32_t Result = 0;
  CheckTransport(OmbrixQueryStatus(Connection.Client().Get(), &Block, &Size, &Result));
  // Takes the block before the throws below, so that a refused or malformed answer is freed too.
  std::unique_ptr<void, void (*)(void*)> Owned(Block, OmbrixFreeStatus);
  if (Result != 0 || Block == nullptr) {
    throw Failure(ExitNoDaemon, "the daemon refused the status request (" + std::to_string(Result) +
                                    "); is it an older version?");
  }
  return ParseStatus(static_cast<const uint8_t*>(Block), Size);
}
