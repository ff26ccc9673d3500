// The daemon tells a service manager when it serves: one "READY=1" datagram to the socket that
// NOTIFY_SOCKET names, once its pipe takes clients, and not before (a second copy on the same
// root says nothing until the first has gone and it serves).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "ombrix_version.h"
#include "tests/e2e/daemon_process.h"

namespace {

const std::string Banner = "Ombrix for OS/2, Version " OMBRIX_VERSION "\r\n\r\n";

// A datagram socket that stands in for the service manager's notification socket: bound at a
// path of its own, or (Abstract) at a name in the abstract namespace. NotifySocket() is what
// NOTIFY_SOCKET is set to.
class NotifyListener {
 public:
  explicit NotifyListener(bool Abstract) {
    static int Made = 0;
    Name_ = Abstract
                ? "@ombrix-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(++Made)
                : Dir_.File("notify");
    Fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address;
    memset(&Address, 0, sizeof Address);
    Address.sun_family = AF_UNIX;
    memcpy(Address.sun_path, Name_.data(), Name_.size());
    socklen_t Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name_.size());
    if (Abstract) {
      Address.sun_path[0] = '\0';
    } else {
      Length++;
    }
    Bound_ = Fd_ >= 0 && bind(Fd_, reinterpret_cast<sockaddr*>(&Address), Length) == 0;
  }
  ~NotifyListener() {
    if (Fd_ >= 0) close(Fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Bound() const { return Bound_; }
  std::string Variable() const { return "NOTIFY_SOCKET=" + Name_; }
  // The next datagram within TimeoutMs, or nothing.
  std::optional<std::string> Receive(int TimeoutMs) {
    pollfd Poll{Fd_, POLLIN, 0};
    if (poll(&Poll, 1, TimeoutMs) != 1) return std::nullopt;
    char Bytes[256];
    ssize_t Got = recv(Fd_, Bytes, sizeof Bytes, 0);
    if (Got < 0) return std::nullopt;
    return std::string(Bytes, static_cast<size_t>(Got));
  }

 private:
  TempDir Dir_;
  std::string Name_;
  int Fd_ = -1;
  bool Bound_ = false;
};

// The daemon is started without waiting for its pipe: the datagram alone says when it serves,
// and a client that makes one attempt right after it is taken.
TEST(DaemonReadiness, ReadyIsToldOnceWhenThePipeTakesClients) {
  struct Case {
    const char* Why;
    bool Abstract;
  };
  const Case Cases[] = {
      {"a socket at a path", false},
      {"a socket in the abstract namespace (NOTIFY_SOCKET begins with '@')", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    NotifyListener Manager(C.Abstract);
    ASSERT_TRUE(Manager.Bound());
    Daemon::Options Opts;
    Opts.Environment = {Manager.Variable()};
    Opts.WaitForPipe = false;
    Daemon D(Opts);
    EXPECT_EQ(Manager.Receive(10000), "READY=1");
    Connection First;
    EXPECT_EQ(First.Connect(0), 0) << "a client right after the datagram is taken at once";
    // Every server thread has made its instance by now; none of the others says it again.
    SilentPipeClient Held[2] = {SilentPipeClient(TestRoot()), SilentPipeClient(TestRoot())};
    for (const SilentPipeClient& H : Held) ASSERT_TRUE(H.Holds()) << "all three instances serve";
    EXPECT_EQ(Manager.Receive(300), std::nullopt) << "told once";
  }
}

// A second copy on the same root cannot make its instances while the first serves; it says
// nothing until the first has been stopped and it has taken over (its threads try every 2 s).
TEST(DaemonReadiness, ASecondCopyTellsOnlyOnceItHasTakenOver) {
  TempDir Dir;
  Daemon First;
  NotifyListener Manager(false);
  ASSERT_TRUE(Manager.Bound());
  Daemon::Options Opts;
  Opts.Environment = {Manager.Variable()};
  Daemon Second(Opts);
  ASSERT_TRUE(Second.WaitForOutput(Banner.size(), 5000));
  EXPECT_EQ(Manager.Receive(1000), std::nullopt) << "the second copy does not serve yet";

  ASSERT_EQ(kill(First.Pid(), SIGTERM), 0);
  ASSERT_NE(First.WaitExit(5000), -1);
  EXPECT_EQ(Manager.Receive(5000), "READY=1");
  Connection Late;
  EXPECT_EQ(Late.Connect(0), 0) << "the second copy serves once it has said so";
  ExpectServes(Dir.File("SECOND.INI"), "by the second copy");
  EXPECT_EQ(Manager.Receive(300), std::nullopt) << "told once";
}

// A notification that cannot be delivered changes nothing: the daemon serves and is quiet.
TEST(DaemonReadiness, ANotifySocketThatCannotBeReachedChangesNothing) {
  struct Case {
    const char* Why;
    const char* Variable;
  };
  const Case Cases[] = {
      {"a path where no socket is", "NOTIFY_SOCKET=/nonexistent/ombrix-notify"},
      {"an abstract name nobody has bound", "NOTIFY_SOCKET=@ombrix-notify-test-nobody"},
      {"a name of neither kind", "NOTIFY_SOCKET=relative/notify"},
      {"an empty name", "NOTIFY_SOCKET="},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    Daemon::Options Opts;
    Opts.Environment = {C.Variable};
    Daemon D(Opts);
    ExpectServes(Dir.File("A.INI"), C.Why);
    EXPECT_EQ(D.Stderr(), "");
  }
}

}  // namespace
