// The service manager's side of the server, in process: the checks of a
// handed-over socket, READY=1, STATUS=, STOPPING=1 and the watchdog's
// keep-alives on a notify socket of the test's own (a box's nested loop
// keeps them going), SIGTERM taken by the loop, the hosts refused by the
// allowed networks (closed before a byte is read, counted, logged by the
// window), and the changes a stop without the journal drops. The window's
// cases start it on port 11111, in the test's own network namespace.
#include "app/lservice_unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

#include "app/lhandler_guard_unit.h"
#include "app/lmetrics_unit.h"
#include "app/ltcpcomponent_unit.h"
#include "app/orvaneserver_unit.h"
#include "common/lcodepage_unit.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TWorkingDirectory;
using testing::WaitUntil;

// A datagram socket standing for the service manager: NOTIFY_SOCKET names it
// for the life of the object, and every state the server sends is kept.
class TNotifySocket {
 public:
  TNotifySocket() {
    fPath = fDir.filePath("notify").toStdString();
    fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, fPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", fPath.c_str(), 1);
  }
  ~TNotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(fFd);
  }
  // The states received so far, one a datagram.
  const std::vector<std::string>& States() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      fStates.emplace_back(buffer, static_cast<size_t>(n));
    }
    return fStates;
  }
  size_t Count(const std::string& State) {
    size_t n = 0;
    for (const std::string& s : States()) n += s == State;
    return n;
  }

 private:
  QTemporaryDir fDir;
  std::string fPath;
  int fFd = -1;
  std::vector<std::string> fStates;
};

