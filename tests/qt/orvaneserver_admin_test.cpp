// The window with its admin listener: none without the option; /readyz
// ready once the start-up is done, and its reasons otherwise (no document,
// 11111 not listening, a report box waiting); /metrics counting what the
// requests, connections, journal and document did; /slowlog naming a slow
// request, escaped; an admin address that cannot be bound ends the start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <QMessageBox>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/ladmin_unit.h"
#include "app/lhandler_guard_unit.h"
#include "app/lmetrics_unit.h"
#include "app/orvaneserver_unit.h"
#include "tests/qt/http_test_client.h"

namespace orvane {
namespace {

using testing::AskHttp;
using testing::BoxCloser;
using testing::THttpReply;
using testing::TTestClient;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

// Two elements, base and articles, so a fresh start gives a node count of 2. The XML declaration
// is not counted; adding an element here changes the absolute counts expected below.
const std::string kDocument = "<?xml version=\"1.0\"?>\n<base><articles/></base>\n";

THttpReply Ask(uint16_t Port, const std::string& Path) { return AskHttp(Port, Path); }

// The samples of a Prometheus text by name with labels.
std::map<std::string, double> Samples(const std::string& Text) {
  // Each sample is keyed by its full text before the value, labels included, in the order the
  // server writes them. The tests look names up with at(), so a figure that is absent throws and
  // fails the test instead of reading as 0.
  std::map<std::string, double> samples;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines and the # lines of help and type carry no value; std::stod would throw on them.
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, as a label value may hold spaces itself. With name{a="b c"}
    // 3 the key is name{a="b c"} and the value 3. This relies on no timestamp following the value.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The constructor is told not to run FormCreate, because the options have to be set before the
// start-up reads them. If FormCreate throws, the form is destroyed on the way out, so a test that
// examines a failed start builds the form itself.
std::unique_ptr<TOrvaneServer_Form> StartServer(const TServerOptions& Options) {
  auto form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
  form->SetServerOptions(Options);
  form->FormCreate();
  return form;
}

// Port 0 lets the system pick a free port; the tests then read the real one from
// AdminListener()->Port(). A port other than 0 serves the test where the address is already taken.
TServerOptions WithAdmin(uint16_t Port = 0) {
  TServerOptions options;
  options.Admin = TListenAddress{"127.0.0.1", Port};
  return options;
}

// A folder with the document and an empty articles table (no box at start).
struct TDataFolder {
  // The tests declare the folder first, then the working directory, then the form. Destruction
  // runs the other way, so the form is gone before the folder it works in is removed.
  QTemporaryDir dir;
  TDataFolder() {
    WriteFile(dir.filePath("Data/globaldb.xml"), kDocument);
    WriteFile(dir.filePath("Data/Articles.db"), "Code;Designation\n");
  }
};

// Sends Msg and waits for Reply as the whole of what came after it.
bool AskServer(TTestClient& Client, const std::string& Msg, const std::string& Reply) {
  // Marks where the new reply starts. After "1;" has been received the mark is 2, and only what
  // follows is compared with the next reply. The comparison is exact, so no reply to an earlier
  // request may still be on its way, and extra bytes make the wait fail.
  const size_t before = Client.received.size();
  Client.Send(Msg);
  return WaitUntil([&] { return Client.received.substr(before) == Reply; });
}

TEST(ServerAdminTest, NoListenerWithoutTheOption) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  auto form = StartServer(TServerOptions{});
  // Default options leave Admin unset, and the server then starts with a null listener; code that
  // asks for its port needs the option set.
  EXPECT_EQ(form->AdminListener(), nullptr);
}

TEST(ServerAdminTest, FiguresOfRequestsConnectionsAndTheDocument) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  auto form = StartServer(WithAdmin());
  ASSERT_NE(form->AdminListener(), nullptr);
  const uint16_t admin = form->AdminListener()->Port();
  EXPECT_EQ(Ask(admin, "/livez").Status, 200);
  const THttpReply ready = Ask(admin, "/readyz");
  EXPECT_EQ(ready.Status, 200) << ready.Body;

  // Taken before the client connects. Counters are later compared as differences from this scrape,
  // so whatever was counted earlier does not matter.
  const THttpReply first = Ask(admin, "/metrics");
  ASSERT_EQ(first.Status, 200);
  const std::map<std::string, double> before = Samples(first.Body);
  EXPECT_EQ(before.at("orvane_document_nodes"), 2);  // base, articles
  EXPECT_EQ(before.at("orvane_document_loaded"), 1);
  EXPECT_GT(before.at("process_resident_memory_bytes"), 0);

