// orvane-cli against the real server, started by the test on loopback inside
// a private network namespace of its own (so nothing else on the machine can
// hold or answer port 11111): one-shot commands, the text conversion and its
// refusals, exit statuses, replies of several megabytes neither cut nor
// joined, the pipe and interactive modes. The client's strict conversion is
// also checked on its own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/orvanecli_admin_unit.h"
#include "cli/orvanecli_unit.h"
#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

using namespace std::chrono_literals;

// Its own network namespace with loopback up; the empty text on success.
std::string EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (the test needs root)";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return up ? std::string() : std::string("cannot bring loopback up: ") + std::strerror(errno);
}

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs the built orvane-cli with Arguments, Input on its standard input (a
// file, so not a terminal), and its outputs gathered in files. Hosts, when
// given, is the /etc/hosts the client sees (in a mount namespace of its own).
// Uid, when given, is the user it runs as (the caller being root), and Cwd
// the folder it runs in.
TRun RunCli(const std::vector<std::string>& Arguments, const std::string& Input = {},
            const std::string& Home = "/nonexistent", const std::string& Hosts = {},
            std::optional<uid_t> Uid = std::nullopt, const std::string& Cwd = {}) {
  TScratchFolder folder;
  WriteFile(folder.File("in"), Input);
  WriteFile(folder.File("hosts"), Hosts);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!Hosts.empty() &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(folder.File("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0))
      _exit(126);
    const int in = open(folder.File("in").c_str(), O_RDONLY);
    const int out = open(folder.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(folder.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    if (!Cwd.empty() && chdir(Cwd.c_str()) != 0) _exit(126);
    if (Uid && (setgroups(0, nullptr) != 0 || setgid(*Uid) != 0 || setuid(*Uid) != 0)) _exit(126);
    setenv("HOME", Home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(ORVANE_CLI_BINARY)};
    for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORVANE_CLI_BINARY, argv.data());
    _exit(127);
  }
  TRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Out = ReadFile(folder.File("out"));
  run.Err = ReadFile(folder.File("err"));
  return run;
}

// Lines of a text, the last line end included.
size_t LineCount(const std::string& Text) {
  return static_cast<size_t>(std::count(Text.begin(), Text.end(), '\n'));
}

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fServer = new TServerProcess;
    fProbe = RandomProbe();
    // UTF-8 in the file; Windows-1252 on the wire.
    const std::string inner =
        "<articles>"
        "<article cip=\"123\"><designation>ASPIRINE</designation></article>"
        "<article cip=\"456\"><designation>Crème solaire</designation></article>"
        "</articles>";
    fStartError = fServer->Start(ORVANE_SERVER_BINARY, FixtureDocument(fProbe, inner), fProbe);
  }
  static void TearDownTestSuite() {
    delete fServer;
    fServer = nullptr;
  }
  void SetUp() override { ASSERT_EQ(fStartError, "") << (fServer ? fServer->Log() : ""); }

  static TServerProcess* fServer;
  static std::string fProbe;
  static std::string fStartError;
};
TServerProcess* CliTest::fServer = nullptr;
std::string CliTest::fProbe;
std::string CliTest::fStartError;

struct TCliCase {
  std::vector<std::string> Arguments;
  int Status;
  std::string Out;  // exact standard output
};

TEST_F(CliTest, OneShotCommandsPrintTheirResult) {
  const std::vector<TCliCase> cases = {
      {{"get", "probe"}, 0, fProbe + "\n"},
      {{"get", "articles.article-cip=123.designation"}, 0, "ASPIRINE\n"},
      {{"--ids", "get", "articles.article-cip=123.designation"}, 0, "1;ASPIRINE\n"},
      {{"get", "articles.article.designation"}, 0, "ASPIRINE;Crème solaire\n"},
      {{"get", "nothing.here"}, 0, "\n"},
      {{"put", "articles.article-cip=789.designation=Sirop d'érable"}, 0, "\n"},
      {{"get", "articles.article-cip=789.designation"}, 0, "Sirop d'érable\n"},
      {{"delete", "articles.article-cip=789.designation"}, 0, "\n"},
      {{"get", "articles.article-cip=789.designation"}, 0, "\n"},
      {{"send", "77;GET;articles.article-cip=456.designation"}, 0, "77;Crème solaire\n"},
      {{"send", ";GET;probe"}, 0, ";" + fProbe + "\n"},
      {{"-H", "localhost", "-p", "11111", "--timeout", "2", "get", "probe"}, 0, fProbe + "\n"},
      // The text as the wire holds it.
      {{"--raw", "get", "articles.article-cip=456.designation"}, 0, "Cr\xE8me solaire\n"},
      {{"--raw", "put", "articles.article-cip=790.designation=\xE9t\xE9"}, 0, "\n"},
      {{"get", "articles.article-cip=790.designation"}, 0, "été\n"},
  };
  for (const TCliCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    const TRun run = RunCli(c.Arguments);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(run.Out, c.Out);
  }
}

TEST_F(CliTest, EscapeMakesAValueOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"a.b-c=d", "a\\.b\\-c\\=d"}, {"3.5", "3\\.5"}, {"Crème-brûlée", "Crème\\-brûlée"},
      {"", ""},
  };
  for (const auto& [value, escaped] : cases) {
    SCOPED_TRACE(value);
    const TRun run = RunCli({"escape", value});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, escaped + "\n");
  }
  // An escaped value, stored and read back through a path, is the value.
  const std::string value = "a.b-c=d";
  const std::string escaped = RunCli({"escape", value}).Out;
  EXPECT_EQ(RunCli({"put", "escapes.v=" + escaped.substr(0, escaped.size() - 1)}).Status, 0);
  EXPECT_EQ(RunCli({"get", "escapes.v"}).Out, value + "\n");
}

