// The power-loss model. The file system it models is ext4 with data=ordered (its default), in the
// way the crash-consistency studies of file systems describe it (the application-level persistence
// models of ALICE, Pillai et al., OSDI 2014, and the crash states of CrashMonkey, Mohan et al.,
// OSDI 2018). Where the real file system gives more, the model assumes less, so that a save found
// sound here does not lean on any one kernel's kindness:
//
// 1. Directory operations (a file created, a rename, an unlink) are metadata that the journal
//    keeps in the order they were made, each whole or not at all. After a power loss the durable
//    ones are a prefix, in issue order, of those made; any operation not yet covered by a flush of
//    its directory (HostFlushDirectory, an fsync of the directory) may be lost together with every
//    later one. A flush makes every operation made before it durable.
//    Assumed less than ext4 gives: an fsync of a file commits ext4's one journal and with it every
//    earlier directory operation; the model does not count on it.
// 2. File data (bytes written, and the size a file was created or cut to) not yet flushed by
//    DosResetBuffer since it changed may be lost or kept in part, independently of the directory
//    operations: ordered mode writes data before the metadata that allocates its blocks, but with
//    delayed allocation nothing makes a rename of a new file wait for its data (ext4's
//    replace-by-rename heuristic, auto_da_alloc, only fires when a rename replaces an existing
//    file, which a no-replace rename never does). A rename therefore carries whatever data of the
//    renamed file was durable. DosResetBuffer makes the file's data durable; DosClose flushes
//    nothing.
// 3. Partly kept data is modelled in 4 KiB blocks: each block holds its old or its new bytes, and
//    blocks the file had no durable bytes for read as zeros. Rather than all 2^n combinations of a
//    file's n blocks, the model takes the ones that differ in kind: nothing kept, everything kept,
//    the new size with none of the new bytes (the zero-filled file), each prefix of k blocks, each
//    single block alone, and everything but each single block.
// 4. A crash may come after any call; the state right after the last call of an act is the state
//    once that act has returned.
#include "tests/reliability/crash_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "store/profile_tree.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t BlockBytes = 4096;

CrashRecorder* Active = nullptr;

// The calls that read or change files: the only ones a story names.
bool IsFileService(Service S) {
  switch (S) {
    case Service::Open:
    case Service::Read:
    case Service::Write:
    case Service::ResetBuffer:
    case Service::Close:
    case Service::Move:
    case Service::Delete:
    case Service::FlushDirectory:
    case Service::CopyFileMode:
      return true;
    default:
      return false;
  }
}

bool UsesHandle(Service S) {
  return S == Service::Read || S == Service::Write || S == Service::ResetBuffer ||
         S == Service::Close || S == Service::CopyFileMode;
}

// A file's data after a crash: block by block the new bytes where Take says so, else the durable
// ones, else zeros; Length bytes in all.
std::string MixBlocks(const std::string& Durable, const std::string& New,
                      const std::vector<bool>& Take, size_t Length) {
  std::string Out(Length, '\0');
  for (size_t i = 0; i < Length; ++i) {
    size_t Block = i / BlockBytes;
    bool FromNew = Block < Take.size() && Take[Block];
    if (FromNew && i < New.size()) {
      Out[i] = New[i];
    } else if (!FromNew && i < Durable.size()) {
      Out[i] = Durable[i];
    }
  }
  return Out;
}

struct Variant {
  std::string What;
  std::string Bytes;
};

