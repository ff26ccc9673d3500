// A power-loss model for profile saves. A CrashRecorder watches the file-system calls of real opens
// and saves through the platform seam (every call is let through and done as usual), follows the
// directory they work in, and from that record enumerates every state a power loss could leave on
// the disk. CheckCrashStates then puts each state into a scratch directory and checks what a user
// would find there. The file-system model is described in crash_model.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/platform/fault.h"
#include "tests/reliability/profile_literal.h"

// A directory as the disk holds it after a crash: the bytes of each file, by file name.
using DiskState = std::map<std::string, std::string>;

// One state a crash can leave, and how it came about (for failure messages).
struct CrashState {
  DiskState Files;
  size_t Act;         // the open or save in progress (or just finished) at the crash
  bool ActDone;       // the crash came after that act had returned
  std::string Story;  // the calls done, the directory operations kept and lost, the data kept
};

// What CheckCrashStates found.
struct CrashReport {
  size_t StatesChecked = 0;
  std::vector<std::string> Failures;  // one per vulnerable state: what was found and its story
};

class CrashRecorder {
 public:
  // Dir is the directory the acts work in (files of the test's own making may already be there;
  // they count as on the disk). Name is the profile's file name inside it. Installs the script.
  CrashRecorder(const std::string& Dir, const std::string& Name, const TreeSpec& Initial);
  // Removes the script.
  ~CrashRecorder();
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  // Brackets one open or save (IsSave). Expected is the tree the profile holds once the act has
  // returned (for an open, the tree it held before). Calls between BeginAct and EndAct are
  // recorded.
  void BeginAct(const std::string& Why, const TreeSpec& Expected, bool IsSave);
  void EndAct();

  // Calls of Dropped are answered with success without being done, and are not recorded: a save
  // then works as if it skipped that call. Used to show that the model finds the states a missing
  // flush leaves.
  void Drop(Service Dropped) { Dropped_.insert(Dropped); }

  // Every distinct state a crash at any moment of the recorded acts can leave.
  std::vector<CrashState> States() const;
  // Where the model lost track of the real directory (a call it does not know, or a change that
  // the calls do not explain). Empty when the record is sound.
  const std::vector<std::string>& Problems() const { return Problems_; }

  const std::string& Name() const { return Name_; }
  const TreeSpec& Initial() const { return Initial_; }
  const TreeSpec& Expected(size_t Act) const { return Acts_[Act].Expected; }
  const std::string& ActWhy(size_t Act) const { return Acts_[Act].Why; }
  bool ActIsSave(size_t Act) const { return Acts_[Act].IsSave; }
  bool InitialFileExists() const { return InitialFileExists_; }

 private:
  struct Inode {
    std::string Durable;   // what the disk holds for its data
    std::string Volatile;  // what the file holds now, in the page cache
  };
  enum class OpKind { Create, Rename, Unlink };
  struct DirOp {
    OpKind Kind;
    std::string Name, Name2;
    int Id;  // the model's inode of a created file
    std::string Text;
  };
  // The state after some calls: the directory operations issued and how many of them are durable,
  // and every inode's data.
  struct Point {
    size_t Calls;
    size_t OpsIssued;
    size_t OpsDurable;
    std::map<int, Inode> Inodes;
    size_t Act;
    bool ActDone;
  };
  struct ActRecord {
    std::string Why;
    TreeSpec Expected;
    bool IsSave;
  };
  struct Pending {
    Service S;
    std::string Name, Name2;
    HFILE Handle;
  };
  struct SeenFile {
    unsigned long Ino;
    std::string Bytes;
  };

  static bool Script(Service S, CallArgs& Args, APIRET* Result);
  bool OnCall(Service S, CallArgs& Args, APIRET* Result);
  std::map<std::string, SeenFile> Snapshot() const;
  void Finish(const std::map<std::string, SeenFile>& After);
  void AddPoint(bool ActDone);
  std::string Leaf(const char* Path);
  std::map<std::string, int> NamesAfter(size_t Ops) const;
  std::string CallsText(size_t Calls) const;

  std::string Dir_, Name_;
  TreeSpec Initial_;
  bool InitialFileExists_ = false;
  std::set<Service> Dropped_;
  std::map<std::string, int> InitialNames_;  // the directory when recording began, all durable
  std::map<std::string, int> Names_;         // the directory now
  std::map<int, Inode> Inodes_;
  std::map<unsigned long, int> IdOfIno_;
  std::map<HFILE, int> IdOfHandle_;
  int LastOpened_ = -1;
  int NextId_ = 1;
  std::vector<DirOp> Ops_;
  size_t OpsDurable_ = 0;
  std::vector<std::string> Calls_;
  std::vector<Point> Points_;
  std::vector<ActRecord> Acts_;
  bool Recording_ = false;
  bool HavePending_ = false;
  Pending Pending_{};
  std::map<std::string, SeenFile> Before_;
  std::vector<std::string> Problems_;
};

// Checks every state of Recorder in the scratch directory Scratch: the profile's name holds the
// complete contents the profile had before the act in progress or the complete contents that act
// wrote (only the latter once a save has returned), or, with the profile's name missing, the
// backup holds the former and the next open brings them back (never once a save has returned; an
// open that moved the backup back does not flush that move, and need not: the next open moves it
// again); the next open loads one of those trees; and a save from that state succeeds and leaves
// only the profile's file.
CrashReport CheckCrashStates(const CrashRecorder& Recorder, const std::string& Scratch);