struct TRefusalCase {
  std::vector<std::string> Arguments;
  std::string Message;  // a part of the one line on standard error
};

// Each case ends with status 3, nothing on standard output and its message
// in the one line on standard error.
void ExpectRefusedBeforeSending(const std::vector<TRefusalCase>& Cases) {
  for (const TRefusalCase& c : Cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    const TRun run = RunCli(c.Arguments);
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_EQ(LineCount(run.Err), 1u) << run.Err;
  }
}

TEST_F(CliTest, TextWindows1252CannotHoldIsRefusedBeforeSending) {
  const std::vector<TRefusalCase> cases = {
      {{"put", "refused.v=snow ☃"}, "\"☃\" (U+2603) at character 16 of the path"},
      {{"put", "refused.v=😀"}, "\"😀\" (U+1F600) at character 11 of the path"},
      {{"send", "5;PUT;refused.v=ā"}, "\"ā\" (U+0101) at character 17 of the message"},
      {{"put", "refused.v=\xE9t\xE9"}, "byte 0xE9 at character 11 of the path is not UTF-8"},
  };
  ExpectRefusedBeforeSending(cases);
  // Nothing reached the server.
  EXPECT_EQ(RunCli({"get", "refused"}).Out, "\n");
  EXPECT_EQ(RunCli({"--raw", "get", "refused"}).Out, "\n");
}

// The server ends a path at a ';' that no backslash precedes: a PUT of
// "a;b" stored "a" and was answered as a success. Such a path is refused
// before anything is sent; an escaped one goes as it is.
TEST_F(CliTest, PathTheServerWouldCutIsRefusedBeforeSending) {
  const std::vector<TRefusalCase> cases = {
      {{"put", "semi.v=a;b"}, "\";\" at character 9 of the path"},
      {{"put", "semi.v=é;b"}, "\";\" at character 9 of the path"},
      {{"--raw", "put", "semi.v=\xE9\xE9;b"}, "\";\" at character 10 of the path"},
      {{"get", ";semi.v"}, "\";\" at character 1 of the path"},
      {{"delete", "semi.v\\;x;"}, "\";\" at character 10 of the path"},
  };
  ExpectRefusedBeforeSending(cases);
  EXPECT_EQ(RunCli({"get", "semi.v"}).Out, "\n");
  // The same in pipe mode: the run stops there.
  const TRun piped = RunCli({}, "put semi.v=a;b\nput semi.v=c\n");
  EXPECT_EQ(piped.Status, 3);
  EXPECT_NE(piped.Err.find("stopped at line 1"), std::string::npos) << piped.Err;
  EXPECT_EQ(RunCli({"get", "semi.v"}).Out, "\n");
  // A ';' behind a backslash stays in the path, backslash included.
  EXPECT_EQ(RunCli({"put", "semi.w=a\\;b"}).Status, 0);
  EXPECT_EQ(RunCli({"get", "semi.w"}).Out, "a\\;b\n");
}