// A socket of Family and Type bound to the loopback address on a free port;
// listening when Listen. V6Only sets IPV6_V6ONLY on an IPv6 one.
int BoundSocket(int Family, int Type, bool Listen, bool V6Only = false) {
  const int fd = ::socket(Family, Type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (Family == AF_INET6) {
    const int on = V6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || (Listen && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int Fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &length);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

TEST(HandedSocketTest, OnlyAListeningTcpSocketOfThePortTakingIpv4Serves) {
  struct TCase {
    const char* Name;
    int Family, Type;
    bool Listen, V6Only;
    int PortShift;      // asked for the socket's own port plus this
    const char* Found;  // a part of the problem; empty: none
  };
  const TCase cases[] = {
      {"IPv4, listening", AF_INET, SOCK_STREAM, true, false, 0, ""},
      {"IPv6 taking IPv4 too", AF_INET6, SOCK_STREAM, true, false, 0, ""},
      {"IPv6 only", AF_INET6, SOCK_STREAM, true, true, 0, "IPv6 only"},
      {"not listening", AF_INET, SOCK_STREAM, false, false, 0, "does not listen"},
      {"another port", AF_INET, SOCK_STREAM, true, false, 1, "listens on port"},
      {"a datagram socket", AF_INET, SOCK_DGRAM, false, false, 0, "no TCP socket"},
      {"a local socket", AF_UNIX, SOCK_STREAM, false, false, 0, "no TCP socket"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = c.Family == AF_UNIX ? ::socket(AF_UNIX, SOCK_STREAM, 0)
                                       : BoundSocket(c.Family, c.Type, c.Listen, c.V6Only);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const uint16_t port = c.Family == AF_UNIX ? 1 : static_cast<uint16_t>(PortOf(fd) + c.PortShift);
    const std::string problem = HandedSocketProblem(fd, port);
    if (*c.Found == '\0')
      EXPECT_EQ(problem, "");
    else
      EXPECT_NE(problem.find(c.Found), std::string::npos) << problem;
    ::close(fd);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_NE(HandedSocketProblem(pipeFds[0], 1).find("is no socket"), std::string::npos);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(HandedSocketTest, NothingIsTakenWhenNothingWasHandedToThisProcess) {
  // Handed to another process (the parent that started this one, say): not ours.
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  THandedSocket handed = TakeHandedListeningSocket(CONST_LISTEN_PORT);
  EXPECT_EQ(handed.Descriptor, -1);
  EXPECT_EQ(handed.Problem, "");
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);  // no child takes them either
  handed = TakeHandedListeningSocket(CONST_LISTEN_PORT);
  EXPECT_EQ(handed.Descriptor, -1);
  EXPECT_EQ(handed.Problem, "");
}

TEST(HandedSocketTest, TheEndpointServesAListeningDescriptorItIsGiven) {
  const int fd = BoundSocket(AF_INET, SOCK_STREAM, true);
  ASSERT_GE(fd, 0);
  const uint16_t port = PortOf(fd);
  TLTCPComponent endpoint;
  std::vector<std::string> messages;
  endpoint.OnReceive = [&](TLSocket* s) {
    std::string m;
    endpoint.GetMessage(m, s);
    if (!m.empty()) {
      messages.push_back(m);
      endpoint.SendMessage("r;" + m, s);
    }
  };
  ASSERT_TRUE(endpoint.ListenOn(fd)) << endpoint.ListenError();
  EXPECT_TRUE(endpoint.Listening());
  EXPECT_EQ(endpoint.ListeningPort(), port);
  // Twice at once: the accept loop ends on a socket handed over blocking.
  testing::TTestClient a(port), b(port);
  ASSERT_TRUE(a.Connected() && b.Connected());
  a.Send("1");
  b.Send("2");
  EXPECT_TRUE(a.WaitForTail("r;1"));
  EXPECT_TRUE(b.WaitForTail("r;2"));

  TLTCPComponent other;
  EXPECT_FALSE(other.ListenOn(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  EXPECT_FALSE(other.ListenError().empty());
  EXPECT_FALSE(other.Listening());
}

// A client of 127.0.0.1:Port whose own address is From (any of 127.0.0.0/8
// reaches the loopback), blocking, or -1.
int ConnectFrom(const char* From, uint16_t Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, From, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(Port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// What the server's side did to a client that sent "1;GET;x" once
// connected: "reset" or "closed" (no byte came), else the bytes that came.
std::string Outcome(int Fd) {
  char buffer[64];
  const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
  if (n < 0 && errno == ECONNRESET) return "reset";
  if (n == 0) return "closed";
  if (n < 0) return std::string("error ") + std::strerror(errno);
  return std::string(buffer, static_cast<size_t>(n));
}

class AllowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint.OnAccept = [this](TLSocket* s) { events.push_back("accept " + s->PeerAddress()); };
    endpoint.OnReceive = [this](TLSocket* s) {
      std::string m;
      endpoint.GetMessage(m, s);
      if (m.empty()) return;
      events.push_back("receive " + m);
      endpoint.SendMessage("ok", s);
    };
    endpoint.OnRefuse = [this](const std::string& a) { events.push_back("refuse " + a); };
    ASSERT_TRUE(endpoint.Listen(0, "127.0.0.1"));
  }
  std::vector<std::string> events;
  TLTCPComponent endpoint;
};

TEST_F(AllowTest, OnlyTheAllowedNetworksAreServed) {
  struct TCase {
    const char* Allow;  // empty: every host
    const char* From;
    bool Served;
  };
  const TCase cases[] = {
      {"", "127.0.0.2", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/30", "127.0.0.3", true},
      {"127.0.0.0/30", "127.0.0.4", false},
      {"10.0.0.0/8,127.0.0.9", "127.0.0.9", true},
      {"10.0.0.0/8,127.0.0.9", "127.0.0.8", false},
      {"0.0.0.0/0", "127.1.2.3", true},
  };
  uint64_t refused = 0;
  const uint64_t countedBefore = ServerMetrics().Refused();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Allow) + " from " + c.From);
    std::vector<TIpv4Network> allow;
    std::string error;
    if (*c.Allow) {
      ASSERT_TRUE(ParseIpv4NetworkList(c.Allow, allow, error)) << error;
    }
    endpoint.SetAllowed(allow);
    events.clear();
    const int fd = ConnectFrom(c.From, endpoint.ListeningPort());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, "1;GET;x", 7, MSG_NOSIGNAL), 7);
    const std::string from(c.From);
    if (c.Served) {
      ASSERT_TRUE(WaitUntil([&] { return events.size() >= 2; }));
      EXPECT_EQ(events, (std::vector<std::string>{"accept " + from, "receive 1;GET;x"}));
      // The reply came through the event loop: read it from here, the
      // loop's job is done.
      EXPECT_EQ(Outcome(fd), "ok");
    } else {
      ++refused;
      ASSERT_TRUE(WaitUntil([&] { return !events.empty(); }));
      SpinEventLoop();
      EXPECT_EQ(events, std::vector<std::string>{"refuse " + from});
      const std::string outcome = Outcome(fd);
      EXPECT_TRUE(outcome == "reset" || outcome == "closed") << outcome;
    }
    EXPECT_EQ(endpoint.RefusedConnections(), refused);
    EXPECT_EQ(ServerMetrics().Refused() - countedBefore, refused);  // the figure /metrics shows
    ::close(fd);
  }
}

TEST(AllowOnIpv6Test, AnIpv6SocketComparesTheIpv4AddressesItMaps) {
  // As a socket unit without an address hands it over: IPv4 clients come as
  // ::ffff:a.b.c.d.
  const int fd = BoundSocket(AF_INET6, SOCK_STREAM, true);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const uint16_t port = PortOf(fd);
  TLTCPComponent endpoint;
  std::vector<std::string> events;
  endpoint.OnAccept = [&](TLSocket* s) { events.push_back("accept " + s->PeerAddress()); };
  endpoint.OnRefuse = [&](const std::string& a) { events.push_back("refuse " + a); };
  ASSERT_TRUE(endpoint.ListenOn(fd)) << endpoint.ListenError();
  std::vector<TIpv4Network> allow;
  std::string error;
  ASSERT_TRUE(ParseIpv4NetworkList("127.0.0.1", allow, error));
  endpoint.SetAllowed(allow);
  const int served = ConnectFrom("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
  const int refused = ConnectFrom("127.0.0.2", port);
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "refuse 127.0.0.2"}));
  ::close(served);
  ::close(refused);
  // An IPv6 client is in no IPv4 network, not even 0.0.0.0/0.
  ASSERT_TRUE(ParseIpv4NetworkList("0.0.0.0/0", allow, error));
  endpoint.SetAllowed(allow);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_port = htons(port);
  server.sin6_addr = in6addr_loopback;
  if (::connect(v6, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(errno);
  }
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events.back(), "refuse ::1");
  ::close(v6);
}

TEST_F(AllowTest, RefusalsWhileAHandlerWaitsAreClosedAtOnceAndTheirEventsBounded) {
  std::vector<TIpv4Network> allow;
  std::string error;
  ASSERT_TRUE(ParseIpv4NetworkList("127.0.0.1", allow, error));
  endpoint.SetAllowed(allow);
  const size_t clients = CONST_MAX_PENDING_REFUSALS + 8;
  size_t closedMeanwhile = 0;
  // As in a box's nested loop: the loop turns, no handler may start.
  HandlerGuard().Run([&] {
    for (size_t i = 0; i < clients; ++i) {
      const int fd = ConnectFrom("127.0.0.2", endpoint.ListeningPort());
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      ASSERT_TRUE(WaitUntil([&] { return endpoint.RefusedConnections() == i + 1; })) << i;
      const std::string outcome = Outcome(fd);
      // An orderly close for a client that sent nothing: a reset would make
      // some clients (Qt's, before they see the connect through) connect
      // again and again.
      closedMeanwhile += outcome == "closed";
      ::close(fd);
    }
    EXPECT_TRUE(events.empty());
  });
  EXPECT_EQ(closedMeanwhile, clients);
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= CONST_MAX_PENDING_REFUSALS; }));
  SpinEventLoop();
  EXPECT_EQ(events.size(), CONST_MAX_PENDING_REFUSALS);
  EXPECT_EQ(endpoint.RefusedConnections(), clients);
  // Once delivered, the bound is free again.
  const int fd = ConnectFrom("127.0.0.2", endpoint.ListeningPort());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return events.size() == CONST_MAX_PENDING_REFUSALS + 1; }));
  ::close(fd);
}

