// The admin socket of a server window: its folder and socket, each command
// and its reply, commands that wait for the handler (and its box) to end,
// one command at a time, and users other than the server's refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>

#include "app/ladmincommand_unit.h"
#include "app/lhandler_guard_unit.h"
#include "app/orvaneserver_unit.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

std::string ReadAll(const QString& Path) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

TEST(AdminCommandParse, GoodAndBadLines) {
  using K = TAdminCommand::TKind;
  struct Good {
    const char* line;
    K kind;
    const char* folder;
  };
  const Good good[] = {
      {"status", K::Status, ""},
      {"snapshot", K::Snapshot, ""},
      {"import articles", K::ImportArticles, ""},
      {"import clients", K::ImportClients, ""},
      {"backup /var/backups/orvane", K::Backup, "/var/backups/orvane"},
      {"backup /a folder/with spaces", K::Backup, "/a folder/with spaces"},
  };
  for (const Good& g : good) {
    std::string error;
    const std::optional<TAdminCommand> c = ParseAdminCommand(g.line, error);
    ASSERT_TRUE(c.has_value()) << g.line << ": " << error;
    EXPECT_EQ(c->Kind, g.kind) << g.line;
    EXPECT_EQ(c->Folder, g.folder) << g.line;
  }
  struct Bad {
    const char* line;
    const char* reason;
  };
  const Bad bad[] = {
      {"", "unknown command"},
      {"STATUS", "unknown command"},
      {"status ", "takes no argument"},
      {"status now", "takes no argument"},
      {"snapshot x", "takes no argument"},
      {"import", "articles or clients"},
      {"import orders", "articles or clients"},
      {"import articles ", "articles or clients"},
      {"backup", "absolute path"},
      {"backup ", "absolute path"},
      {"backup relative/dir", "absolute path"},
      {"backup /tmp/a\tb", "control character"},
      {"status\r", "unknown command status\\r"},
  };
  for (const Bad& b : bad) {
    std::string error;
    EXPECT_FALSE(ParseAdminCommand(b.line, error).has_value()) << b.line;
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.line << ": " << error;
  }
}

TEST(AdminCommandParse, PeersAllowed) {
  struct Case {
    uid_t peer, server;
    bool allowed;
  };
  const Case cases[] = {{1000, 1000, true},  {0, 1000, true},      {0, 0, true},
                        {1001, 1000, false}, {65534, 1000, false}, {1000, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(AdminPeerAllowed(c.peer, c.server), c.allowed) << c.peer << " on " << c.server;
}

TEST(AdminCommandParse, DigestLineAndBackupName) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("abc").toStdString();
  WriteFile(dir.filePath("abc"), "abc");
  // The SHA-256 test vector of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256OfFile(path), abc);
  EXPECT_EQ(Sha256SumLine(abc, "abc"), abc + "  abc\n");
  EXPECT_THROW(Sha256OfFile(dir.filePath("missing").toStdString()), std::runtime_error);
  EXPECT_EQ(BackupFileName(0, ""), "globaldb-19700101-000000.xml");
  EXPECT_EQ(BackupFileName(1767225599, "-2"), "globaldb-20251231-235959-2.xml");
}

// A blocking client of the admin socket: sends one line, and reads the
// reply as the server closes the connection, the event loop running
// meanwhile.
class TAdminClient {
 public:
  explicit TAdminClient(const std::string& Path) {
    fFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, Path.c_str(), sizeof a.sun_path - 1);
    fConnected = ::connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TAdminClient() { ::close(fFd); }
  bool Connected() const { return fConnected; }
  void Send(const std::string& Bytes) const {
    ASSERT_EQ(::send(fFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // Reads what has come without waiting; true once the server has closed.
  bool Take() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        fReply.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) fClosed = true;
      return fClosed;
    }
  }
  // Runs the loop until the server has closed; the reply received.
  std::string Wait() {
    WaitUntil([this] { return Take(); });
    return fReply;
  }
  const std::string& Reply() const { return fReply; }

 private:
  int fFd = -1;
  bool fConnected = false;
  bool fClosed = false;
  std::string fReply;
};

// A window started on a copy of the demo data, with its admin socket.
class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxCloser().texts.clear();
    ASSERT_TRUE(QDir().mkpath(fDir.filePath("Data")));
    for (const char* name : {"globaldb.xml", "Articles.db", "Clients.db"})
      ASSERT_TRUE(QFile::copy(QString(ORVANE_SOURCE_DIR "/demo/Data/") + name,
                              fDir.filePath(QString("Data/") + name)));
    fCwd = std::make_unique<TWorkingDirectory>(fDir.path());
  }
  void Start(const TServerOptions& Options = {}) {
    form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
    form->SetServerOptions(Options);
    ASSERT_TRUE(HandlerGuard().Run([this] { form->FormCreate(); }));
    admin = std::make_unique<TAdminCommands>(*form);
    std::string error;
    ASSERT_TRUE(admin->Open(error)) << error;
  }
  void TearDown() override {
    BoxCloser().OnBox = nullptr;
    admin.reset();
    form.reset();
    fCwd.reset();
  }
  std::string Ask(const std::string& Line) {
    TAdminClient client(SocketPath());
    EXPECT_TRUE(client.Connected());
    client.Send(Line + "\n");
    return client.Wait();
  }
  std::string SocketPath() const { return fDir.filePath("Data/.orvane-admin/socket").toStdString(); }

  QTemporaryDir fDir;
  std::unique_ptr<TWorkingDirectory> fCwd;
  std::unique_ptr<TOrvaneServer_Form> form;
  std::unique_ptr<TAdminCommands> admin;
};

