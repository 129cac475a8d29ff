// The two imports as the operator runs them: the buttons of the window, the
// progress text, the written file, and requests that arrive meanwhile.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/orvaneserver_unit.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TTestClient;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

std::string ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// A form started in a scratch folder holding the repository's demo data.
class DemoImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxCloser().texts.clear();
    ASSERT_TRUE(QDir().mkpath(fDir.filePath("Data")));
    for (const char* name : {"globaldb.xml", "Articles.db", "Clients.db"})
      ASSERT_TRUE(QFile::copy(QString(ORVANE_SOURCE_DIR "/demo/Data/") + name,
                              fDir.filePath(QString("Data/") + name)));
    fCwd = std::make_unique<TWorkingDirectory>(fDir.path());
    form = std::make_unique<TOrvaneServer_Form>();
    ASSERT_TRUE(form->LTCPComponent1.Listening());
  }
  void TearDown() override {
    BoxCloser().OnBox = nullptr;
    form.reset();
    fCwd.reset();
  }

  QTemporaryDir fDir;
  std::unique_ptr<TWorkingDirectory> fCwd;
  std::unique_ptr<TOrvaneServer_Form> form;
};

TEST_F(DemoImportTest, DemoDataImportsCleanly) {
  ASSERT_NE(ArticlesDB, nullptr);  // opened at start-up
  const std::string before = ReadAll(fDir.filePath("Data/globaldb.xml"));

  form->Button1->click();
  EXPECT_EQ(form->Label1->text(), "6/6");
  form->Button2->click();
  EXPECT_EQ(form->Label1->text(), "3/3");
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(ArticlesDB->DataCountWithDeleted(), 6);
  ASSERT_NE(ClientsDB, nullptr);
  EXPECT_EQ(ClientsDB->DataCountWithDeleted(), 3);

  // Clients in Code order: 9 and 12 as numbers, then C7.
  EXPECT_EQ(form->MainDB.Get(form->MainDB.StartNode(), "clients.client.code"), ";9;12;C7");

  // The written file holds the imported values and loads again; the 8-bit
  // accents of the tables come back as the same 8-bit text.
  const std::string written = ReadAll(fDir.filePath("Data/globaldb.xml"));
  EXPECT_NE(written, before);
  EXPECT_TRUE(written.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
  TOrvaneStore reread;
  reread.LoadFromFile(fDir.filePath("Data/globaldb.xml").toStdString());
  EXPECT_EQ(reread.Get(reread.StartNode(), "articles.article-cip=3400930000059.designation"),
            ";Th\xE9 tisane digestive\r\nsachets");
  EXPECT_EQ(reread.Get(reread.StartNode(), "clients.client-code=12.adresse-tag=livraison.adresse2"),
            ";B\xE2timent B");
  EXPECT_EQ(reread.Get(reread.StartNode(), "articles.article-cip=123.designation"), ";ASPIRINE");

  // A second round changes nothing.
  form->Button1->click();
  form->Button2->click();
  EXPECT_EQ(ReadAll(fDir.filePath("Data/globaldb.xml")), written);

  // Over the network, the imported values are there.
  TTestClient client(CONST_LISTEN_PORT);
  client.Send("1;GET;articles.article-cip=3400930000042.designation");
  EXPECT_TRUE(client.WaitForTail("1;Pansements st\xE9riles taille=M"));
}

TEST_F(DemoImportTest, RequestsDuringAnImportWaitForItsEnd) {
  // Article 3400930000028 gets a designation of two children: its PUT reports
  // and the import shows a box in the middle of its rows.
  form->MainDB.Put(form->MainDB.StartNode(), "articles.article-cip=3400930000028.designation=x");
  pugi::xml_node designation = form->MainDB.StartNode()
                                   .child("articles")
                                   .find_child_by_attribute("article", "cip", "3400930000028")
                                   .child("designation");
  designation.append_child("extra");
  form->MainDB.DropIndexes();  // changed behind the store's back

  TTestClient client(CONST_LISTEN_PORT);
  ASSERT_TRUE(client.Connected());
  SpinEventLoop();
  bool heldWhileOpen = false;
  BoxCloser().OnBox = [&](QMessageBox*) {
    client.Send("7;GET;articles.article-cip=3400930000066.cip");
    if (!WaitUntil([&] { return form->LTCPComponent1.PendingEvents() > 0; })) return;
    SpinEventLoop();
    heldWhileOpen = client.received.empty();
  };
  form->Button1->click();
  ASSERT_EQ(BoxCloser().texts,
            (std::vector<std::string>{"OrvaneServer_Unit:TOrvaneServer_Form.PUT: multichamp texte"}));
  EXPECT_TRUE(heldWhileOpen);
  EXPECT_EQ(form->Label1->text(), "6/6");
  // The article asked for comes after the reported one in Designation order:
  // the request saw the finished import.
  ASSERT_TRUE(client.WaitForTail("7;3400930000066"));
  EXPECT_EQ(client.received, "7;3400930000066");
}

}  // namespace
}  // namespace orvane