  // One message per outcome: an answered PUT, an answered GET, and an instruction without a
  // dispatch row. The failing PUT is sent apart, further down, because its end is seen by its box
  // and not by a reply.
  const std::string messages[] = {"1;PUT;articles.article-cip=1.designation=X",
                                  "2;GET;articles.article.designation", "3;NOPE;x"};
  // Adds up the bare message bytes, with no framing: 42 + 34 + 8 + 19 = 103 for the four requests.
  size_t sentBytes = 0;
  {
    TTestClient client(CONST_LISTEN_PORT);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(AskServer(client, messages[0], "1;"));
    ASSERT_TRUE(AskServer(client, messages[1], "2;X"));
    // No row: no reply (handled once it is counted). Then one that fails on
    // its element name.
    client.Send(messages[2]);
    // An unknown instruction is counted under "other", not under the name the client sent. The
    // series has to be present before the first such request, or at() throws on the first scrape.
    const std::string noReply = "orvane_requests_total{instruction=\"other\",outcome=\"no_reply\"}";
    ASSERT_TRUE(
        WaitUntil([&] { return Samples(Ask(admin, "/metrics").Body).at(noReply) > before.at(noReply); }));
    // Cleared so that the wait below ends on the box of this request only. An XML name cannot
    // start with a digit, which is why 1x fails.
    BoxCloser().texts.clear();
    client.Send("4;PUT;articles.1x=v");
    ASSERT_TRUE(WaitUntil([&] { return !BoxCloser().texts.empty(); }));
    for (const std::string& m : messages) sentBytes += m.size();
    sentBytes += std::strlen("4;PUT;articles.1x=v");
    // Scraped while the client is still connected. The scrapes use connections of their own, yet
    // the difference is 1: the gauge leaves out those of the admin listener.
    const std::map<std::string, double> open = Samples(Ask(admin, "/metrics").Body);
    EXPECT_EQ(open.at("orvane_connections_open") - before.at("orvane_connections_open"), 1);
    client.Close();
    // The server notices the close only when its event loop handles it, so the gauge is polled
    // until it is back at its first value.
    ASSERT_TRUE(WaitUntil([&] {
      return Samples(Ask(admin, "/metrics").Body).at("orvane_connections_open") ==
             before.at("orvane_connections_open");
    }));
  }
  // Only the first PUT changes the document, from 2 nodes to 6; the failed one adds nothing.
  const std::map<std::string, double> after = Samples(Ask(admin, "/metrics").Body);
  const auto delta = [&](const std::string& Key) { return after.at(Key) - before.at(Key); };
  EXPECT_EQ(delta("orvane_requests_total{instruction=\"PUT\",outcome=\"answered\"}"), 1);
  EXPECT_EQ(delta("orvane_requests_total{instruction=\"GET\",outcome=\"answered\"}"), 1);
  EXPECT_EQ(delta("orvane_requests_total{instruction=\"other\",outcome=\"no_reply\"}"), 1);
  EXPECT_EQ(delta("orvane_requests_total{instruction=\"PUT\",outcome=\"failed\"}"), 1);
  // All four requests are timed, including the one without a reply and the one that failed.
  EXPECT_EQ(delta("orvane_request_duration_seconds_count"), 4);
  EXPECT_EQ(delta("orvane_connections_accepted_total"), 1);
  EXPECT_EQ(delta("orvane_received_bytes_total"), static_cast<double>(sentBytes));
  // 2 + 3 = 5 bytes: neither the unknown instruction nor the failed PUT sends anything back.
  EXPECT_EQ(delta("orvane_sent_bytes_total"), static_cast<double>(std::strlen("1;") + std::strlen("2;X")));
  EXPECT_EQ(delta("orvane_reports_shown_total"), 1);  // the failed request's error
  // article, its cip, designation, its text.
  EXPECT_EQ(after.at("orvane_document_nodes"), 6);
  EXPECT_GT(delta("orvane_document_bytes"), 0);
}

TEST(ServerAdminTest, RefusedConnectionsAreCountedNotAccepted) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  TServerOptions options = WithAdmin();
  std::string error;
  ASSERT_TRUE(ParseIpv4NetworkList("10.0.0.0/8", options.Allow, error)) << error;
  auto form = StartServer(options);
  const uint16_t admin = form->AdminListener()->Port();
  const std::map<std::string, double> before = Samples(Ask(admin, "/metrics").Body);
  {
    // A plain socket: one connection, which a client that retries on its
    // own could not show.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(CONST_LISTEN_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Succeeds even though the client will be refused: the kernel completes the handshake for a
    // listening socket before the server accepts it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Sent so that the received bytes figure has something it could wrongly count.
    const std::string msg = "1;GET;articles";
    (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    // The server refuses it as its loop accepts it; the loop runs here.
    ASSERT_TRUE(WaitUntil([&] {
      char c;
      // Must not block, since the server's loop runs on this same thread. A result of 0 is an
      // orderly close, and an error such as ECONNRESET is a close with unread data; EAGAIN only
      // means nothing has happened yet, so the wait goes on.
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    ::close(fd);
  }
  const std::map<std::string, double> after = Samples(Ask(admin, "/metrics").Body);
  EXPECT_EQ(after.at("orvane_connections_refused_total") - before.at("orvane_connections_refused_total"), 1);
  EXPECT_EQ(after.at("orvane_connections_accepted_total"), before.at("orvane_connections_accepted_total"));
  EXPECT_EQ(after.at("orvane_received_bytes_total"), before.at("orvane_received_bytes_total"));
}

TEST(ServerAdminTest, NotReadyWhileAReportBoxWaits) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  auto form = StartServer(WithAdmin());
  const uint16_t admin = form->AdminListener()->Port();
  TTestClient client(CONST_LISTEN_PORT);
  THttpReply inBox, liveInBox;
  // Runs while the box is open and the request is still held, so both answers show that the admin
  // listener is served meanwhile.
  BoxCloser().OnBox = [&](QMessageBox*) {
    inBox = Ask(admin, "/readyz");
    liveInBox = Ask(admin, "/livez");
  };
  BoxCloser().texts.clear();
  // A lone "." climbs above the root, which PUT reports in a box before going on to its normal
  // reply.
  client.Send("1;PUT;.");
  ASSERT_TRUE(WaitUntil([&] { return !BoxCloser().texts.empty(); }));
  // The handler refers to locals of this test and must not outlive them.
  BoxCloser().OnBox = nullptr;
  EXPECT_EQ(liveInBox.Status, 200);
  EXPECT_EQ(inBox.Status, 503);
  // rfind with position 0 matches only at the start, so this checks a prefix; the time that
  // follows varies.
  EXPECT_EQ(inBox.Body.rfind("report box open since ", 0), 0u) << inBox.Body;
  // The literal is split after \xa9 because the next letter, e, is a hex digit and would be read
  // as part of the escape.
  EXPECT_NE(inBox.Body.find("Remont\xc3\xa9"
                            "e arborescence interdite pour le PUT"),
            std::string::npos)
      << inBox.Body;
  // Closed: ready again, and the request went on to its reply.
  EXPECT_TRUE(client.WaitForTail("1;"));
  EXPECT_EQ(Ask(admin, "/readyz").Status, 200);
}

// In log mode a report opens no box: the server stays ready, the next
// request is answered at once, and the figures count the report as logged.
TEST(ServerAdminTest, InLogModeAReportLeavesTheServerReady) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  auto form = StartServer(WithAdmin());
  const uint16_t admin = form->AdminListener()->Port();
  const std::map<std::string, double> before = Samples(Ask(admin, "/metrics").Body);
  // A process-wide switch. Between here and the call that turns it off, results are only stored
  // and checked afterwards: an ASSERT that returned early would leave later tests in log mode.
  SetReportsToLog(true);
  BoxCloser().texts.clear();
  TTestClient client(CONST_LISTEN_PORT);
  // The second request goes out only once the first is answered; its reply shows that the report
  // held nothing up.
  const bool answered = AskServer(client, "1;PUT;.", "1;") && AskServer(client, "2;GET;articles", "2;");
  const THttpReply ready = Ask(admin, "/readyz");
  SetReportsToLog(false);
  EXPECT_TRUE(answered) << client.received;
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(ready.Status, 200) << ready.Body;
  const std::map<std::string, double> after = Samples(Ask(admin, "/metrics").Body);
  EXPECT_EQ(after.at("orvane_reports_logged_total") - before.at("orvane_reports_logged_total"), 1);
  EXPECT_EQ(after.at("orvane_reports_shown_total"), before.at("orvane_reports_shown_total"));
  EXPECT_EQ(after.at("orvane_report_box_open"), 0);
}

TEST(ServerAdminTest, NotReadyWithoutADocument) {
  QTemporaryDir dir;
  TWorkingDirectory cwd(dir.path());
  auto form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
  form->SetServerOptions(WithAdmin());
  // The folder is empty, so the start-up throws. The admin listener is opened before the document
  // is read and survives the failure, which lets /readyz explain it.
  EXPECT_ANY_THROW(form->FormCreate());
  ASSERT_NE(form->AdminListener(), nullptr);
  const THttpReply r = Ask(form->AdminListener()->Port(), "/readyz");
  EXPECT_EQ(r.Status, 503);
  // One reason per line, in this order; the whole body is compared.
  EXPECT_EQ(r.Body, "document not loaded\nport 11111 not listening\n");
  EXPECT_EQ(Samples(Ask(form->AdminListener()->Port(), "/metrics").Body).at("orvane_document_loaded"), 0);
}

TEST(ServerAdminTest, AnAdminAddressTakenEndsTheStart) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  // Keeps the port occupied, so it has to stay alive until FormCreate has tried to bind it.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  auto form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
  form->SetServerOptions(WithAdmin(taken.serverPort()));
  try {
    form->FormCreate();
    ADD_FAILURE() << "the start went on";
  } catch (const std::exception& e) {
    // Checks the fixed message and the address as a prefix; the system's own error text after the
    // last colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(CONST_ADMIN_HTTP_LISTEN_FAILED) +
                                              "127.0.0.1:" + std::to_string(taken.serverPort()) + ": ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_EQ(form->AdminListener(), nullptr);
  // With the next check, this pins the order of the start: the admin address is bound before the
  // document is read and before port 11111 is opened.
  EXPECT_FALSE(form->MainDB.DocumentRead());
  EXPECT_FALSE(form->LTCPComponent1.Listening());
}

TEST(ServerAdminTest, ASlowRequestIsInTheSlowLog) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  auto form = StartServer(WithAdmin());
  const uint16_t admin = form->AdminListener()->Port();
  // A row of the test's own that takes longer than the threshold.
  form->AddDispatchRow("SLOW",
                       {[](pugi::xml_node, std::string_view) {
                          // sleep_for waits at least the time given, so the request is over the
                          // threshold on any machine; the 5 ms are a margin.
                          std::this_thread::sleep_for(CONST_SLOWLOG_THRESHOLD + std::chrono::milliseconds(5));
                          return std::string("done");
                        },
                        [](const std::string& r) { return std::string_view(r); }, std::nullopt});
  const double slowBefore = Samples(Ask(admin, "/metrics").Body).at("orvane_slow_requests_total");
  TTestClient client(CONST_LISTEN_PORT);
  // A fast request first, to show below that it is neither counted as slow nor logged.
  ASSERT_TRUE(AskServer(client, "7;GET;articles", "7;"));
  ASSERT_TRUE(AskServer(client, "8;SLOW;a\tb", "8;done"));
  const std::map<std::string, double> after = Samples(Ask(admin, "/metrics").Body);
  EXPECT_EQ(after.at("orvane_slow_requests_total") - slowBefore, 1);
  const THttpReply log = Ask(admin, "/slowlog");
  ASSERT_EQ(log.Status, 200);
  const std::string first = log.Body.substr(0, log.Body.find('\n'));
  // The tab sent in the request is expected as two characters, a backslash and a t.
  EXPECT_TRUE(first.ends_with(" ms 127.0.0.1 8;SLOW;a\\tb")) << log.Body;
  const size_t ms = first.find(" ms ");
  ASSERT_NE(ms, std::string::npos);
  const double took = std::stod(first.substr(first.rfind(' ', ms - 1) + 1));
  EXPECT_GT(took, 10.0) << first;
  EXPECT_EQ(log.Body.find("7;GET"), std::string::npos) << "a fast request is no slow one";
}

TEST(ServerAdminTest, JournalFigures) {
  TDataFolder data;
  TWorkingDirectory cwd(data.dir.path());
  TServerOptions options = WithAdmin();
  // In this mode each change is synced by itself, which is why records and syncs are expected to
  // match below.
  options.Journal = TJournalMode::Always;
  auto form = StartServer(options);
  const uint16_t admin = form->AdminListener()->Port();
  EXPECT_EQ(Ask(admin, "/readyz").Status, 200);
  const std::map<std::string, double> before = Samples(Ask(admin, "/metrics").Body);
  EXPECT_EQ(before.at("orvane_journal_enabled"), 1);
  TTestClient client(CONST_LISTEN_PORT);
  ASSERT_TRUE(AskServer(client, "1;PUT;articles.article-cip=1.designation=X", "1;"));
  ASSERT_TRUE(AskServer(client, "2;DELETE;articles.article", "2;"));
  ASSERT_TRUE(AskServer(client, "3;GET;articles", "3;"));
  const std::map<std::string, double> after = Samples(Ask(admin, "/metrics").Body);
  const auto delta = [&](const std::string& Key) { return after.at(Key) - before.at(Key); };
  // The PUT and the DELETE are recorded; the GET changes nothing and leaves no record.
  EXPECT_EQ(delta("orvane_journal_records_total"), 2);
  EXPECT_EQ(delta("orvane_journal_syncs_total"), 2);
  EXPECT_EQ(delta("orvane_journal_sync_duration_seconds_count"), 2);
  EXPECT_GT(delta("orvane_journal_generation_bytes"), 0);
}

}  // namespace
}  // namespace orvane
