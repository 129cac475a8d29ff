// The built server under a service manager played by the test: the listening
// socket of port 11111 handed over as systemd hands it (descriptor 3,
// LISTEN_FDS, LISTEN_PID), READY=1 only once that port answers, the
// watchdog's keep-alives, and SIGTERM: a clean stop that says what it drops
// without the journal and keeps everything with it, while a server started
// by hand without options still ends by the signal and says nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

using namespace std::chrono_literals;

// A TCP socket listening on Port of every IPv4 interface, or -1.
int ListeningSocket(uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service manager's notify socket: a datagram socket in the scratch
// folder, each state the server sends kept.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& Path) : fPath(Path) {
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, Path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~TNotifySocket() { ::close(fFd); }
  const std::string& Path() const { return fPath; }
  const std::vector<std::string>& States() {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fFd, buffer, sizeof buffer, 0)) >= 0;)
      fStates.emplace_back(buffer, size_t(n));
    return fStates;
  }
  size_t Count(const std::string& State) {
    size_t n = 0;
    for (const std::string& s : States()) n += s == State;
    return n;
  }
  bool WaitFor(const std::string& State, size_t Times = 1, Clock::duration Within = 30s) {
    const auto deadline = Clock::now() + Within;
    while (Count(State) < Times && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return Count(State) >= Times;
  }

 private:
  std::string fPath;
  int fFd = -1;
  std::vector<std::string> fStates;
};

// The built server started in Folder as a service manager starts it: the
// descriptors of Handed as its 3, 4... with LISTEN_FDS and LISTEN_PID, the
// variables of Environment, and its own pid as WATCHDOG_PID when
// WATCHDOG_USEC is among them. Output to Folder/server.log. Stopped by its
// pid (SIGKILL) if the test has not reaped it.
class TManagedServer {
 public:
  ~TManagedServer() {
    if (fPid > 0 && !fStatus) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
  }
  bool Start(const std::string& Folder, std::vector<int> Handed,
             const std::vector<std::pair<std::string, std::string>>& Environment,
             const std::vector<std::string>& Arguments = {}) {
    fLog = Folder + "/server.log";
    const pid_t parent = ::getpid();
    fPid = ::fork();
    if (fPid < 0) return false;
    if (fPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent || ::chdir(Folder.c_str()) != 0) _exit(127);
      const int log = ::open(fLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      for (const auto& [name, value] : Environment) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string self = std::to_string(::getpid());
      if (std::getenv("WATCHDOG_USEC")) ::setenv("WATCHDOG_PID", self.c_str(), 1);
      if (!Handed.empty()) {
        // Out of the way first, then at 3, 4...: dup2 leaves close-on-exec off.
        for (int& fd : Handed) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
        for (size_t i = 0; i < Handed.size(); ++i)
          if (::dup2(Handed[i], 3 + static_cast<int>(i)) != 3 + static_cast<int>(i)) _exit(127);
        ::setenv("LISTEN_FDS", std::to_string(Handed.size()).c_str(), 1);
        ::setenv("LISTEN_PID", self.c_str(), 1);
      }
      std::vector<char*> argv{const_cast<char*>(ORVANE_SERVER_BINARY)};
      for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ORVANE_SERVER_BINARY, argv.data());
      _exit(127);
    }
    return true;
  }
  pid_t Pid() const { return fPid; }
  // Waits up to Within for the end; its status, or nullopt if it still runs.
  std::optional<int> Wait(Clock::duration Within = 20s) {
    const auto deadline = Clock::now() + Within;
    while (!fStatus && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(fPid, &status, WNOHANG) == fPid)
        fStatus = status;
      else
        std::this_thread::sleep_for(5ms);
    }
    return fStatus;
  }
  std::string Log() const { return ReadFile(fLog); }

 private:
  pid_t fPid = -1;
  std::optional<int> fStatus;
  std::string fLog;
};