TEST(ServiceSessionTest, ReadyOnlyWhenServingAndNothingWithoutANotifySocket) {
  {
    TNotifySocket manager;
    const TServiceSession session(/*Serving=*/true, false, true, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !manager.States().empty(); }));
    EXPECT_EQ(manager.States(), std::vector<std::string>{"READY=1\nSTATUS=Serving port 11111"});
  }
  {
    TNotifySocket manager;
    const TServiceSession session(/*Serving=*/false, false, true, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !manager.States().empty(); }));
    ASSERT_EQ(manager.States().size(), 1u);
    EXPECT_TRUE(manager.States()[0].starts_with("STATUS=The start-up failed")) << manager.States()[0];
  }
  // Without NOTIFY_SOCKET: no watchdog either, whatever WATCHDOG_USEC says.
  ::setenv("WATCHDOG_USEC", "1000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(ServiceKeepAliveInterval().count(), 500);
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(ServiceKeepAliveInterval().count(), 0);
}

TEST(ServiceSessionTest, TheStatusShowsAnImportAndABoxThatWaits) {
  TNotifySocket manager;
  const TServiceSession session(true, false, true, nullptr);
  const auto last = [&] {
    const std::vector<std::string>& states = manager.States();
    return states.empty() ? std::string() : states.back();
  };
  ASSERT_TRUE(WaitUntil([&] { return last() == "READY=1\nSTATUS=Serving port 11111"; }));
  {
    TServiceImportStatus import("./Data/Articles.db");
    EXPECT_EQ(last(), "STATUS=Importing ./Data/Articles.db");
    import.Succeeded();
  }
  EXPECT_TRUE(last().starts_with("STATUS=Serving port 11111; last import ./Data/Articles.db ended at "))
      << last();
  { const TServiceImportStatus failing("./Data/Clients.db"); }
  const std::string afterImports = last();
  EXPECT_TRUE(afterImports.starts_with("STATUS=Serving port 11111; last import ./Data/Clients.db failed at "))
      << afterImports;

  // A box's text, as a report line shows it (one line), cut between whole
  // characters.
  std::string during;
  BoxCloser().OnBox = [&](QMessageBox*) {
    WaitUntil([&] { return last().find("a report box waits since") != std::string::npos; });
    during = last();
  };
  HandlerGuard().Run([&] {
    ShowModalBox(QString::fromUtf8("Remontée arborescence\ninterdite! ") + QString(200, QChar(0xE9)));
  });
  BoxCloser().OnBox = nullptr;
  const size_t since = during.find("; a report box waits since ");
  ASSERT_NE(since, std::string::npos) << during;
  const std::string shown = during.substr(since + 27 + 10);  // past "HH:MM:SS: "
  const size_t end = shown.find("; last import");
  ASSERT_NE(end, std::string::npos) << during;
  EXPECT_TRUE(shown.starts_with("Remontée arborescence")) << shown;
  EXPECT_TRUE(shown.substr(0, end).ends_with("éé")) << shown;
  EXPECT_LE(end, CONST_SERVICE_STATUS_BOX_BYTES);
  EXPECT_EQ(QString::fromUtf8(shown.substr(0, end)).toUtf8().toStdString(), shown.substr(0, end));
  EXPECT_EQ(during.find('\n', 7), std::string::npos);  // one line after READY's
  // Once it is closed, the status says so again.
  ASSERT_TRUE(WaitUntil([&] { return last() == afterImports; })) << last();
}