// A usual /etc/hosts gives localhost as ::1 before 127.0.0.1, and the server
// listens on IPv4 only: a program of any local user listening on [::1] at the
// server's port took every request sent to localhost.
TEST_F(CliTest, LocalhostReachesTheServerBeforeAnIpv6Listener) {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(11111);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 8), 0);
  const TRun run = RunCli({"-H", "localhost", "--timeout", "2", "get", "probe"}, {}, "/nonexistent",
                          "::1 localhost\n127.0.0.1 localhost\n");
  close(listener);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, fProbe + "\n");
}

TEST_F(CliTest, ExitStatusTellsWhatHappened) {
  struct TStatusCase {
    std::vector<std::string> Arguments;
    int Status;
    std::string Message;
  };
  const std::vector<TStatusCase> cases = {
      {{"--timeout", "1", "send", "1;get;probe"}, 1, "no reply from 127.0.0.1:11111 within 1 s"},
      {{"--timeout", "0.5", "send", "1"}, 1, "no reply from 127.0.0.1:11111 within 0.5 s"},
      {{"-p", "11112", "get", "probe"}, 2, "no connection to 127.0.0.1:11112"},
      {{"-H", "no-such-host.invalid", "get", "probe"}, 2, "cannot resolve no-such-host.invalid"},
      {{"get"}, 3, "get takes one argument"},
      {{"fetch", "probe"}, 3, "unknown command fetch"},
      // A word that is no command is named as such, whatever follows it.
      {{"frobnicate"}, 3, "unknown command frobnicate"},
      {{"frobnicate", "a", "b"}, 3, "unknown command frobnicate"},
      {{"--ids", "GET", "probe"}, 3, "unknown command GET"},
      {{"--timeout", "soon", "get", "probe"}, 3, "not a number of seconds: soon"},
      {{"-p", "70000", "get", "probe"}, 3, "not a port: 70000"},
      {{"--verbose", "get", "probe"}, 3, "unknown option --verbose"},
  };
  for (const TStatusCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    const TRun run = RunCli(c.Arguments);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_EQ(LineCount(run.Err), 1u) << run.Err;
  }
}

