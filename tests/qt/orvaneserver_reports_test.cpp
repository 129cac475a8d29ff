// The server's reports in log mode and its log on the standard error: a
// request whose PUT reports goes on at once, its report a line of the
// standard error naming the request and its client; an import's reports
// likewise; with --log-stderr every log line is there too, as UTF-8; without
// either option nothing is written there. Then the built server with both
// options, on port 11111: a start-up report and a request's report on its
// standard error, every request answered.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/lhandler_guard_unit.h"
#include "app/orvaneserver_unit.h"
#include "core/orvanestore_unit.h"
#include "tests/qt/lstderr_capture.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TStderrCapture;
using testing::TTestClient;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

const std::string kGoingUp =
    "Remont\xC3\xA9"
    "e arborescence interdite pour le PUT";

// The lines of Text that hold Part, each without its "HH:MM:SS " start when
// it is a report line.
std::vector<std::string> LinesWith(const std::string& Text, const std::string& Part) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < Text.size();) {
    const size_t end = std::min(Text.find('\n', from), Text.size());
    std::string line = Text.substr(from, end - from);
    from = end + 1;
    if (line.find(Part) == std::string::npos) continue;
    if (line.size() > 17 && line[2] == ':' && line[5] == ':' && line.substr(8, 9) == " report: ")
      line = line.substr(17);
    lines.push_back(line);
  }
  return lines;
}

// A window without start-up on a free loopback port, over a document with
// two articles, in the mode and with the options each test sets.
class ServerReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxCloser().texts.clear();
    ASSERT_TRUE(dir.isValid());
    cwd = std::make_unique<TWorkingDirectory>(dir.path());
    WriteFile(dir.filePath("Data/globaldb.xml"),
              "<base><articles><article cip=\"1\"><designation>a<b/></designation></article>"
              "<article cip=\"2\"><designation>ASPIRINE</designation></article></articles></base>");
  }
  void TearDown() override {
    form.reset();
    SetReportsToLog(false);
    BoxCloser().OnBox = nullptr;
  }
  void Start(bool ReportsToLog, bool LogStderr) {
    SetReportsToLog(ReportsToLog);
    form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
    TServerOptions options;
    options.Reports = ReportsToLog ? TReportMode::Log : TReportMode::Window;
    options.LogStderr = LogStderr;
    form->SetServerOptions(options);
    form->MainDB.LoadFromFile("Data/globaldb.xml");
    ASSERT_TRUE(form->LTCPComponent1.Listen(0, "127.0.0.1"));
    port = form->LTCPComponent1.ListeningPort();
  }

  QTemporaryDir dir;
  std::unique_ptr<TWorkingDirectory> cwd;
  std::unique_ptr<TOrvaneServer_Form> form;
  uint16_t port = 0;
};

// The PUT reports; no box opens, so the other client's GET, sent while the
// PUT is handled, is answered as soon as the PUT's reply is out.
TEST_F(ServerReportsTest, APutThatReportsGoesOnAndItsReportIsALine) {
  TStderrCapture capture;
  Start(/*ReportsToLog=*/true, /*LogStderr=*/false);
  const uint64_t logged = ReportsLogged();
  const uint64_t shown = ReportsShown();
  TTestClient client(port);
  TTestClient other(port);
  ASSERT_TRUE(client.Connected() && other.Connected());
  client.Send("4;PUT;articles.article-cip=9.poids");
  other.Send("5;GET;articles.article-cip=2.designation");
  ASSERT_TRUE(client.WaitForTail("4;"));
  ASSERT_TRUE(other.WaitForTail("5;ASPIRINE")) << other.received;
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(ReportsShown(), shown);
  EXPECT_EQ(ReportsLogged(), logged + 1);
  EXPECT_TRUE(form->MainDB.StartNode()
                  .child("articles")
                  .find_child_by_attribute("article", "cip", "9")
                  .child("poids"))
      << "the PUT made its change";
  EXPECT_EQ(LinesWith(capture.Text(), "report: "),
            (std::vector<std::string>{"request 4 from 127.0.0.1: " + kGoingUp}));
  // An error that ends a request is a line naming it too.
  form->AddDispatchRow("THROW", {[](pugi::xml_node, std::string_view) -> std::string {
                                   throw std::runtime_error("request failed\nhere");
                                 },
                                 [](const std::string& r) { return std::string_view(r); }});
  // It gets no reply: the next request goes once its report is written
  // (one read is one message).
  client.Send("6;THROW;x");
  ASSERT_TRUE(WaitUntil([&] { return capture.Text().find("request 6") != std::string::npos; }));
  client.Send("7;GET;articles.article-cip=2.designation");
  ASSERT_TRUE(client.WaitForTail("4;7;ASPIRINE")) << client.received;
  // A report repeated in one request is one line with its count, as its box
  // would be: the going up from each of the three articles.
  client.Send("8;PUT;articles.article..x=1");
  ASSERT_TRUE(client.WaitForTail("7;ASPIRINE8;")) << client.received;
  EXPECT_EQ(LinesWith(capture.Text(), "report: "),
            (std::vector<std::string>{"request 4 from 127.0.0.1: " + kGoingUp,
                                      "request 6 from 127.0.0.1: request failed\\nhere",
                                      "request 8 from 127.0.0.1: " + kGoingUp + " (3 fois)"}));
}