TEST(ServiceSessionTest, KeepAlivesComeFromTheLoopAlsoWhileABoxWaits) {
  struct TCase {
    const char* Usec;  // WATCHDOG_USEC; empty: unset
    bool ForThisProcess;
    bool KeepAlives;
  };
  const TCase cases[] = {{"60000", true, true}, {"60000", false, false}, {"", true, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Usec) + (c.ForThisProcess ? " for this process" : " for another"));
    TNotifySocket manager;
    if (*c.Usec) ::setenv("WATCHDOG_USEC", c.Usec, 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid() + (c.ForThisProcess ? 0 : 1)).c_str(), 1);
    const TServiceSession session(true, false, true, nullptr);
    if (!c.KeepAlives) {
      // Long enough for several keep-alives had any been asked for.
      QTimer wait;
      wait.start(200);
      WaitUntil([&] { return !wait.isActive() || manager.Count("WATCHDOG=1") > 0; }, 200);
      EXPECT_EQ(manager.Count("WATCHDOG=1"), 0u);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return manager.Count("WATCHDOG=1") >= 2; }));
    size_t inBox = 0;
    BoxCloser().OnBox = [&](QMessageBox*) {
      const size_t before = manager.Count("WATCHDOG=1");
      WaitUntil([&] { return manager.Count("WATCHDOG=1") >= before + 2; });
      inBox = manager.Count("WATCHDOG=1") - before;
    };
    HandlerGuard().Run([] { ShowModalBox("attendre"); });
    BoxCloser().OnBox = nullptr;
    EXPECT_GE(inBox, 2u);
    // Between the timer's keep-alives, calls as a long handler makes them
    // send none: one per interval at most.
    const size_t before = manager.Count("WATCHDOG=1");
    for (int i = 0; i < 1000; ++i) ServiceKeepAlive();
    EXPECT_LE(manager.Count("WATCHDOG=1"), before + 1);
  }
}

