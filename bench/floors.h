// The two floors Ombrix is measured against, shared by ombrix-peers (which runs them alone) and
// ombrix-bench (which, with --floor, runs one beside each request, so that both figures see the
// same moment of a busy machine):
// - the exchange floor: a bare Unix-domain stream socket, a 28-byte request and an 8-byte reply,
//   served by a thread per connection in a process of its own; either with blocking reads on both
//   sides, or with reads that first poll for the pipe reads' budget (HOST_PIPE_POLL_US), yielding
//   between polls, as Ombrix's pipe reads do;
// - the save floor: write the image to a temporary file, flush its data, rename the old file to a
//   backup, rename the new one into place, delete the backup, flush the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

constexpr size_t FloorRequestLength = 28;
constexpr size_t FloorReplyLength = 8;

// A running exchange floor server: its socket path and process id.
struct FloorServer {
  std::string Dir;
  std::string Path;
  pid_t Pid = -1;
  bool Poll = false;  // its reads poll before they block
};

// Starts the server in a fresh directory under /tmp, polling before each read when Poll. "" on
// success, else what failed.
std::string StartFloorServer(FloorServer* Server, bool Poll = false);
// Ends the server (by its process id) and removes its directory.
void StopFloorServer(FloorServer* Server);

// What, then ": " and the text of errno.
std::string Errno(const std::string& What);

// A connected stream socket to Path, or -1.
int ConnectUnix(const std::string& Path);
// Sends all of Data (never raising SIGPIPE) / reads exactly Length bytes. False on failure or EOF.
bool SendAll(int Fd, const void* Data, size_t Length);
bool ReadAll(int Fd, void* Data, size_t Length, bool Poll = false);
// One floor exchange on a connection to the server, its reply read with polling when Poll. False
// when the server has gone.
bool FloorExchange(int Fd, bool Poll = false);

// The files of one save floor: Dir/<Stem>.INI and its temporary and backup names.
struct FloorFile {
  std::string Dir, Name, Temp, Backup;
};
FloorFile FloorFileIn(const std::string& Dir, const std::string& Stem);
// Writes Image as the file's first version. "" or what failed.
std::string CreateFloorFile(const FloorFile& File, const std::vector<char>& Image);
// One durable replacement of the file by Image. "" or what failed.
std::string SaveOnce(const FloorFile& File, const std::vector<char>& Image);
