// Telling a service manager that the process is ready: the one datagram "READY=1" to the socket
// that NOTIFY_SOCKET names (systemd's notification protocol, spoken here without its library).
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "host/platform/os2.h"

namespace {

constexpr char ReadyMessage[] = "READY=1";
constexpr char NotifySocketVariable[] = "NOTIFY_SOCKET";

// Set by the first call: the process tells its readiness once, whichever thread is first.
std::atomic<bool> ReadyTold{false};

// The address NOTIFY_SOCKET names in *Address and its length in *Length: a path, or with a leading
// '@' a name in the abstract namespace. False for a name that is neither or does not fit.
bool NotifyAddress(const char* Name, sockaddr_un* Address, socklen_t* Length) {
  size_t NameLength = strlen(Name);
  if ((Name[0] != '/' && Name[0] != '@') || NameLength < 2 ||
      NameLength >= sizeof(Address->sun_path)) {
    return false;
  }
  memset(Address, 0, sizeof(*Address));
  Address->sun_family = AF_UNIX;
  memcpy(Address->sun_path, Name, NameLength);
  // An abstract name is its bytes after the zero that stands for the '@', and nothing more; a
  // path is given with its terminating zero.
  if (Name[0] == '@') Address->sun_path[0] = '\0';
  *Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + NameLength +
                                   (Name[0] == '@' ? 0 : 1));
  return true;
}

}  // namespace

APIRET HostNotifyServiceReady() {
  if (ReadyTold.exchange(true)) return NO_ERROR;
  const char* Name = getenv(NotifySocketVariable);
  if (Name == nullptr || Name[0] == '\0') return NO_ERROR;
  sockaddr_un Address;
  socklen_t Length = 0;
  if (!NotifyAddress(Name, &Address, &Length)) return ERROR_INVALID_PARAMETER;
  int Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  ssize_t Sent;
  do {
    // Never blocks: a manager too busy to take the datagram must not hold up the server.
    Sent = sendto(Fd, ReadyMessage, sizeof(ReadyMessage) - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&Address), Length);
  } while (Sent < 0 && errno == EINTR);
  close(Fd);
  return Sent == static_cast<ssize_t>(sizeof(ReadyMessage) - 1) ? NO_ERROR : ERROR_BROKEN_PIPE;
}