// An import is no request: each of its reports is a line naming none, and
// the import runs to its end.
TEST_F(ServerReportsTest, AnImportsReportsAreLinesAndItRunsToItsEnd) {
  WriteFile(dir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n"
            "1;X;1;2;2;0.1;1\r\n"
            "1;Y;1;2;2;0.1;1\r\n");
  TStderrCapture capture;
  Start(/*ReportsToLog=*/true, /*LogStderr=*/false);
  form->Button1->click();
  SpinEventLoop();
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(form->Label1->text(), "2/2");
  const std::string multichamp(CONST_PUT_MULTIFIELD_ERROR);
  EXPECT_EQ(LinesWith(capture.Text(), "report: "), (std::vector<std::string>{multichamp, multichamp}));
}

// With --log-stderr each log line is a line of the standard error, in UTF-8,
// escaped as the log shows it; the window's log still gets it. Without the
// option (and in window mode) nothing at all is written there.
TEST_F(ServerReportsTest, TheLogGoesToTheStandardErrorOnlyWhenAsked) {
  for (const bool logStderr : {false, true}) {
    SCOPED_TRACE(logStderr ? "--log-stderr" : "no option");
    TStderrCapture capture;
    Start(/*ReportsToLog=*/false, logStderr);
    {
      TTestClient client(port);
      ASSERT_TRUE(client.Connected());
      client.Send("1;GET;articles.article-cip=1.designation\xE9\x01");
      ASSERT_TRUE(client.WaitForTail("1;"));
    }
    ASSERT_TRUE(WaitUntil([&] { return form->LTCPComponent1.ConnectionCount() == 0; }));
    form->FlushLog();
    const std::string text = capture.Text();
    if (!logStderr) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text,
              "Connexion de 127.0.0.1\n"
              "Recu Requete : 1;GET;articles.article-cip=1.designation\xC3\xA9\\x01\n"
              "Recu Requete : \n"  // the close
              "Deconnexion de 127.0.0.1\n");
    ASSERT_GE(form->Memo1->LineCount(), 3u);
  }
}

// The lines logged since the last flush are written when the window closes.
TEST_F(ServerReportsTest, TheLastLogLinesAreWrittenAtTheClose) {
  TStderrCapture capture;
  Start(/*ReportsToLog=*/false, /*LogStderr=*/true);
  TTestClient client(port);
  ASSERT_TRUE(client.Connected());
  client.Send("1;GET;articles.article-cip=2.designation");
  ASSERT_TRUE(client.WaitForTail("1;ASPIRINE"));
  // The window flushes its log at most every 100 ms: a reply that took
  // longer leaves nothing for the close to write.
  if (form->Memo1->LineCount() > 0) GTEST_SKIP() << "the log was flushed before the close";
  form.reset();
  EXPECT_EQ(capture.Text(),
            "Connexion de 127.0.0.1\nRecu Requete : 1;GET;articles.article-cip=2.designation\n");
}

// The built server with the options a service runs with: its start-up
// report (no articles table) and a request's report are lines of its
// standard error, with its log; it listens and answers every request.
TEST(ServerReportsBinaryTest, TheServerWithReportsToTheLogNeverWaits) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WriteFile(dir.filePath("Data/globaldb.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><articles>"
            "<article cip=\"123\"><designation>ASPIRINE</designation></article>"
            "</articles></base>\n");
  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  server.setProcessEnvironment(env);
  server.setWorkingDirectory(dir.path());
  server.start(QStringLiteral(ORVANE_SERVER_BINARY), {"--reports=log", "--log-stderr"});
  ASSERT_TRUE(server.waitForStarted(10000));
  const qint64 pid = server.processId();
  std::string err;
  const auto errHas = [&](const std::string& Part) {
    err += server.readAllStandardError().toStdString();
    return err.find(Part) != std::string::npos;
  };

  std::unique_ptr<TTestClient> client;
  WaitUntil(
      [&] {
        client = std::make_unique<TTestClient>(11111);
        return client->Connected() || server.state() == QProcess::NotRunning;
      },
      20000);
  ASSERT_TRUE(client && client->Connected()) << err;
  client->Send("1;PUT;.");
  ASSERT_TRUE(client->WaitForTail("1;")) << client->received;
  client->Send("2;GET;articles.article-cip=123.designation");
  EXPECT_TRUE(client->WaitForTail("1;2;ASPIRINE")) << client->received;
  EXPECT_TRUE(WaitUntil([&] { return errHas("Recu Requete : 2;GET;"); })) << err;
  EXPECT_EQ(LinesWith(err, "report: "),
            (std::vector<std::string>{"LDatabase_Unit:TMyDatabase.Create : bad filename ./Data/Articles.db",
                                      "request 1 from 127.0.0.1: " + kGoingUp}))
      << err;
  EXPECT_EQ(LinesWith(err, "Connexion de "), (std::vector<std::string>{"Connexion de 127.0.0.1"})) << err;

  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!server.waitForFinished(10000)) {
    server.kill();
    server.waitForFinished(5000);
    FAIL() << "the server did not stop on SIGTERM";
  }
}

}  // namespace
}  // namespace orvane
