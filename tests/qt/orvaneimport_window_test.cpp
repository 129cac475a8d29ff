// The two imports as the operator runs them: the buttons of the window, the
// progress text, the written file, and requests that arrive meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>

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

std::vector<std::string> Entries(const QString& folder) {
  std::vector<std::string> names;
  for (const QString& n : QDir(folder).entryList(QDir::Files, QDir::Name)) names.push_back(n.toStdString());
  return names;
}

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

// The progress text of a long table is seen whole: the label grows to fit
// it, from where it stands.
TEST_F(DemoImportTest, TheProgressTextOfALongTableFitsItsLabel) {
  std::string table = "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";
  for (int i = 0; i < 12345; ++i)
    table +=
        std::to_string(3400930100000 + i) + ";Article " + std::to_string(i) + ";1;2;2;0.1;3400930000000\r\n";
  WriteFile(fDir.filePath("Data/Articles.db"), table);
  const QRect before = form->Label1->geometry();
  form->Button1->click();
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(form->Label1->text(), "12345/12345");
  EXPECT_GE(form->Label1->width(), form->Label1->sizeHint().width());
  EXPECT_EQ(form->Label1->pos(), before.topLeft());
  EXPECT_EQ(form->Label1->height(), before.height());
}

// A box shown during an import stands over the label of its row: a row
// reported and skipped, a row whose value ends the import.
TEST_F(DemoImportTest, ABoxOfTheImportShowsItsRowInTheLabel) {
  const std::string header = "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";
  struct Case {
    const char* name;
    std::string rows;  // six rows, in Designation order: A, B, ...
    std::string box;
    std::string label;  // while the box is shown
    std::string after;  // once the click is done
  };
  const Case cases[] = {
      {"the third row's Code ends with a backslash",
       "1;A;;;;;\r\n2;B;;;;;\r\nC:\\;C;;;;;\r\n4;D;;;;;\r\n5;E;;;;;\r\n6;F;;;;;\r\n",
       "son Code finit par \\ : C:\\ 3", "3/6", "6/6"},
      {"the fifth row holds a character XML cannot hold",
       "1;A;;;;;\r\n2;B;;;;;\r\n3;C;;;;;\r\n4;D;;;;;\r\n5;E\x01;;;;;\r\n6;F;;;;;\r\n",
       "cannot be held in XML", "5/6", "5/6"},
  };
  for (const Case& c : cases) {
    WriteFile(fDir.filePath("Data/Articles.db"), header + c.rows);
    BoxCloser().texts.clear();
    std::vector<std::string> labels;
    BoxCloser().OnBox = [&](QMessageBox*) { labels.push_back(form->Label1->text().toStdString()); };
    form->Button1->click();
    BoxCloser().OnBox = nullptr;
    ASSERT_EQ(BoxCloser().texts.size(), 1u) << c.name;
    EXPECT_NE(BoxCloser().texts[0].find(c.box), std::string::npos) << c.name << ": " << BoxCloser().texts[0];
    EXPECT_EQ(labels, std::vector<std::string>{c.label}) << c.name;
    EXPECT_EQ(form->Label1->text().toStdString(), c.after) << c.name;
  }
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

// A small tmpfs mounted at a folder for the life of the object, when this
// process may mount (the test is skipped otherwise).
class TSmallFileSystem {
 public:
  TSmallFileSystem(const QString& At, const char* Size) : fAt(At.toStdString()) {
    QDir().mkpath(At);
    fMounted = mount("tmpfs", fAt.c_str(), "tmpfs", 0, Size) == 0;
  }
  ~TSmallFileSystem() {
    if (fMounted) umount2(fAt.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return fMounted; }
  bool MakeReadOnly() { return mount(nullptr, fAt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string fAt;
  bool fMounted = false;
};

// A write of the document that fails shows the error, leaves the file on disk
// whole and no temporary file beside it, and keeps the imported values in
// memory; once the fault is gone, the next click writes them.
TEST_F(DemoImportTest, AFailedWriteIsShownAndLeavesTheFileWhole) {
  struct Case {
    const char* name;
    // Makes the next write fail, then returns the folder holding Data/ and
    // the function that ends the fault; false when the fault cannot be made.
    std::function<bool(QString& Folder, std::function<void()>& Mend)> fault;
    std::string error;  // a part of the box's text
  };
  std::unique_ptr<TSmallFileSystem> fs;
  // A copy of Data/ (document and articles table) under Folder.
  const auto copyData = [&](const QString& Folder) {
    QDir().mkpath(Folder + "/Data");
    for (const char* name : {"globaldb.xml", "Articles.db"})
      if (!QFile::copy(fDir.filePath(QString("Data/") + name), Folder + "/Data/" + name)) return false;
    return true;
  };
  const Case cases[] = {
      {"file size limit",
       [&](QString& Folder, std::function<void()>& Mend) {
         // Writes past the limit fail with EFBIG once SIGXFSZ is ignored;
         // the document written by the import is larger.
         Folder = fDir.filePath("size");
         if (!copyData(Folder)) return false;
         rlimit old{};
         getrlimit(RLIMIT_FSIZE, &old);
         rlimit small = old;
         small.rlim_cur = 1024;
         signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &small);
         Mend = [old] {
           setrlimit(RLIMIT_FSIZE, &old);
           signal(SIGXFSZ, SIG_DFL);
         };
         return true;
       },
       std::string("write failed: ") + std::strerror(EFBIG) + "; the file is left as it was"},
      {"full file system",
       [&](QString& Folder, std::function<void()>& Mend) {
         // Two pages: the document and the table fill them.
         Folder = fDir.filePath("full");
         fs = std::make_unique<TSmallFileSystem>(Folder, "size=8k");
         Mend = [&] { fs.reset(); };
         return fs->Mounted() && copyData(Folder);
       },
       std::string("write failed: ") + std::strerror(ENOSPC) + "; the file is left as it was"},
      {"read-only file system",
       [&](QString& Folder, std::function<void()>& Mend) {
         Folder = fDir.filePath("readonly");
         fs = std::make_unique<TSmallFileSystem>(Folder, "size=1m");
         Mend = [&] { fs.reset(); };
         return fs->Mounted() && copyData(Folder) && fs->MakeReadOnly();
       },
       std::string("cannot create a temporary file: ") + std::strerror(EROFS)},
  };

  for (const Case& c : cases) {
    BoxCloser().texts.clear();
    QString folder;
    std::function<void()> mend = [] {};
    if (!c.fault(folder, mend)) {
      mend();
      std::printf("%s: cannot be made here (no permission to mount), skipped\n", c.name);
      continue;
    }
    const QString doc = folder + "/Data/globaldb.xml";
    const std::string before = ReadAll(doc);
    const std::vector<std::string> entries = Entries(folder + "/Data");
    {
      TWorkingDirectory cwd(folder);
      form->Button1->click();
    }
    const std::vector<std::string> boxes = BoxCloser().texts;
    const std::string after = ReadAll(doc);
    const std::vector<std::string> entriesAfter = Entries(folder + "/Data");
    mend();

    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_NE(boxes[0].find(c.error), std::string::npos) << c.name << ": " << boxes[0];
    EXPECT_EQ(after, before) << c.name;
    EXPECT_EQ(entriesAfter, entries) << c.name;  // no temporary file left
    EXPECT_EQ(form->Label1->text(), "6/6") << c.name;
    // The imported values stay in memory.
    EXPECT_EQ(form->MainDB.Get(form->MainDB.StartNode(), "articles.article-cip=3400930000042.designation"),
              ";Pansements st\xE9riles taille=M")
        << c.name;

    // The fault mended, the next click writes the document (an unmounted
    // file system took its folder's files with it).
    if (!QFile::exists(doc)) continue;
    BoxCloser().texts.clear();
    {
      TWorkingDirectory cwd(folder);
      form->Button1->click();
    }
    EXPECT_TRUE(BoxCloser().texts.empty()) << c.name;
    TOrvaneStore reread;
    reread.LoadFromFile(doc.toStdString());
    EXPECT_EQ(reread.Get(reread.StartNode(), "articles.article-cip=3400930000042.designation"),
              ";Pansements st\xE9riles taille=M")
        << c.name;
  }
}

}  // namespace
}  // namespace orvane
