// The window with its journal: no reply leaves before the records of what it
// could show are durable (synced in always mode, written in interval mode),
// the requests of one turn share one sync, a restart replays what requests
// changed, an import begins a new generation, and an import that fails
// part-way leaves a snapshot of what it changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/orvaneserver_unit.h"
#include "core/orvanexml_writer.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

const std::string kDocument = "<?xml version=\"1.0\"?>\n<base><articles/></base>\n";

// A blocking client on a plain socket: what it sends is in the kernel at
// once, whether or not the server's loop has run.
class TPlainClient {
 public:
  TPlainClient() {
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(CONST_LISTEN_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fConnected = ::connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TPlainClient() { ::close(fFd); }
  bool Connected() const { return fConnected; }
  void Send(const std::string& Bytes) const {
    ASSERT_EQ(::write(fFd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  }
  // True when reply bytes wait to be read.
  bool HasBytes() const {
    char c;
    return ::recv(fFd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Reads what has arrived (without waiting).
  std::string Take() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      fReceived.append(buffer, static_cast<size_t>(n));
    }
    return fReceived;
  }

 private:
  int fFd = -1;
  bool fConnected = false;
  std::string fReceived;
};

// The system's file operations, passed through; the layers below change
// the ones they are about.
class TPassThroughFiles : public TFileLayer {
 public:
  int CreateTemp(std::string& Template, mode_t Mode, int& Fd) override {
    return PosixFiles().CreateTemp(Template, Mode, Fd);
  }
  int OpenAppend(const std::string& Path, int& Fd) override { return PosixFiles().OpenAppend(Path, Fd); }
  int Write(int Fd, const void* Data, size_t Bytes) override { return PosixFiles().Write(Fd, Data, Bytes); }
  int Sync(int Fd) override { return PosixFiles().Sync(Fd); }
  int Truncate(int Fd, uint64_t Bytes) override { return PosixFiles().Truncate(Fd, Bytes); }
  int Close(int Fd) override { return PosixFiles().Close(Fd); }
  int Rename(const std::string& From, const std::string& To) override {
    return PosixFiles().Rename(From, To);
  }
  int Unlink(const std::string& Path) override { return PosixFiles().Unlink(Path); }
  int MakeFolder(const std::string& Path, mode_t Mode) override {
    return PosixFiles().MakeFolder(Path, Mode);
  }
  int SyncFolder(const std::string& Folder) override { return PosixFiles().SyncFolder(Folder); }
};

// The system's file operations, with a look at the clients at each sync and
// each write of the journal: a reply that is already there was sent before
// the records it could show were durable.
class TWatchingFiles final : public TPassThroughFiles {
 public:
  std::vector<const TPlainClient*> clients;
  int syncs = 0, writes = 0;
  int repliesBeforeSync = 0, repliesBeforeWrite = 0;

  int Write(int Fd, const void* Data, size_t Bytes) override {
    ++writes;
    for (const TPlainClient* c : clients) repliesBeforeWrite += c->HasBytes();
    return PosixFiles().Write(Fd, Data, Bytes);
  }
  int Sync(int Fd) override {
    ++syncs;
    for (const TPlainClient* c : clients) repliesBeforeSync += c->HasBytes();
    return PosixFiles().Sync(Fd);
  }
};

// A server window started (FormCreate) with the journal in Mode in the
// current folder.
std::unique_ptr<TOrvaneServer_Form> StartServer(TJournalMode Mode, TFileLayer* Files = nullptr) {
  auto form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
  TServerOptions options;
  options.Journal = Mode;
  options.JournalFiles = Files;
  form->SetServerOptions(options);
  form->FormCreate();
  return form;
}

std::string DocumentText(TOrvaneServer_Form& form) {
  std::string text;
  WriteXmlDocument(form.MainDB.DocumentNode(), [&](std::string_view piece) { text += piece; });
  return text;
}

std::string ReadFileText(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

std::vector<std::string> JournalFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("Data/journal"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Eight clients send a PUT each, all in the kernel before the server's loop
// runs, then each a GET of what another one put: every reply waits for the
// journal (always: its sync; interval: its write), and each batch is one
// sync in always mode, not one per request.
TEST(ServerJournalTest, NoReplyBeforeTheJournalHoldsWhatItShows) {
  for (const TJournalMode mode : {TJournalMode::Always, TJournalMode::Interval}) {
    SCOPED_TRACE(mode == TJournalMode::Always ? "always" : "interval");
    QTemporaryDir dir;
    WriteFile(dir.filePath("Data/globaldb.xml"), kDocument);
    TWorkingDirectory cwd(dir.path());
    TWatchingFiles files;
    auto form = StartServer(mode, &files);
    ASSERT_TRUE(form->LTCPComponent1.Listening());
    ASSERT_NE(form->Journal(), nullptr);

    constexpr int kClients = 8;
    std::vector<std::unique_ptr<TPlainClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TPlainClient>());
      ASSERT_TRUE(clients.back()->Connected());
      files.clients.push_back(clients.back().get());
    }
    for (int batch = 0; batch < 2; ++batch) {
      const int syncsBefore = files.syncs;
      for (int i = 0; i < kClients; ++i) {
        const std::string k = std::to_string(i);
        clients[i]->Send(batch == 0 ? k + ";PUT;articles.article-cip=" + k + ".designation=d" + k
                                    : k + ";GET;articles.article-cip=" + std::to_string((i + 1) % kClients) +
                                          ".designation");
      }
      ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < kClients; ++i) {
          // A PUT's reply is its identifier and "ok" or nothing; a GET's the designation.
          const std::string k = std::to_string(i);
          const std::string got = clients[i]->Take();
          if (!got.starts_with(k + ";")) return false;
          if (batch == 1 && !got.ends_with(k + ";d" + std::to_string((i + 1) % kClients))) return false;
        }
        return true;
      }));
      if (mode == TJournalMode::Always && batch == 0) {
        EXPECT_GE(files.syncs - syncsBefore, 1);
        EXPECT_LT(files.syncs - syncsBefore, kClients) << "one sync per request, not per turn";
      }
    }
    EXPECT_EQ(files.repliesBeforeWrite, 0);
    if (mode == TJournalMode::Always) {
      EXPECT_EQ(files.repliesBeforeSync, 0);
    }
    EXPECT_GT(files.writes, 0);
    // The clients go before the window, whose close syncs once more.
    files.clients.clear();
  }
}