mode_t ModeOf(const std::string& Path) {
  struct stat st {};
  EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
  return st.st_mode;
}

TEST_F(AdminCommandsTest, FolderAndSocket) {
  // A folder left open by hand, and a socket left by an earlier server.
  const std::string folder = fDir.filePath("Data/.orvane-admin").toStdString();
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, SocketPath().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
  }
  Start();
  EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(SocketPath())));
  EXPECT_EQ(ModeOf(SocketPath()) & 0077, 0u);
  EXPECT_EQ(Ask("status").substr(0, 10), "OK status\n");
  // The name goes with the server.
  admin.reset();
  struct stat st {};
  EXPECT_NE(::lstat(SocketPath().c_str(), &st), 0);
}

TEST_F(AdminCommandsTest, RefusesAFolderItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(const std::string& Folder)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to another folder",
       [this](const std::string& f) {
         ASSERT_EQ(::symlink(fDir.path().toStdString().c_str(), f.c_str()), 0);
       },
       "a link is refused"},
      {"a file in its place", [](const std::string& f) { WriteFile(QString::fromStdString(f), "x"); },
       "as a folder"},
      {"a file in the socket's place",
       [](const std::string& f) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         WriteFile(QString::fromStdString(f + "/socket"), "x");
       },
       "is not a socket"},
  };
  form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
  const std::string folder = fDir.filePath("Data/.orvane-admin").toStdString();
  for (const Case& c : cases) {
    // A link or a file is removed itself, never what a link leads to.
    if (::unlink(folder.c_str()) != 0) QDir(QString::fromStdString(folder)).removeRecursively();
    c.make(folder);
    TAdminCommands refused(*form);
    std::string error;
    EXPECT_FALSE(refused.Open(error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(AdminCommandsTest, StatusSnapshotAndWrongLines) {
  Start();
  const std::string status = Ask("status");
  EXPECT_EQ(status.substr(0, 10), "OK status\n");
  for (const char* line :
       {"document: read, ", "port 11111: listening\n", "journal: off\n", "handler: idle\n"})
    EXPECT_NE(status.find(line), std::string::npos) << line << " in " << status;
  EXPECT_NE(status.find("pid: " + std::to_string(::getpid()) + "\n"), std::string::npos) << status;

  EXPECT_EQ(Ask("snapshot"), "ERR snapshot: this server runs without a journal (--journal=off)\n");
  EXPECT_EQ(Ask("import orders"), "ERR import takes articles or clients\n");
  // Only the first line is a command; the rest is dropped, and the reply
  // still reaches the client whole.
  EXPECT_EQ(Ask("snapshot\nimport articles\n" + std::string(2000, 'x')),
            "ERR snapshot: this server runs without a journal (--journal=off)\n");
  EXPECT_EQ(Ask(std::string(CONST_ADMIN_MAX_LINE + 10, 'x')).substr(0, 35),
            "ERR the command line is longer than");
  // A connection that ends before its line is whole runs nothing.
  {
    TAdminClient gone(SocketPath());
    gone.Send("import art");
  }
  SpinEventLoop();
  EXPECT_EQ(Ask("status").substr(0, 10), "OK status\n");
  EXPECT_EQ(admin->Served(), 4u);  // status, snapshot twice, status: the lines that were commands
}

// A connection that does not send its whole line holds the socket only for
// the idle bound: it is closed without a reply, and the next is served.
TEST_F(AdminCommandsTest, ASilentConnectionIsClosed) {
  Start();
  admin->SetIdleTimeout(200);
  for (const char* partial : {"", "stat"}) {
    SCOPED_TRACE(partial);
    TAdminClient silent(SocketPath());
    if (*partial != '\0') silent.Send(partial);
    SpinEventLoop();
    TAdminClient second(SocketPath());
    second.Send("status\n");
    EXPECT_EQ(second.Wait().substr(0, 9), "ERR busy:");
    EXPECT_EQ(silent.Wait(), "");
    EXPECT_EQ(Ask("status").substr(0, 10), "OK status\n");
  }
  EXPECT_EQ(admin->Served(), 2u);
}

TEST_F(AdminCommandsTest, SnapshotWithTheJournal) {
  TServerOptions options;
  options.Journal = TJournalMode::Always;
  Start(options);
  ASSERT_NE(form->Journal(), nullptr);
  const uint64_t generation = form->Journal()->Generation();
  const std::string reply = Ask("snapshot");
  EXPECT_EQ(reply.substr(0, 12), "OK snapshot:") << reply;
  EXPECT_EQ(form->Journal()->Generation(), generation + 1);
  EXPECT_NE(reply.find("generation " + std::to_string(generation + 1)), std::string::npos) << reply;
  EXPECT_NE(Ask("status").find("journal: always, generation " + std::to_string(generation + 1)),
            std::string::npos);
}

TEST_F(AdminCommandsTest, BackupIsTheDocumentInMemoryWithItsDigest) {
  Start();
  // A change that only memory holds: the backup has it.
  form->MainDB.Put(form->MainDB.StartNode(), "articles.article-cip=123.designation=SAVED");
  QTemporaryDir backups;
  const std::string reply = Ask("backup " + backups.path().toStdString());
  ASSERT_EQ(reply.substr(0, 11), "OK backup: ") << reply;
  const QStringList files = QDir(backups.path()).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
  const QString& xml = files[0];
  const QString& sum = files[1];
  EXPECT_TRUE(xml.startsWith("globaldb-") && xml.endsWith(".xml")) << xml.toStdString();
  EXPECT_EQ(sum, xml + ".sha256");
  const std::string path = backups.filePath(xml).toStdString();
  EXPECT_NE(reply.find(path + "\n"), std::string::npos) << reply;

  TOrvaneStore copy;
  copy.LoadFromFile(path);
  EXPECT_EQ(copy.Get(copy.StartNode(), "articles.article-cip=123.designation"), ";SAVED");
  EXPECT_EQ(ReadAll(backups.filePath(sum)), Sha256SumLine(Sha256OfFile(path), xml.toStdString()));
  EXPECT_NE(reply.find("sha256: " + Sha256OfFile(path) + "\n"), std::string::npos) << reply;
  // sha256sum itself checks it, from the folder.
  QProcess check;
  check.setWorkingDirectory(backups.path());
  check.start("sha256sum", {"-c", sum});
  ASSERT_TRUE(WaitUntil([&] { return check.state() == QProcess::NotRunning; }));
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();

  // A second backup in the same second takes a name of its own.
  ASSERT_EQ(Ask("backup " + backups.path().toStdString() + "/").substr(0, 11), "OK backup: ");
  ASSERT_EQ(QDir(backups.path()).entryList(QDir::Files).size(), 4);

  // A client gone before its reply: the backup is made all the same.
  {
    TAdminClient gone(SocketPath());
    gone.Send("backup " + backups.path().toStdString() + "\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return QDir(backups.path()).entryList(QDir::Files).size() == 6; }));

  EXPECT_EQ(Ask("backup " + backups.filePath("none").toStdString()).substr(0, 12), "ERR backup: ");
  // A folder the server cannot write: nothing is left in it.
  QTemporaryDir closed;
  ASSERT_EQ(::chmod(closed.path().toStdString().c_str(), 0500), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(Ask("backup " + closed.path().toStdString()).substr(0, 4), "ERR ");
    EXPECT_TRUE(QDir(closed.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }
}

TEST_F(AdminCommandsTest, ImportsAsTheButtonDoes) {
  Start();
  const QString document = fDir.filePath("Data/globaldb.xml");
  const std::string before = ReadAll(document);
  const std::string articles = Ask("import articles");
  EXPECT_EQ(articles.substr(0, 31), "OK import articles: 6 rows, ./D") << articles;
  EXPECT_NE(articles.find(", 0 reports\n"), std::string::npos) << articles;
  EXPECT_EQ(form->Label1->text(), "6/6");
  const std::string after = ReadAll(document);
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("3400930000011"), std::string::npos);

  // A row reported and skipped: the box is shown as for the button, and the
  // reply lists it.
  WriteFile(fDir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n"
            "1;A;;;;;\r\nC:\\;B;;;;;\r\n");
  BoxCloser().texts.clear();
  const std::string reported = Ask("import articles");
  EXPECT_EQ(reported.substr(0, 27), "OK import articles: 2 rows,") << reported;
  ASSERT_EQ(BoxCloser().texts.size(), 1u);
  EXPECT_NE(reported.find(", 1 reports\nreport: "), std::string::npos) << reported;
  EXPECT_NE(reported.find("son Code finit par \\ : C:\\ 2"), std::string::npos) << reported;

  // An import that fails (a value XML cannot hold): its error is the
  // reply, and its box is shown.
  WriteFile(fDir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n"
            "1;A;;;;;\r\n2;B\x01;;;;;\r\n");
  BoxCloser().texts.clear();
  const std::string failed = Ask("import articles");
  EXPECT_EQ(failed.substr(0, 33), "ERR import articles failed after ") << failed;
  EXPECT_NE(failed.find("cannot be held in XML"), std::string::npos) << failed;
  ASSERT_EQ(BoxCloser().texts.size(), 1u);
  EXPECT_NE(BoxCloser().texts[0].find("cannot be held in XML"), std::string::npos);

  // The clients import, as its button runs it.
  const std::string clients = Ask("import clients");
  EXPECT_EQ(clients.substr(0, 26), "OK import clients: 3 rows,") << clients;
  ASSERT_NE(ClientsDB, nullptr);
  EXPECT_EQ(ClientsDB->DataCountWithDeleted(), 3);
}

// With reports to the log, an admin import opens no box and lists its
// reports all the same.
TEST_F(AdminCommandsTest, ImportReportsInLogMode) {
  Start();
  WriteFile(fDir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n"
            "1;A;;;;;\r\nC:\\;B;;;;;\r\n");
  BoxCloser().texts.clear();
  const uint64_t logged = ReportsLogged();
  SetReportsToLog(true);
  const std::string reply = Ask("import articles");
  SetReportsToLog(false);
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(ReportsLogged(), logged + 1);
  EXPECT_EQ(reply.substr(0, 27), "OK import articles: 2 rows,") << reply;
  EXPECT_NE(reply.find(", 1 reports\nreport: "), std::string::npos) << reply;
  EXPECT_NE(reply.find("son Code finit par \\ : C:\\ 2"), std::string::npos) << reply;
}

// A box waits in a handler: status is answered meanwhile, a backup waits for
// the handler's end, and a second command is turned away while it waits.
TEST_F(AdminCommandsTest, CommandsWaitForTheHandlerAndItsBox) {
  Start();
  QTemporaryDir backups;
  TAdminClient waiting(SocketPath());
  std::string statusInBox, busyInBox;
  bool backupHeld = false;
  int boxes = 0;
  BoxCloser().OnBox = [&](QMessageBox*) {
    if (boxes++ > 0) return;
    waiting.Send("backup " + backups.path().toStdString() + "\n");
    if (!WaitUntil([&] { return admin->CommandWaiting(); })) return;
    SpinEventLoop();
    waiting.Take();
    backupHeld = admin->Served() == 0 && waiting.Reply().empty() &&
                 QDir(backups.path()).entryList(QDir::Files).isEmpty();
    TAdminClient second(SocketPath());
    second.Send("status\n");
    busyInBox = second.Wait();
  };
  ASSERT_TRUE(HandlerGuard().Run([] { ShowModalBox("a box"); }));
  EXPECT_TRUE(backupHeld);
  EXPECT_EQ(busyInBox.substr(0, 9), "ERR busy:") << busyInBox;
  const std::string backup = waiting.Wait();
  EXPECT_EQ(backup.substr(0, 11), "OK backup: ") << backup;
  EXPECT_EQ(QDir(backups.path()).entryList(QDir::Files).size(), 2);

  // Status alone is answered inside the box.
  boxes = 0;
  BoxCloser().OnBox = [&](QMessageBox*) {
    if (boxes++ == 0) statusInBox = Ask("status");
  };
  ASSERT_TRUE(HandlerGuard().Run([] { ShowModalBox("another box"); }));
  EXPECT_NE(statusInBox.find("handler: running"), std::string::npos) << statusInBox;
  EXPECT_NE(statusInBox.find("document: read\n"), std::string::npos) << statusInBox;
  EXPECT_NE(statusInBox.find(": another box\n"), std::string::npos) << statusInBox;
  EXPECT_NE(statusInBox.find("report box: open since "), std::string::npos) << statusInBox;
  EXPECT_NE(Ask("status").find("report box: none\n"), std::string::npos);
}

// Runs orvane-cli as the user nobody; its exit status, its standard error.
struct TRun {
  int status = -1;
  std::string out, err;
};
TRun RunAsNobody(const QStringList& Arguments, const QString& Folder) {
  QProcess p;
  p.setWorkingDirectory(Folder);
  p.start("setpriv",
          QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", ORVANE_CLI_BINARY} + Arguments);
  WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

TEST_F(AdminCommandsTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  Start();
  const std::string document = ReadAll(fDir.filePath("Data/globaldb.xml"));
  // Another user can reach the folder of the data, not the admin folder.
  for (const QString& f : {fDir.path(), fDir.filePath("Data")})
    ASSERT_EQ(::chmod(f.toStdString().c_str(), 0755), 0);
  const TRun closed = RunAsNobody({"admin", "status"}, fDir.path());
  EXPECT_EQ(closed.status, 2) << closed.err;
  EXPECT_NE(closed.err.find("Permission denied"), std::string::npos) << closed.err;
  EXPECT_EQ(admin->Served(), 0u);

  // With the folder opened by hand, the peer's credentials still refuse it.
  ASSERT_EQ(::chmod(fDir.filePath("Data/.orvane-admin").toStdString().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(SocketPath().c_str(), 0777), 0);
  const TRun refused = RunAsNobody({"admin", "import", "articles"}, fDir.path());
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("refused: user 65534"), std::string::npos) << refused.err;
  EXPECT_EQ(admin->Refused(), 1u);
  EXPECT_EQ(admin->Served(), 0u);
  EXPECT_EQ(ReadAll(fDir.filePath("Data/globaldb.xml")), document);  // no import ran

  // The server's own user (root here) through the same client.
  QProcess own;
  own.setWorkingDirectory(fDir.path());
  own.start(ORVANE_CLI_BINARY, {"admin", "status"});
  ASSERT_TRUE(WaitUntil([&] { return own.state() == QProcess::NotRunning; }, 20000));
  EXPECT_EQ(own.exitCode(), 0);
  EXPECT_EQ(own.readAllStandardOutput().toStdString().substr(0, 7), "status\n");
}

}  // namespace
}  // namespace orvane