TEST(ServiceSessionTest, SigtermIsTakenByTheLoopOnceAndGivenBackItsDefault) {
  TNotifySocket manager;
  int closes = 0;
  {
    TServiceSession session(true, /*CatchTerm=*/true, /*Journaled=*/true, [&] { ++closes; });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return closes == 1; }));
    EXPECT_EQ(manager.Count("STOPPING=1\nSTATUS=Stopping on SIGTERM"), 1u);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return session.TermsTaken() == 2; }));
    EXPECT_EQ(closes, 1);
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  {
    const TServiceSession plain(true, /*CatchTerm=*/false, true, [&] { ++closes; });
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(ServiceSessionTest, TheServiceOptionsOrAManagerMakeSigtermACleanStop) {
  const auto with = [](auto Change) {
    TServerOptions o;
    Change(o);
    return o;
  };
  EXPECT_FALSE(EndsCleanlyOnTerm(TServerOptions{}));
  EXPECT_FALSE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.Reports = TReportMode::Window; })));
  EXPECT_TRUE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.Journal = TJournalMode::Interval; })));
  EXPECT_TRUE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.Reports = TReportMode::Log; })));
  EXPECT_TRUE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.Admin = TListenAddress{"127.0.0.1", 1}; })));
  EXPECT_TRUE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.Allow = {TIpv4Network{}}; })));
  EXPECT_TRUE(EndsCleanlyOnTerm(with([](TServerOptions& o) { o.LogStderr = true; })));
  const TNotifySocket manager;
  EXPECT_TRUE(EndsCleanlyOnTerm(TServerOptions{}));
}

std::vector<std::string> LogLines(TOrvaneServer_Form& form) {
  form.FlushLog();
  std::vector<std::string> lines;
  for (size_t i = 0; i < form.Memo1->LineCount(); ++i) lines.push_back(AnsiToUtf8(form.Memo1->Line(i)));
  return lines;
}