// The reply of port 11111 to Request (one connection), or what went wrong.
std::string Request(const std::string& Request, const std::string& Expected) {
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  if (fd < 0) return "no connection";
  std::string got;
  const bool ok = Ask(fd, Request, Expected, Clock::now() + 10s, &got);
  ::close(fd);
  return ok ? Expected : "got \"" + got + "\"";
}

TEST(ServiceManagerTest, AHandedSocketIsServedReadyWatchedAndStoppedCleanly) {
  TScratchFolder folder;
  const std::string probe = RandomProbe();
  ASSERT_TRUE(WriteFile(folder.File("Data/globaldb.xml"), FixtureDocument(probe)));
  ASSERT_TRUE(WriteFile(folder.File("Data/Articles.db"), "CIP;Designation\n"));
  // The test holds the port, as systemd's socket unit does: a server that
  // bound it itself would fail, so an answer proves the handed socket serves.
  const int handed = ListeningSocket(CONST_SERVER_PORT);
  ASSERT_GE(handed, 0) << std::strerror(errno);
  TNotifySocket manager(folder.File("notify"));
  TManagedServer server;
  ASSERT_TRUE(server.Start(folder.Path(), {handed},
                           {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "200000"}}));
  ASSERT_TRUE(manager.WaitFor("READY=1\nSTATUS=Serving port 11111")) << server.Log();
  // Ready means served: no retry.
  EXPECT_EQ(Request("0;GET;probe", "0;" + probe), "0;" + probe);
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 3, 10s));
  EXPECT_EQ(Request("1;PUT;notes.a=A", "1;"), "1;");
  EXPECT_EQ(Request("2;PUT;notes.b=B", "2;"), "2;");
  EXPECT_EQ(Request("3;DELETE;notes", "3;"), "3;");
  EXPECT_EQ(Request("4;GET;probe", "4;" + probe), "4;" + probe);

  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  const std::optional<int> status = server.Wait();
  ASSERT_TRUE(status) << server.Log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(manager.Count("STOPPING=1\nSTATUS=Stopping on SIGTERM"), 1u);
  EXPECT_NE(server.Log().find("OrvaneServer: stopped by SIGTERM without the journal: 3 PUT and DELETE "
                              "requests since the last import (or the start) are dropped"),
            std::string::npos)
      << server.Log();
  ::close(handed);
}

TEST(ServiceManagerTest, SocketsThatCannotServeAreRefusedAndNothingListens) {
  const int other = ListeningSocket(CONST_SERVER_PORT + 1);
  const int ours = ListeningSocket(CONST_SERVER_PORT);
  ASSERT_GE(other, 0);
  ASSERT_GE(ours, 0);
  struct TCase {
    const char* Name;
    std::vector<int> Handed;
    const char* Problem;
  };
  const TCase cases[] = {
      {"another port", {other}, "descriptor 3 listens on port 11112, not 11111"},
      {"two sockets",
       {ours, other},
       "the service manager handed over 2 sockets; the server serves one, port 11111"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("Data/globaldb.xml"), FixtureDocument(RandomProbe())));
    ASSERT_TRUE(WriteFile(folder.File("Data/Articles.db"), "CIP;Designation\n"));
    TNotifySocket manager(folder.File("notify"));
    TManagedServer server;
    ASSERT_TRUE(server.Start(folder.Path(), c.Handed, {{"NOTIFY_SOCKET", manager.Path()}}));
    const std::string expected =
        std::string(
            "TOrvaneServer_Form.FormCreate: cannot serve the socket of port 11111 handed over by the "
            "service manager: ") +
        c.Problem;
    const auto deadline = Clock::now() + 30s;
    while (server.Log().find(expected) == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(server.Log().find(expected), std::string::npos) << server.Log();
    // It serves none of them: a connection to 11111 waits in the backlog of
    // the test's own socket, unanswered; and it never becomes ready.
    const int fd = ConnectLoopback(CONST_SERVER_PORT);
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_FALSE(Ask(fd, "0;GET;probe", "0;", Clock::now() + 500ms, &got)) << got;
    ::close(fd);
    EXPECT_EQ(manager.Count("READY=1\nSTATUS=Serving port 11111"), 0u);
    // It holds none of what was handed over any more.
    for (const int handed : c.Handed) {
      struct stat st {};
      ASSERT_EQ(::fstat(handed, &st), 0);
      const std::string socket = "socket:[" + std::to_string(st.st_ino) + "]";
      const std::string folderOfFds = "/proc/" + std::to_string(server.Pid()) + "/fd";
      for (const auto& entry : std::filesystem::directory_iterator(folderOfFds)) {
        std::error_code error;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error).string(), socket) << entry.path();
      }
    }
  }
  ::close(other);
  ::close(ours);
}