// The data a file whose durable bytes are Durable and whose bytes in the page cache are New can
// hold after a crash (rule 3 of the model).
std::vector<Variant> DataVariants(const std::string& Durable, const std::string& New) {
  size_t Blocks = (std::max(Durable.size(), New.size()) + BlockBytes - 1) / BlockBytes;
  std::vector<Variant> Out = {{"none of its unflushed data", Durable},
                              {"all of its unflushed data", New}};
  Out.push_back({"its new size but none of its new bytes",
                 MixBlocks(Durable, New, std::vector<bool>(Blocks, false), New.size())});
  for (size_t k = 1; k < Blocks; ++k) {
    std::vector<bool> Take(Blocks, false);
    std::fill(Take.begin(), Take.begin() + static_cast<std::ptrdiff_t>(k), true);
    size_t Length = std::max(Durable.size(), std::min(New.size(), k * BlockBytes));
    Out.push_back({"its first " + std::to_string(k) + " of " + std::to_string(Blocks) + " blocks",
                   MixBlocks(Durable, New, Take, Length)});
  }
  for (size_t i = 0; Blocks > 1 && i < Blocks; ++i) {
    std::vector<bool> One(Blocks, false), AllBut(Blocks, true);
    One[i] = true;
    AllBut[i] = false;
    Out.push_back({"only block " + std::to_string(i), MixBlocks(Durable, New, One, New.size())});
    Out.push_back(
        {"all but block " + std::to_string(i), MixBlocks(Durable, New, AllBut, New.size())});
  }
  std::vector<Variant> Distinct;
  for (Variant& V : Out) {
    bool Known = std::any_of(Distinct.begin(), Distinct.end(),
                             [&](const Variant& D) { return D.Bytes == V.Bytes; });
    if (!Known) Distinct.push_back(std::move(V));
  }
  return Distinct;
}

std::string ReadWhole(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

std::string SizeText(const std::string& Bytes) { return std::to_string(Bytes.size()) + " bytes"; }

}  // namespace

CrashRecorder::CrashRecorder(const std::string& Dir, const std::string& Name,
                             const TreeSpec& Initial)
    : Dir_(Dir), Name_(Name), Initial_(Initial) {
  for (const auto& [Leaf, File] : Snapshot()) {
    int Id = NextId_++;
    Inodes_[Id] = {File.Bytes, File.Bytes};
    IdOfIno_[File.Ino] = Id;
    InitialNames_[Leaf] = Id;
  }
  Names_ = InitialNames_;
  InitialFileExists_ = InitialNames_.count(Name) != 0;
  Active = this;
  FaultSetScript(&CrashRecorder::Script);
}

CrashRecorder::~CrashRecorder() {
  FaultSetScript(nullptr);
  FaultReset();
  Active = nullptr;
}

bool CrashRecorder::Script(Service S, CallArgs& Args, APIRET* Result) {
  return Active != nullptr && Active->OnCall(S, Args, Result);
}