// The window started in a scratch folder holding the demo data, with the
// allowed networks of Allow; it listens on port 11111.
class ServiceWindowTest : public ::testing::Test {
 protected:
  void Start(const char* Allow) {
    BoxCloser().texts.clear();
    ASSERT_TRUE(QDir().mkpath(fDir.filePath("Data")));
    for (const char* name : {"globaldb.xml", "Articles.db"})
      ASSERT_TRUE(QFile::copy(QString(ORVANE_SOURCE_DIR "/demo/Data/") + name,
                              fDir.filePath(QString("Data/") + name)));
    fCwd = std::make_unique<TWorkingDirectory>(fDir.path());
    form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
    TServerOptions options;
    std::string error;
    ASSERT_TRUE(ParseIpv4NetworkList(Allow, options.Allow, error)) << error;
    form->SetServerOptions(options);
    ASSERT_TRUE(HandlerGuard().Run([this] { form->FormCreate(); }));
    ASSERT_TRUE(form->LTCPComponent1.Listening());
  }
  void TearDown() override {
    form.reset();
    fCwd.reset();
  }
  // Sends Request from 127.0.0.1 and returns the reply.
  std::string Ask(const std::string& Request) {
    const int fd = ConnectFrom("127.0.0.1", CONST_LISTEN_PORT);
    if (fd < 0) return "no connection";
    ::send(fd, Request.data(), Request.size(), MSG_NOSIGNAL);
    std::string reply;
    WaitUntil([&] {
      char buffer[256];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, static_cast<size_t>(n));
      return !reply.empty();
    });
    ::close(fd);
    return reply;
  }

  QTemporaryDir fDir;
  std::unique_ptr<TWorkingDirectory> fCwd;
  std::unique_ptr<TOrvaneServer_Form> form;
};

TEST_F(ServiceWindowTest, ARefusedHostIsLoggedAsALineOfItsOwn) {
  Start("127.0.0.1");
  const int fd = ConnectFrom("127.0.0.7", CONST_LISTEN_PORT);
  ASSERT_GE(fd, 0);
  ::send(fd, "1;DELETE;.", 10, MSG_NOSIGNAL);
  ASSERT_TRUE(WaitUntil([&] { return form->LTCPComponent1.RefusedConnections() == 1; }));
  const std::string outcome = Outcome(fd);
  EXPECT_TRUE(outcome == "reset" || outcome == "closed") << outcome;
  ::close(fd);
  ASSERT_TRUE(WaitUntil([&] { return !LogLines(*form).empty(); }));
  EXPECT_EQ(LogLines(*form), std::vector<std::string>{"Connexion refusée de 127.0.0.7"});
  EXPECT_EQ(form->LTCPComponent1.RefusedConnections(), 1u);
  // Nothing of the refused request ran: the document is whole.
  EXPECT_EQ(Ask("2;GET;articles.article-cip=123.designation"), "2;ASPIRINE");
}

TEST_F(ServiceWindowTest, TheChangesSinceTheLastImportAreCounted) {
  Start("127.0.0.1");
  ForgetUnsavedChanges();  // what earlier windows of this program counted
  EXPECT_EQ(Ask("1;PUT;notes.note=X"), "1;");
  EXPECT_EQ(Ask("2;GET;notes.note"), "2;X");
  EXPECT_EQ(Ask("3;DELETE;notes"), "3;");
  // A PUT that is refused (it reports) is dispatched all the same; a GET
  // changes nothing.
  EXPECT_EQ(Ask("4;PUT;"), "4;");
  EXPECT_EQ(Ask("5;GET;articles.article-cip=123.designation"), "5;ASPIRINE");
  EXPECT_EQ(UnsavedChanges(), 3u);
  EXPECT_EQ(BoxCloser().texts, std::vector<std::string>{"Remontée arborescence interdite pour le PUT"});
  BoxCloser().texts.clear();
  form->Button1Click();
  EXPECT_EQ(BoxCloser().texts, std::vector<std::string>{});
  EXPECT_EQ(UnsavedChanges(), 0u);
  EXPECT_EQ(DroppedChangesLine(3),
            "OrvaneServer: stopped by SIGTERM without the journal: 3 PUT and DELETE requests since the last "
            "import (or the start) are dropped; the document file does not hold them");
}

}  // namespace
}  // namespace orvane