// orvane-cli admin against the built server run as user nobody: nothing of
// it without --admin; with it, root is served, an import writes the
// document, and another user is kept out by the folder's mode.
TEST(CliAdminTest, AdminCommandsOfTheBuiltServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  const uid_t nobody = 65534;
  const auto start = [&](TServerProcess& Server, std::vector<std::string> Arguments) {
    Server.SetUser(nobody, nobody);
    Server.SetArguments(std::move(Arguments));
    const std::string data = Server.Folder() + "/Data";
    ASSERT_TRUE(WriteFile(data + "/globaldb.xml", FixtureDocument(RandomProbe())));
    ASSERT_TRUE(WriteFile(data + "/Articles.db", "Code;Designation\r\n"));
    ASSERT_EQ(chmod(Server.Folder().c_str(), 0755), 0);
    for (const std::string& f : {data, data + "/globaldb.xml", data + "/Articles.db"})
      ASSERT_EQ(chown(f.c_str(), nobody, nobody), 0) << f;
    ASSERT_EQ(Server.Launch(ORVANE_SERVER_BINARY, Server.Folder()), "");
  };
  // Listening once its port 11111 takes connections (the admin socket is
  // made before the loop runs).
  const auto listening = [](TServerProcess& Server) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Server.Running() && Clock::now() < deadline) {
      const int fd = ConnectLoopback(CONST_SERVER_PORT);
      if (fd >= 0) {
        pollfd p{fd, POLLOUT, 0};
        const bool connected = poll(&p, 1, 1000) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0;
        close(fd);
        if (connected) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  struct stat st {};
  {
    TServerProcess plain;
    start(plain, {});
    ASSERT_TRUE(listening(plain)) << plain.Log();
    EXPECT_NE(lstat((plain.Folder() + "/Data/.orvane-admin").c_str(), &st), 0);
    const TRun run = RunCli({"--socket", plain.Folder() + "/Data/.orvane-admin/socket", "admin", "status"});
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_TRUE(plain.Stop());
  }
  TServerProcess server;
  start(server, {"--admin=127.0.0.1:11112", "--reports=log"});
  ASSERT_TRUE(listening(server)) << server.Log();
  const std::string folder = server.Folder() + "/Data/.orvane-admin";
  ASSERT_EQ(lstat(folder.c_str(), &st), 0) << server.Log();
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, nobody);

  const TRun status = RunCli({"admin", "status"}, {}, "/nonexistent", {}, std::nullopt, server.Folder());
  EXPECT_EQ(status.Status, 0) << status.Err;
  EXPECT_EQ(status.Out.substr(0, 7), "status\n") << status.Out;
  EXPECT_NE(status.Out.find("user: 65534\n"), std::string::npos) << status.Out;
  EXPECT_NE(status.Out.find("pid: " + std::to_string(server.Pid()) + "\n"), std::string::npos) << status.Out;

  const std::string document = server.Folder() + "/Data/globaldb.xml";
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  const ino_t before = st.st_ino;
  const TRun import =
      RunCli({"admin", "import", "articles"}, {}, "/nonexistent", {}, std::nullopt, server.Folder());
  EXPECT_EQ(import.Status, 0) << import.Err;
  const std::string head = "import articles: 0 rows, ./Data/globaldb.xml written, in ";
  const std::string tail = " s, 0 reports\n";
  EXPECT_EQ(import.Out.substr(0, head.size()), head) << import.Out;
  ASSERT_GE(import.Out.size(), tail.size());
  EXPECT_EQ(import.Out.substr(import.Out.size() - tail.size()), tail) << import.Out;
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "the import replaces the document";
  const ino_t imported = st.st_ino;

  // Another user: the folder of mode 0700 keeps it out before the server
  // sees it; it finds the socket and is told why.
  const TRun other =
      RunCli({"admin", "import", "articles"}, {}, "/nonexistent", {}, uid_t{4321}, server.Folder());
  EXPECT_EQ(other.Status, 2) << other.Err;
  EXPECT_NE(other.Err.find("./Data/.orvane-admin/socket: Permission denied"), std::string::npos) << other.Err;
  EXPECT_EQ(LineCount(other.Err), 1u) << other.Err;
  // No import ran for it: the document is the one the first import wrote.
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, imported);

  // A second server on the same folder does not start, and leaves the
  // first one's socket alone.
  TServerProcess second;
  second.SetUser(nobody, nobody);
  second.SetArguments({"--admin=127.0.0.1:11113", "--reports=log"});
  ASSERT_EQ(second.Launch(ORVANE_SERVER_BINARY, server.Folder()), "");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (second.Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.Running()) << second.Log();
  EXPECT_NE(second.Log().find("is in use by another server"), std::string::npos) << second.Log();
  const TRun still = RunCli({"admin", "status"}, {}, "/nonexistent", {}, std::nullopt, server.Folder());
  EXPECT_EQ(still.Status, 0) << still.Err;
  EXPECT_NE(still.Out.find("pid: " + std::to_string(server.Pid()) + "\n"), std::string::npos) << still.Out;

  EXPECT_TRUE(server.Stop()) << server.Log();
}