TEST(ServiceManagerTest, SigtermWithTheJournalLosesNothingAndSaysNothingOfDrops) {
  TScratchFolder folder;
  const std::string probe = RandomProbe();
  ASSERT_TRUE(WriteFile(folder.File("Data/globaldb.xml"), FixtureDocument(probe)));
  ASSERT_TRUE(WriteFile(folder.File("Data/Articles.db"), "CIP;Designation\n"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after the stop");
    TManagedServer server;
    ASSERT_TRUE(server.Start(folder.Path(), {}, {}, {"--journal=interval"}));
    const auto deadline = Clock::now() + 30s;
    while (Request("0;GET;probe", "0;" + probe) != "0;" + probe && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (run == 0) {
      EXPECT_EQ(Request("1;PUT;notes.note=kept", "1;"), "1;");
    } else {
      EXPECT_EQ(Request("2;GET;notes.note", "2;kept"), "2;kept");
    }
    ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
    const std::optional<int> status = server.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << server.Log();
    EXPECT_EQ(server.Log().find("stopped by SIGTERM"), std::string::npos) << server.Log();
  }
}

TEST(ServiceManagerTest, SigtermEndsAServerWhoseReportBoxWaits) {
  TScratchFolder folder;
  const std::string probe = RandomProbe();
  ASSERT_TRUE(WriteFile(folder.File("Data/globaldb.xml"), FixtureDocument(probe)));
  ASSERT_TRUE(WriteFile(folder.File("Data/Articles.db"), "CIP;Designation\n"));
  TManagedServer server;
  // Boxes in the window (the default), which nobody closes here.
  ASSERT_TRUE(server.Start(folder.Path(), {}, {}, {"--allow=127.0.0.1"}));
  const auto deadline = Clock::now() + 30s;
  while (Request("0;GET;probe", "0;" + probe) != "0;" + probe && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "1;PUT;.", Clock::now() + 5s));
  // The box waits: the next request gets no answer.
  const int next = ConnectLoopback(CONST_SERVER_PORT);
  std::string got;
  EXPECT_FALSE(Ask(next, "2;GET;probe", "2;" + probe, Clock::now() + 1s, &got)) << got;
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  const std::optional<int> status = server.Wait();
  ASSERT_TRUE(status) << "SIGTERM left the server waiting in its box";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(server.Log().find("stopped by SIGTERM without the journal: 1 PUT and DELETE requests"),
            std::string::npos)
      << server.Log();
  ::close(fd);
  ::close(next);
}

TEST(ServiceManagerTest, AServerStartedByHandWithoutOptionsEndsByTheSignal) {
  TScratchFolder folder;
  const std::string probe = RandomProbe();
  ASSERT_TRUE(WriteFile(folder.File("Data/globaldb.xml"), FixtureDocument(probe)));
  ASSERT_TRUE(WriteFile(folder.File("Data/Articles.db"), "CIP;Designation\n"));
  TManagedServer server;
  ASSERT_TRUE(server.Start(folder.Path(), {}, {}));
  const auto deadline = Clock::now() + 30s;
  while (Request("0;GET;probe", "0;" + probe) != "0;" + probe && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Request("1;PUT;notes.note=A", "1;"), "1;");
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  const std::optional<int> status = server.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  // None of the stop's lines: the process ended at the signal.
  EXPECT_EQ(server.Log().find("SIGTERM"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace orvane::system_test