std::map<std::string, CrashRecorder::SeenFile> CrashRecorder::Snapshot() const {
  std::map<std::string, SeenFile> Files;
  DIR* D = opendir(Dir_.c_str());
  if (D == nullptr) return Files;
  while (dirent* E = readdir(D)) {
    std::string Leaf = E->d_name;
    if (Leaf == "." || Leaf == "..") continue;
    struct stat St;
    std::string Path = Dir_ + "/" + Leaf;
    if (lstat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
    Files[Leaf] = {static_cast<unsigned long>(St.st_ino), ReadWhole(Path)};
  }
  closedir(D);
  return Files;
}

std::string CrashRecorder::Leaf(const char* Path) {
  if (Path == nullptr) return "";
  std::string P = Path;
  std::string Prefix = Dir_ + "/";
  if (P.compare(0, Prefix.size(), Prefix) == 0) return P.substr(Prefix.size());
  Problems_.push_back("a call named " + P + ", outside the directory the model follows");
  return P;
}

bool CrashRecorder::OnCall(Service S, CallArgs& Args, APIRET* Result) {
  if (!Recording_) return false;
  if (Dropped_.count(S) != 0) {
    *Result = NO_ERROR;
    return true;
  }
  std::map<std::string, SeenFile> Now = Snapshot();
  if (HavePending_) Finish(Now);
  HavePending_ = true;
  Pending_ = {S, Args.Name ? Args.Name : "", Args.Name2 ? Args.Name2 : "", Args.Handle};
  Before_ = std::move(Now);
  return false;
}

// Brings the model up to the state the pending call left (After), from what the call was and how
// the directory changed, and checks that the model now matches the real directory.
void CrashRecorder::Finish(const std::map<std::string, SeenFile>& After) {
  const Pending P = Pending_;
  const std::map<std::string, SeenFile>& Before = Before_;
  HavePending_ = false;
  if (!IsFileService(P.S)) {
    if (After.size() != Before.size())
      Problems_.push_back(std::string("directory changed by ") + ServiceName(P.S));
    return;
  }
  std::string A = P.Name.empty() ? "" : Leaf(P.Name.c_str());
  std::string B = P.Name2.empty() ? "" : Leaf(P.Name2.c_str());
  std::string Text = "#" + std::to_string(Calls_.size() + 1) + " " + ServiceName(P.S) + "(" + A +
                     (B.empty() ? "" : " -> " + B) + ")";
  Calls_.push_back(Text);
  if (UsesHandle(P.S) && IdOfHandle_.count(P.Handle) == 0 && LastOpened_ >= 0) {
    IdOfHandle_[P.Handle] = LastOpened_;
    LastOpened_ = -1;
  }
  bool MayChangeData = false;
  switch (P.S) {
    case Service::Open: {
      MayChangeData = true;
      auto Was = Before.find(A);
      auto Is = After.find(A);
      if (Is == After.end()) break;
      if (Was != Before.end() && Was->second.Ino != Is->second.Ino) {
        Ops_.push_back({OpKind::Unlink, A, "", 0, Text + " removed " + A});
        Names_.erase(A);
      }
      if (Was == Before.end() || Was->second.Ino != Is->second.Ino) {
        int Id = NextId_++;
        Inodes_[Id] = {"", Is->second.Bytes};
        IdOfIno_[Is->second.Ino] = Id;
        Names_[A] = Id;
        Ops_.push_back({OpKind::Create, A, "", Id, Text + " created " + A});
      }
      LastOpened_ = IdOfIno_[Is->second.Ino];
      break;
    }
    case Service::Write:
      MayChangeData = true;
      break;
    case Service::Move: {
      auto Was = Before.find(A);
      auto Is = After.find(B);
      if (Was != Before.end() && After.count(A) == 0 && Is != After.end() &&
          Is->second.Ino == Was->second.Ino && Before.count(B) == 0) {
        Ops_.push_back({OpKind::Rename, A, B, 0, Text});
        Names_[B] = Names_[A];
        Names_.erase(A);
      }
      break;
    }
    case Service::Delete:
      if (Before.count(A) != 0 && After.count(A) == 0) {
        Ops_.push_back({OpKind::Unlink, A, "", 0, Text});
        Names_.erase(A);
      }
      break;
    case Service::ResetBuffer: {
      auto It = IdOfHandle_.find(P.Handle);
      if (It == IdOfHandle_.end()) {
        Problems_.push_back(Text + " flushed a handle the model does not know");
      } else {
        Inodes_[It->second].Durable = Inodes_[It->second].Volatile;
      }
      break;
    }
    case Service::FlushDirectory:
      OpsDurable_ = Ops_.size();
      break;
    case Service::Close:
      IdOfHandle_.erase(P.Handle);
      break;
    default:
      break;
  }
  // The model's directory must now be the real one, name for name and byte for byte.
  if (Names_.size() != After.size())
    Problems_.push_back("after " + Text + " the directory has names the model does not");
  for (const auto& [Name, File] : After) {
    auto N = Names_.find(Name);
    auto I = IdOfIno_.find(File.Ino);
    if (N == Names_.end() || I == IdOfIno_.end() || I->second != N->second) {
      Problems_.push_back("after " + Text + " the model does not know what " + Name + " is");
      continue;
    }
    Inode& Node = Inodes_[N->second];
    if (Node.Volatile != File.Bytes) {
      if (MayChangeData) {
        Node.Volatile = File.Bytes;
      } else {
        Problems_.push_back(Text + " changed the bytes of " + Name);
      }
    }
  }
  AddPoint(false);
}

void CrashRecorder::AddPoint(bool ActDone) {
  Points_.push_back({Calls_.size(), Ops_.size(), OpsDurable_, Inodes_, Acts_.size() - 1, ActDone});
}

void CrashRecorder::BeginAct(const std::string& Why, const TreeSpec& Expected, bool IsSave) {
  std::map<std::string, SeenFile> Now = Snapshot();
  if (Now.size() != Names_.size())
    Problems_.push_back("the directory changed between acts before " + Why);
  Acts_.push_back({Why, Expected, IsSave});
  AddPoint(false);
  Recording_ = true;
}

void CrashRecorder::EndAct() {
  if (HavePending_) Finish(Snapshot());
  Recording_ = false;
  AddPoint(true);
}

std::map<std::string, int> CrashRecorder::NamesAfter(size_t Ops) const {
  std::map<std::string, int> Names = InitialNames_;
  for (size_t i = 0; i < Ops; ++i) {
    const DirOp& Op = Ops_[i];
    switch (Op.Kind) {
      case OpKind::Create:
        Names[Op.Name] = Op.Id;
        break;
      case OpKind::Rename:
        Names[Op.Name2] = Names[Op.Name];
        Names.erase(Op.Name);
        break;
      case OpKind::Unlink:
        Names.erase(Op.Name);
        break;
    }
  }
  return Names;
}

std::string CrashRecorder::CallsText(size_t Calls) const {
  std::string Text;
  for (size_t i = 0; i < Calls; ++i) Text += (i ? ", " : "") + Calls_[i];
  return Calls == 0 ? "no call yet" : Text;
}

std::vector<CrashState> CrashRecorder::States() const {
  std::vector<CrashState> States;
  std::set<std::string> Known;
  for (const Point& Pt : Points_) {
    for (size_t Kept = Pt.OpsDurable; Kept <= Pt.OpsIssued; ++Kept) {
      std::map<std::string, int> Names = NamesAfter(Kept);
      // The inodes reachable in this directory whose data is not all durable, with their variants.
      std::vector<std::pair<std::string, std::vector<Variant>>> Dirty;
      for (const auto& [Name, Id] : Names) {
        const Inode& Node = Pt.Inodes.at(Id);
        if (Node.Durable != Node.Volatile)
          Dirty.emplace_back(Name, DataVariants(Node.Durable, Node.Volatile));
      }
      std::string OpsText;
      for (size_t i = 0; i < Pt.OpsIssued; ++i) {
        OpsText += (i ? ", " : "") + Ops_[i].Text + (i < Kept ? " [on disk]" : " [lost]");
      }
      std::vector<size_t> Pick(Dirty.size(), 0);
      for (;;) {
        CrashState State{{}, Pt.Act, Pt.ActDone, ""};
        std::string DataText;
        for (const auto& [Name, Id] : Names) State.Files[Name] = Pt.Inodes.at(Id).Durable;
        for (size_t d = 0; d < Dirty.size(); ++d) {
          const Variant& V = Dirty[d].second[Pick[d]];
          State.Files[Dirty[d].first] = V.Bytes;
          DataText += (d ? ", " : "") + Dirty[d].first + " kept " + V.What;
        }
        std::string Key = std::to_string(Pt.Act) + (Pt.ActDone ? "d" : "r");
        for (const auto& [Name, Bytes] : State.Files) Key += "|" + Name + "=" + Bytes;
        if (Known.insert(Key).second) {
          State.Story = "calls done: " + CallsText(Pt.Calls) +
                        "; directory operations: " + (OpsText.empty() ? "none" : OpsText) +
                        "; data: " + (DataText.empty() ? "all on disk" : DataText);
          States.push_back(std::move(State));
        }
        size_t d = 0;
        while (d < Dirty.size() && ++Pick[d] == Dirty[d].second.size()) Pick[d++] = 0;
        if (d == Dirty.size()) break;
      }
    }
  }
  return States;
}

namespace {

// Loads Path as the daemon's open does; false when the load fails.
bool LoadTree(const std::string& Path, TreeSpec* Tree) {
  uint8_t Name[256];
  Name[0] = static_cast<uint8_t>(Path.size() > 255 ? 255 : Path.size());
  memcpy(Name + 1, Path.data(), Name[0]);
  ItemList List;
  int32_t Result = LoadProfileFile(Name, Path.c_str(), &List);
  if (Result == 0) *Tree = DumpTree(&List);
  FreeProfileTree(&List);
  return Result == 0;
}

void Materialise(const std::string& Scratch, const DiskState& Files) {
  for (const auto& E : std::filesystem::directory_iterator(Scratch))
    std::filesystem::remove(E.path());
  for (const auto& [Name, Bytes] : Files) {
    std::ofstream Out(Scratch + "/" + Name, std::ios::binary);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  }
}

}  // namespace

CrashReport CheckCrashStates(const CrashRecorder& Recorder, const std::string& Scratch) {
  CrashReport Report;
  const std::string& Name = Recorder.Name();
  std::vector<char> Temp(Name.size() + 8), Backup(Name.size() + 8);
  DeriveSaveNames(Name.c_str(), Temp.data(), Backup.data());
  const std::string BackupName = Backup.data();
  const std::string Path = Scratch + "/" + Name;
  for (const CrashState& State : Recorder.States()) {
    ++Report.StatesChecked;
    const TreeSpec& Old = State.Act == 0 ? Recorder.Initial() : Recorder.Expected(State.Act - 1);
    const TreeSpec& New = Recorder.Expected(State.Act);
    const TreeSpec& Before = State.ActDone ? New : Old;
    auto Allowed = [&](const TreeSpec& T) { return T == New || (!State.ActDone && T == Old); };
    std::string Expect = State.ActDone
                             ? "the new contents " + Describe(New)
                             : "the old contents " + Describe(Old) + " or the new " + Describe(New);
    std::vector<std::string> Found;
    auto F = State.Files.find(Name);
    auto B = State.Files.find(BackupName);
    bool Window = false;
    if (F != State.Files.end()) {
      bool Whole = F->second == ImageOf(New) || (!State.ActDone && F->second == ImageOf(Old));
      if (!Whole)
        Found.push_back(Name + " holds " + SizeText(F->second) + " that are not " + Expect);
    } else if (B != State.Files.end()) {
      Window = true;
      bool Returned = State.ActDone && Recorder.ActIsSave(State.Act);
      if (Returned || B->second != ImageOf(Before)) {
        Found.push_back(
            Name + " is missing and its backup holds " + SizeText(B->second) +
            (Returned ? " after the save had returned" : " that are not the old contents"));
      }
    } else if (Recorder.InitialFileExists() || !Before.empty()) {
      Found.push_back(Name + " and its backup are both missing");
    }
    Materialise(Scratch, State.Files);
    TreeSpec Loaded;
    if (!LoadTree(Path, &Loaded)) {
      Found.push_back("the next open fails");
    } else if (Window ? Loaded != Before : !Allowed(Loaded)) {
      Found.push_back("the next open loads " + Describe(Loaded) + " instead of " +
                      (Window ? "the old contents " + Describe(Before) : Expect));
    } else if (Window && ReadWhole(Path) != ImageOf(Before)) {
      Found.push_back("the next open did not put the backup back under " + Name);
    }
    // Whatever a crash left, the next save must work and leave nothing behind.
    TreeSpec Probe = {{"Probe", {{"State", std::to_string(Report.StatesChecked)}}}};
    ItemList Apps;
    ListInit(&Apps, ListFreeOwned);
    BuildTree(Probe, &Apps);
    int32_t Saved = WriteProfileFile(Path.c_str(), &Apps);
    FreeProfileTree(&Apps);
    TreeSpec Reloaded;
    if (Saved != 0) {
      Found.push_back("the next save returns " + std::to_string(Saved));
    } else if (ListDirectory(Scratch) != std::vector<std::string>{Name}) {
      Found.push_back("the next save leaves other files beside " + Name);
    } else if (!LoadTree(Path, &Reloaded) || Reloaded != Probe) {
      Found.push_back("the next save does not load back");
    }
    if (!Found.empty()) {
      std::string Text = "crash during \"" + Recorder.ActWhy(State.Act) + "\"" +
                         (State.ActDone ? " (after it returned)" : "") + ": ";
      for (size_t i = 0; i < Found.size(); ++i) Text += (i ? "; " : "") + Found[i];
      Report.Failures.push_back(Text + ". Led there by: " + State.Story);
    }
  }
  return Report;
}