// The words after "admin" and the line sent for them; a backup folder is
// sent by its absolute name.
TEST(CliAdminTest, CommandLineOfTheWords) {
  TScratchFolder folder;
  ASSERT_EQ(mkdir(folder.File("backups").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(folder.File("file"), "x"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder.Path().c_str()), 0);
  char real[4096];
  ASSERT_NE(realpath(folder.Path().c_str(), real), nullptr);
  struct TCase {
    std::vector<std::string> Words;
    std::string Line;   // sent; empty: refused
    std::string Error;  // part of the reason when refused
  };
  const std::vector<TCase> cases = {
      {{"status"}, "status", ""},
      {{"snapshot"}, "snapshot", ""},
      {{"import", "articles"}, "import articles", ""},
      {{"import", "clients"}, "import clients", ""},
      {{"backup", "backups"}, std::string("backup ") + real + "/backups", ""},
      {{"backup", "./backups/../backups/"}, std::string("backup ") + real + "/backups", ""},
      {{"backup", real}, std::string("backup ") + real, ""},
      {{}, "", "admin needs a command"},
      {{"status", "now"}, "", "takes no argument"},
      {{"import"}, "", "articles or clients"},
      {{"import", "orders"}, "", "articles or clients"},
      {{"backup"}, "", "takes one folder"},
      {{"backup", "a", "b"}, "", "takes one folder"},
      {{"backup", "missing"}, "", "backup folder missing: No such file or directory"},
      {{"backup", "file"}, "", "is not a folder"},
      {{"restart"}, "", "unknown admin command restart"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Words));
    std::string line, error;
    EXPECT_EQ(cli::AdminCommandLine(c.Words, line, error), !c.Line.empty()) << error;
    if (!c.Line.empty()) {
      EXPECT_EQ(line, c.Line);
    } else {
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// The first candidate that is a socket, else the last. (One that is there
// but cannot be looked at is taken too: the admin window test runs the
// client as another user for it.)
TEST(CliAdminTest, FindsTheSocket) {
  TScratchFolder folder;
  const std::string socketPath = folder.File("socket");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(WriteFile(folder.File("plain"), "x"));
  const std::string missing = folder.File("missing/socket");
  const std::string service = "/nonexistent/service/socket";
  EXPECT_EQ(cli::FindAdminSocket({missing, socketPath, service}), socketPath);
  EXPECT_EQ(cli::FindAdminSocket({folder.File("plain"), missing, service}), service);
  EXPECT_EQ(cli::FindAdminSocket({folder.File("plain/socket"), service}), service);  // ENOTDIR
  close(fd);
}

// --version and --help print on standard output and need no server: the
// version is the project's own.
TEST(CliOptionsTest, VersionAndHelpPrintWithoutAServer) {
  const TRun version = RunCli({"-p", "1", "--version"});
  EXPECT_EQ(version.Status, 0) << version.Err;
  EXPECT_EQ(version.Out, std::string("orvane-cli ") + ORVANE_VERSION + "\n");
  EXPECT_EQ(version.Err, "");
  const TRun help = RunCli({"--help"});
  EXPECT_EQ(help.Status, 0) << help.Err;
  EXPECT_EQ(help.Out.rfind("usage: orvane-cli ", 0), 0u) << help.Out;
  EXPECT_NE(help.Out.find("--version"), std::string::npos) << help.Out;
  EXPECT_EQ(help.Err, "");
}

// A stand-in server on an ephemeral loopback port that accepts one
// connection, reads the request, sends Answer (again and again, up to
// Repeat bytes in all, when Repeat is given, with Pause between sends), and
// then closes the connection (Close) or keeps it open and reads on until the
// client leaves.
class TStandIn {
 public:
  TStandIn(std::string Answer, bool Close, size_t Repeat = 0,
           std::chrono::milliseconds Pause = std::chrono::milliseconds(0)) {
    fListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fListener, 1) != 0)
      ADD_FAILURE() << "the stand-in server cannot listen: " << std::strerror(errno);
    getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this, Answer = std::move(Answer), Close, Repeat, Pause] {
      const int fd = accept(fListener, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      if (read(fd, buffer, sizeof buffer) > 0 && !Answer.empty()) {
        size_t sent = 0;
        do {
          if (sent > 0) std::this_thread::sleep_for(Pause);
          const ssize_t n = send(fd, Answer.data(), Answer.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        } while (sent < Repeat);
      }
      while (!Close && read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    });
  }
  ~TStandIn() {
    shutdown(fListener, SHUT_RDWR);
    fThread.join();
    close(fListener);
  }
  std::string Port() const { return std::to_string(fPort); }

 private:
  int fListener = -1;
  uint16_t fPort = 0;
  std::thread fThread;
};

// What the client makes of a server that breaks off a reply, never lets it
// end, or trickles it: never a reply printed as if it were whole, and never a
// wait past the timeout.
TEST(CliStandInTest, ReplyThatDoesNotEndIsNotPrinted) {
  struct TCase {
    const char* Name;
    std::string Answer;
    bool Close;
    int Status;
    std::string Message;
    size_t Repeat = 0;                   // Answer sent again and again up to these many bytes
    std::chrono::milliseconds Pause{0};  // between two sends of Answer
    std::string Timeout = "0.5";
  };
  const std::vector<TCase> cases = {
      {"closed at once", "", true, 2, "closed the connection without a reply"},
      {"closed after part of a reply", "1;part", true, 2, "closed the connection in the middle of a reply"},
      {"the marker never answered", "1;part", false, 1, "was not complete within 0.5 s"},
      // Bytes that keep coming at full speed: the length bound ends them
      // (well within the timeout given), not a pause; they are not gathered
      // without end.
      {"a reply past the server's longest", std::string(1 << 20, 'x'), false, 1,
       "longer than any reply of the server", size_t{128} << 20, 0ms, "60"},
      // One byte at a time, each well within the timeout of the one before,
      // for far longer than the timeout, then a close: the timeout bounds
      // the whole reply, so the client gives up (status 1) long before the
      // close would end it (status 2).
      {"a reply trickled a byte at a time", "x", true, 1, "was not complete within 0.5 s", 50, 200ms},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStandIn server(c.Answer, c.Close, c.Repeat, c.Pause);
    const TRun run = RunCli({"-p", server.Port(), "--timeout", c.Timeout, "get", "probe"});
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_EQ(LineCount(run.Err), 1u) << run.Err;
  }
}

// A document whose GET big.v replies with several megabytes, and that reply
// as the client prints it.
std::pair<std::string, std::string> BigValues(size_t Count) {
  std::string inner = "<big>";
  std::string expected;
  for (size_t i = 0; i < Count; ++i) {
    const std::string value = "élément " + std::to_string(i) + " " + std::string(90 + i % 17, 'a' + i % 26);
    inner += "<v>" + value + "</v>";
    expected += (i == 0 ? "" : ";") + value;
  }
  return {inner + "</big>", expected};
}

TEST(CliBigReplyTest, ReplyOfSeveralMegabytesIsNeitherCutNorJoined) {
  const auto [inner, expected] = BigValues(40000);
  ASSERT_GT(expected.size(), 4'000'000u);
  const std::string probe = RandomProbe();
  TServerProcess server;
  ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe, inner), probe), "");

  const TRun one = RunCli({"--timeout", "30", "get", "big.v"});
  EXPECT_EQ(one.Status, 0) << one.Err;
  EXPECT_EQ(one.Out.size(), expected.size() + 1);
  EXPECT_TRUE(one.Out == expected + "\n");

  // Big and small replies in turn on one connection: each on its own line.
  const TRun piped = RunCli({"--timeout", "30"}, "get big.v\nget probe\nget big.v\nget probe\n");
  EXPECT_EQ(piped.Status, 0) << piped.Err;
  const std::string lines = expected + "\n" + probe + "\n" + expected + "\n" + probe + "\n";
  EXPECT_EQ(piped.Out.size(), lines.size());
  EXPECT_TRUE(piped.Out == lines);
}