// What requests changed comes back after the window is closed and the
// server started again; without the journal it does not, and the folder
// holds nothing new.
TEST(ServerJournalTest, ARestartReplaysTheChanges) {
  for (const TJournalMode mode : {TJournalMode::Always, TJournalMode::Interval, TJournalMode::Off}) {
    QTemporaryDir dir;
    WriteFile(dir.filePath("Data/globaldb.xml"), kDocument);
    // A table to open, so that the start-up shows no box of its own.
    WriteFile(dir.filePath("Data/Articles.db"), "Code;Designation\n");
    TWorkingDirectory cwd(dir.path());
    std::string changed;
    {
      auto form = StartServer(mode);
      TPlainClient client;
      ASSERT_TRUE(client.Connected());
      // One message a read: each waits for the one before it to be answered.
      const auto ask = [&](const std::string& Msg, const std::string& Reply) {
        const size_t before = client.Take().size();
        client.Send(Msg);
        return WaitUntil([&] { return client.Take().substr(before) == Reply; });
      };
      ASSERT_TRUE(ask("1;PUT;articles.article-cip=1.designation=un", "1;"));
      ASSERT_TRUE(ask("2;PUT;articles.article-cip=2.designation=deux", "2;"));
      ASSERT_TRUE(ask("3;DELETE;articles.article-cip=1.designation", "3;"));
      // Fails on its element name, with no reply: still journaled, and
      // replayed as a failure that leaves what it made before.
      BoxCloser().texts.clear();
      client.Send("4;PUT;articles.article-cip=3.1x=v");
      ASSERT_TRUE(WaitUntil([&] { return !BoxCloser().texts.empty(); }));
      ASSERT_TRUE(ask("5;GET;articles.article.designation", "5;deux")) << client.Take();
      changed = DocumentText(*form);
      BoxCloser().texts.clear();
    }
    auto again = StartServer(mode);
    if (mode == TJournalMode::Off) {
      EXPECT_FALSE(std::filesystem::exists("Data/journal"));
      EXPECT_NE(DocumentText(*again), changed);
    } else {
      EXPECT_EQ(DocumentText(*again), changed);
      EXPECT_TRUE(BoxCloser().texts.empty()) << "a replay shows no box";
    }
  }
}

