// Starts the built server in a temporary folder holding a Data/ fixture, on
// the offscreen platform, talks to it on port 11111 and stops it by its pid.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>

#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::TTestClient;
using testing::WaitUntil;
using testing::WriteFile;

TEST(ServerSmokeTest, ServesRequestsOnPort11111) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WriteFile(dir.filePath("Data/globaldb.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><articles>"
            "<article cip=\"123\"><designation>ASPIRINE</designation></article>"
            "</articles></base>\n");
  // Without the table, start-up would wait in its report box.
  WriteFile(dir.filePath("Data/Articles.db"), "Code;Designation\r\n");

  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  server.setProcessEnvironment(env);
  server.setWorkingDirectory(dir.path());
  server.setProcessChannelMode(QProcess::ForwardedChannels);
  server.start(QStringLiteral(ORVANE_SERVER_BINARY), {});
  ASSERT_TRUE(server.waitForStarted(10000));
  const qint64 pid = server.processId();

  // The server listens once its start-up is done; retry until it accepts.
  std::unique_ptr<TTestClient> client;
  WaitUntil(
      [&] {
        client = std::make_unique<TTestClient>(11111);
        return client->Connected() || server.state() == QProcess::NotRunning;
      },
      20000);
  ASSERT_TRUE(client && client->Connected());

  client->Send("1;GET;articles.article-cip=123.designation");
  EXPECT_TRUE(client->WaitForTail("1;ASPIRINE"));
  client->Send("2;DELETE;articles.article-cip=123.designation");
  EXPECT_TRUE(client->WaitForTail("1;ASPIRINE2;"));
  client->Send("3;GET;articles.article.designation");
  EXPECT_TRUE(client->WaitForTail("2;3;"));
  EXPECT_EQ(client->received, "1;ASPIRINE2;3;");

  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!server.waitForFinished(10000)) {
    server.kill();
    server.waitForFinished(5000);
    FAIL() << "the server did not stop on SIGTERM";
  }
}

}  // namespace
}  // namespace orvane