TEST_F(CliTest, PipeModeAnswersOneLinePerRequestInOrder) {
  ASSERT_EQ(RunCli({"put", "lines.v=first\nsecond\\end"}).Status, 0);
  const std::string input =
      "get probe\n"
      "\n"
      "get articles.article-cip=456.designation\n"
      "send 9;GET;articles.article-cip=123.designation\n"
      "escape a.b\n"
      "get lines.v\n"
      "put pipe.v=1\n"
      "get pipe.v\n";
  const TRun plain = RunCli({}, input);
  EXPECT_EQ(plain.Status, 0) << plain.Err;
  EXPECT_EQ(plain.Out, fProbe + "\nCrème solaire\n9;ASPIRINE\na\\\\.b\nfirst\\nsecond\\\\end\n\n1\n");

  const TRun ids = RunCli({"--ids"}, input);
  EXPECT_EQ(ids.Status, 0) << ids.Err;
  EXPECT_EQ(
      ids.Out,
      "1;" + fProbe +
          "\n2;Crème solaire\n9;ASPIRINE\na\\\\.b\n3;first\\nsecond\\\\end\n4;ok\n5;1\n");  // the element
                                                                                            // exists now:
                                                                                            // "ok"

  // A request without a reply stops the run: later lines are not sent.
  const TRun stopped = RunCli({"--timeout", "1"}, "get probe\nsend 1;NOPE;x\nput pipe.v=2\n");
  EXPECT_EQ(stopped.Status, 1);
  EXPECT_EQ(stopped.Out, fProbe + "\n");
  EXPECT_NE(stopped.Err.find("stopped at line 2"), std::string::npos) << stopped.Err;
  EXPECT_EQ(RunCli({"get", "pipe.v"}).Out, "1\n");

  const TRun refused = RunCli({}, "get probe\nput pipe.v=☃\nput pipe.v=3\n");
  EXPECT_EQ(refused.Status, 3);
  EXPECT_EQ(refused.Out, fProbe + "\n");
  EXPECT_EQ(RunCli({"get", "pipe.v"}).Out, "1\n");
}