// An import writes the document file and begins a generation over it: one
// journal is left, and a restart gives the same document. An import that
// fails part-way (a cell with a character XML does not allow) leaves what
// it put in a snapshot, and a restart has it too.
TEST(ServerJournalTest, ImportsAndTheJournal) {
  QTemporaryDir dir;
  WriteFile(dir.filePath("Data/globaldb.xml"), kDocument);
  WriteFile(dir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\n"
            "10;Aspirine;1;2;2;10;111\n");
  TWorkingDirectory cwd(dir.path());
  std::string imported;
  {
    auto form = StartServer(TJournalMode::Always);
    const uint64_t generation = form->Journal()->Generation();
    TPlainClient client;
    client.Send("1;PUT;articles.article-cip=99.designation=avant");
    ASSERT_TRUE(WaitUntil([&] { return !client.Take().empty(); }));
    form->Button1->click();
    EXPECT_GT(form->Journal()->Generation(), generation);
    EXPECT_EQ(JournalFiles().size(), 1u);
    client.Send("2;PUT;articles.article-cip=98.designation=apres");
    ASSERT_TRUE(WaitUntil([&] { return client.Take().find("2;") != std::string::npos; }));
    imported = DocumentText(*form);
  }
  {
    auto form = StartServer(TJournalMode::Always);
    EXPECT_EQ(DocumentText(*form), imported);
    WriteFile(dir.filePath("Data/Articles.db"),
              "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\n"
              "20;Bon;1;2;2;10;222\n"
              "21;Mauvais\x01;1;2;2;10;333\n");
    const std::string fileBefore = ReadFileText(dir.filePath("Data/globaldb.xml"));
    BoxCloser().texts.clear();
    form->Button1->click();
    ASSERT_FALSE(BoxCloser().texts.empty()) << "the import's error is shown";
    EXPECT_EQ(ReadFileText(dir.filePath("Data/globaldb.xml")), fileBefore);
    imported = DocumentText(*form);
    EXPECT_NE(imported.find("Bon"), std::string::npos);
  }
  auto form = StartServer(TJournalMode::Always);
  EXPECT_EQ(DocumentText(*form), imported);
}

// The system's file operations, failing every Write (or Sync) with Error
// once armed.
class TFailingFiles final : public TPassThroughFiles {
 public:
  bool armed = false;
  bool onSync = true;
  int error = EIO;

  int Write(int Fd, const void* Data, size_t Bytes) override {
    if (armed && !onSync) return error;
    return PosixFiles().Write(Fd, Data, Bytes);
  }
  int Sync(int Fd) override {
    if (armed && onSync) return error;
    return PosixFiles().Sync(Fd);
  }
};

// A journal that cannot be synced (EIO) or written (ENOSPC) once the server
// runs: the PUT gets no reply, the server ends with status 74 and says why
// on the standard error, and the next start has every change acknowledged
// before. The server runs in a child process, which ends itself.
TEST(ServerJournalTest, AFailedWriteOrSyncEndsTheServerBeforeAnyReply) {
  struct Case {
    const char* name;
    bool onSync;
    int error;
    const char* said;
  } cases[] = {
      {"EIO on fdatasync", true, EIO, "fdatasync"},
      {"ENOSPC on write", false, ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    WriteFile(dir.filePath("Data/globaldb.xml"), kDocument);
    WriteFile(dir.filePath("Data/Articles.db"), "Code;Designation\n");
    const std::string errFile = dir.filePath("stderr").toStdString();
    TWorkingDirectory cwd(dir.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      TFailingFiles files;
      files.onSync = c.onSync;
      files.error = c.error;
      auto form = StartServer(TJournalMode::Always, &files);
      // What was acknowledged before the failure must come back.
      TPlainClient first;
      first.Send("1;PUT;articles.article-cip=1.designation=avant");
      WaitUntil([&] { return first.Take() == "1;"; });
      files.armed = true;
      WaitUntil([] { return false; }, 20000);
      std::_Exit(1);  // the server should have ended before
    }
    // The child's own client has had its reply once its journal is armed;
    // this one's PUT comes after.
    std::unique_ptr<TPlainClient> client;
    for (int i = 0; i < 200; ++i) {
      client = std::make_unique<TPlainClient>();
      if (client->Connected()) break;
      ::usleep(20000);
    }
    ASSERT_TRUE(client->Connected());
    ::usleep(200000);
    client->Send("2;PUT;articles.article-cip=2.designation=apres");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CONST_EXIT_JOURNAL_FAILED);
    EXPECT_EQ(client->Take(), "") << "no reply of the failed turn";
    const std::string said = ReadFileText(QString::fromStdString(errFile));
    EXPECT_NE(said.find("journal: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find("exit status 74"), std::string::npos) << said;

    auto again = StartServer(TJournalMode::Always);
    const std::string document = DocumentText(*again);
    EXPECT_NE(document.find("avant"), std::string::npos) << document;
  }
}

}  // namespace
}  // namespace orvane