// Lines of a file written on Windows end with CR LF: the CR is no part of the
// command (a PUT stored "x\r" and a GET of "crlf.v\r" found nothing).
TEST_F(CliTest, PipeModeTakesLinesEndedByCrLf) {
  const TRun run = RunCli({}, "put crlf.v=x\r\nget crlf.v\r\n\r\nget crlf.v\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "\nx\nx\n");
  EXPECT_EQ(RunCli({"get", "crlf.v"}).Out, "x\n");
}

// Reads from Fd until Text has been seen or the deadline passes.
bool ReadUntil(int Fd, const std::string& Text, std::string& Seen, Clock::time_point Deadline) {
  while (Seen.find(Text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(Fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    Seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The client started without a command on a new terminal, with HOME and a
// dumb TERM, and Environment set (a null value unsets); -1 when it could not
// be started. Master gets the terminal's controlling side.
using TEnvironment = std::vector<std::pair<const char*, const char*>>;
pid_t StartOnTerminal(const TScratchFolder& Home, const TEnvironment& Environment, int& Master) {
  const pid_t pid = forkpty(&Master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("HOME", Home.Path().c_str(), 1);
    setenv("TERM", "dumb", 1);
    for (const auto& [name, value] : Environment) {
      if (value != nullptr)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    execl(ORVANE_CLI_BINARY, ORVANE_CLI_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Types "quit" and expects the client to end with status 0.
void QuitOnTerminal(pid_t Pid, int Master) {
  ASSERT_EQ(write(Master, "quit\r", 5), 5);
  int status = 0;
  ASSERT_EQ(waitpid(Pid, &status, 0), Pid);
  close(Master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CliTest, InteractiveModeOnATerminalKeepsHistoryInHome) {
  TScratchFolder home;
  int master = -1;
  const pid_t pid = StartOnTerminal(home, {}, master);
  ASSERT_GE(pid, 0);
  const auto deadline = Clock::now() + 20s;
  std::string seen;
  EXPECT_TRUE(ReadUntil(master, "orvane 127.0.0.1:11111> ", seen, deadline)) << seen;
  const std::string command = "get articles.article-cip=456.designation\r";
  ASSERT_EQ(write(master, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  seen.clear();
  EXPECT_TRUE(ReadUntil(master, "Crème solaire", seen, deadline)) << seen;
  ASSERT_EQ(write(master, "help\r", 5), 5);
  EXPECT_TRUE(ReadUntil(master, "exit status:", seen, deadline)) << seen;
  QuitOnTerminal(pid, master);
  const std::string history = ReadFile(home.File(".orvane-cli_history"));
  // libedit writes a space of a line as \040.
  EXPECT_NE(history.find("get\\040articles.article-cip=456.designation"), std::string::npos) << history;
}

// Accented text typed at the prompt reaches the command whole, whatever the
// locale the client is started in: the line editor drops the bytes of "è"
// unless its character type is UTF-8.
TEST_F(CliTest, InteractiveModeTakesTypedAccentedText) {
  struct TCase {
    const char* Name;
    TEnvironment Environment;
  };
  const std::vector<TCase> cases = {
      {"LANG=C.UTF-8", {{"LANG", "C.UTF-8"}, {"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}}},
      {"no locale variable", {{"LANG", nullptr}, {"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}}},
      {"LC_ALL=C", {{"LC_ALL", "C"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScratchFolder home;
    int master = -1;
    const pid_t pid = StartOnTerminal(home, c.Environment, master);
    ASSERT_GE(pid, 0);
    const auto deadline = Clock::now() + 20s;
    std::string seen;
    EXPECT_TRUE(ReadUntil(master, "> ", seen, deadline)) << seen;
    const std::string command = "escape Crème-brûlée\r";
    ASSERT_EQ(write(master, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    seen.clear();
    // The escaped value, printed after the echo of the typed line.
    EXPECT_TRUE(ReadUntil(master, "Crème\\-brûlée\r\n", seen, deadline)) << seen;
    QuitOnTerminal(pid, master);
  }
}

// A value that holds characters a terminal acts on (stored through the wire:
// 0x9D is U+009D, which starts an operating system command, and a CR, which
// would write the rest over the start of the line) is shown on a terminal
// with escapes for them, and piped as it is.
TEST_F(CliTest, ATerminalSeesControlCharactersAsEscapes) {
  const std::string path = "articles.article-cip=791.designation";
  ASSERT_EQ(RunCli({"--raw", "put",
                    path + "=x\x9D"
                           "0 y\rz"})
                .Status,
            0);
  EXPECT_EQ(RunCli({"get", path}).Out,
            "x\xC2\x9D"
            "0 y\rz\n");

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(ORVANE_CLI_BINARY, ORVANE_CLI_BINARY, "get", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(ReadUntil(master, "\n", seen, Clock::now() + 20s)) << seen;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_EQ(seen, "x\\u009d0 y\\x0dz\r\n");  // the terminal writes a line end as CR LF
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CliTextTest, ControlCharactersAreEscapedForATerminal) {
  struct TCase {
    std::string Text;
    bool Utf8;
    std::string Shown;
  };
  const std::vector<TCase> cases = {
      {"plain text", true, "plain text"},
      {"tab\tand\nline", true, "tab\tand\nline"},
      {"\x1B[31mred\x1B]0;title\x07", true, "\\x1b[31mred\\x1b]0;title\\x07"},
      {"a\rb\x7F\x01", true, "a\\x0db\\x7f\\x01"},
      {"\xC2\x9B"
       "2J \xC2\x80\xC2\x9F",
       true, "\\u009b2J \\u0080\\u009f"},
      {"Cr\xC3\xA8me \xC2\xA0\xE2\x82\xAC", true, "Cr\xC3\xA8me \xC2\xA0\xE2\x82\xAC"},
      {"cut \xC2", true, "cut \xC2"},
      {"raw \x9B\x80\xE9\x1B", false, "raw \\x9b\\x80\xE9\\x1b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(cli::ForTerminal(c.Text, c.Utf8), c.Shown);
  }
}

TEST(CliTextTest, StrictConversionRefusesWithCharacterAndPlace) {
  struct TCase {
    std::string Utf8;
    std::string Ansi;             // when accepted
    std::optional<size_t> Place;  // when refused
    char32_t CodePoint = 0;
  };
  const std::vector<TCase> cases = {
      {"plain", "plain", {}},
      {"Crème €5 œ",
       "Cr\xE8me \x80"
       "5 \x9C",
       {}},
      {"\xC2\x81\xC2\x8D", "\x81\x8D", {}},  // the unassigned bytes' own code points
      {"ÿ", "\xFF", {}},
      {"a☃", "", 2, 0x2603},
      {"éé😀", "", 3, 0x1F600},
      {"\xC2\x80", "", 1, 0x80},   // U+0080 is not in the code page (0x80 is €)
      {"a\xC3", "", 2, 0},         // cut sequence
      {"\xC0\xAF", "", 1, 0},      // overlong
      {"\xED\xA0\x80", "", 1, 0},  // surrogate
      {"\xFF", "", 1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Utf8);
    std::optional<cli::TUnrepresentable> refused;
    const std::string ansi = cli::Utf8ToWindows1252Strict(c.Utf8, refused);
    ASSERT_EQ(refused.has_value(), c.Place.has_value());
    if (refused) {
      EXPECT_EQ(refused->Place, *c.Place);
      EXPECT_EQ(static_cast<uint32_t>(refused->CodePoint), static_cast<uint32_t>(c.CodePoint));
      EXPECT_EQ(ansi, "");
    } else {
      EXPECT_EQ(ansi, c.Ansi);
    }
  }
}

}  // namespace
}  // namespace orvane::system_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string error = orvane::system_test::EnterPrivateNetwork();
  if (!error.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
