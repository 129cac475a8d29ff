// The main window: layout, start-up, the request protocol over real sockets
// (fields, identifier echo, unknown words, log lines), one handler at a time
// with modal boxes, and failures inside a handler.
#include "app/orvaneserver_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

#include "common/lcodepage_unit.h"
#include "common/ltrace_unit.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TTestClient;
using testing::TWorkingDirectory;
using testing::WaitUntil;
using testing::WriteFile;

std::vector<std::string> LogLines(TOrvaneServer_Form& form) {
  form.FlushLog();
  std::vector<std::string> lines;
  for (size_t i = 0; i < form.Memo1->LineCount(); ++i) lines.push_back(AnsiToUtf8(form.Memo1->Line(i)));
  return lines;
}

size_t CountRequestLines(TOrvaneServer_Form& form) {
  size_t n = 0;
  for (const std::string& l : LogLines(form)) n += l.starts_with("Recu Requete : ");
  return n;
}

bool HasLogLine(TOrvaneServer_Form& form, const std::string& line) {
  const std::vector<std::string> lines = LogLines(form);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A window without start-up, listening on a free loopback port, with test rows
// added to its dispatch table:
//   ECHO  replies with the path;
//   SHOW  shows a modal box ("attendre"), then replies "shown";
//   THROW raises an error.
class ServerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxCloser().texts.clear();
    form = std::make_unique<TOrvaneServer_Form>(nullptr, /*RunFormCreate=*/false);
    const auto same = [](const std::string& r) { return std::string_view(r); };
    form->AddDispatchRow("ECHO", {[](pugi::xml_node, std::string_view p) { return std::string(p); }, same});
    form->AddDispatchRow("SHOW", {[](pugi::xml_node, std::string_view) {
                                    M.Show("attendre");
                                    return std::string("shown");
                                  },
                                  same});
    form->AddDispatchRow("THROW", {[](pugi::xml_node, std::string_view) -> std::string {
                                     throw std::runtime_error("request failed");
                                   },
                                   same});
    ASSERT_TRUE(form->LTCPComponent1.Listen(0, "127.0.0.1"));
    port = form->LTCPComponent1.ListeningPort();
  }
  void TearDown() override { BoxCloser().OnBox = nullptr; }

  // Sends Msg, waits until the server has logged it, then sends a marker
  // request and returns what came back before the marker's reply: the reply
  // to Msg, or nothing when it got none.
  std::optional<std::string> Exchange(TTestClient& client, const std::string& Msg) {
    client.received.clear();
    const size_t logged = CountRequestLines(*form);
    client.Send(Msg);
    if (!WaitUntil([&] { return CountRequestLines(*form) > logged; })) return "timeout";
    client.Send("M;ECHO;marker");
    if (!client.WaitForTail("M;marker")) return "timeout";
    std::string before = client.received.substr(0, client.received.size() - 8);
    if (before.empty()) return std::nullopt;
    return before;
  }

  std::unique_ptr<TOrvaneServer_Form> form;
  uint16_t port = 0;
};

TEST_F(ServerFormTest, RequestsAndReplies) {
  struct Case {
    std::string message;
    std::optional<std::string> reply;
  } cases[] = {
      {"7;ECHO;articles.article-cip=123.designation", "7;articles.article-cip=123.designation"},
      {";ECHO;x", ";x"},                   // empty identifier
      {"a\\;b;ECHO;p", "a\\;b;p"},         // escaped ";" stays in the identifier
      {"1;ECHO;p\\;q;r", "1;p\\;q"},       // and in the path
      {"1;ECHO", "1;"},                    // no path
      {"1;ECHO;a.b2;ECHO;c.d", "1;a.b2"},  // fields after the third are ignored
      {"1;ECHO;a\r\n", "1;a\r\n"},         // nothing stripped
      {"1;echo;x", std::nullopt},          // words are case-sensitive
      {"1; ECHO;x", std::nullopt},
      {"1;;x", std::nullopt},  // the empty word has no row
      {"1", std::nullopt},
      {"ECHO;x", std::nullopt},
      // The real rows on a window without document: nothing to touch.
      {"5;GET;articles.article", "5;"},
      {"6;PUT;articles.article=1", "6;"},
      {"8;DELETE;articles", "8;"},
  };
  TTestClient client(port);
  ASSERT_TRUE(client.Connected());
  for (const Case& c : cases) EXPECT_EQ(Exchange(client, c.message), c.reply) << c.message;
}

TEST_F(ServerFormTest, ReplyTextsOfTheDocumentRows) {
  struct Case {
    const char* word;
    std::string result;
    std::string reply;
  } cases[] = {
      {"GET", ";ASPIRINE;;DOLIPRANE;", "ASPIRINE;;DOLIPRANE"},
      {"GET", ";;", ""},
      {"PUT", "ok", "ok"},
      {"PUT", "", ""},
      {"DELETE", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(form->DispatchTable().at(c.word).ReplyText(c.result), c.reply) << c.word << " " << c.result;
}

TEST_F(ServerFormTest, LogOfOneConnection) {
  {
    TTestClient client(port);
    ASSERT_TRUE(WaitUntil([&] { return HasLogLine(*form, "Connexion de 127.0.0.1"); }));
    client.Send("1;ECHO;x");
    ASSERT_TRUE(client.WaitForTail("1;x"));
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return HasLogLine(*form, "Deconnexion de 127.0.0.1"); }));
  }
  EXPECT_EQ(LogLines(*form), (std::vector<std::string>{"Connexion de 127.0.0.1", "Recu Requete : 1;ECHO;x",
                                                       "Recu Requete : ", "Deconnexion de 127.0.0.1"}));
}

TEST_F(ServerFormTest, LogLinesReachMemoWithoutExplicitFlush) {
  TTestClient client(port);
  ASSERT_TRUE(WaitUntil([&] { return form->Memo1->toPlainText() == "Connexion de 127.0.0.1"; }));
}

TEST_F(ServerFormTest, LongMessagesAreLoggedByTheirStartAndLength) {
  const std::string cut(CONST_LOG_MAX_MESSAGE_BYTES, 'a');
  const auto repeat = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"1;GET;x", "1;GET;x"},
      {cut, cut},
      {cut + "b", cut + "... (" + std::to_string(cut.size() + 1) + " octets)"},
      // The cut counts the message's bytes, before they are escaped.
      {std::string(262144, '\0'), repeat("\\x00", CONST_LOG_MAX_MESSAGE_BYTES) + "... (262144 octets)"},
      {std::string(CONST_LOG_MAX_MESSAGE_BYTES, '\n'), repeat("\\n", CONST_LOG_MAX_MESSAGE_BYTES)},
      {std::string(CONST_LOG_MAX_MESSAGE_BYTES + 1, '\n'),
       repeat("\\n", CONST_LOG_MAX_MESSAGE_BYTES) + "... (" +
           std::to_string(CONST_LOG_MAX_MESSAGE_BYTES + 1) + " octets)"},
      // A backslash whose next byte is cut off is shown as it is.
      {cut.substr(1) + "\\r", cut.substr(1) + "\\... (" + std::to_string(cut.size() + 1) + " octets)"},
  };
  for (const Case& c : cases) {
    std::string logged = "before ";
    TOrvaneServer_Form::AppendLogExcerpt(logged, c.message);
    EXPECT_EQ(logged, "before " + c.logged) << c.message.size() << " bytes";
  }

  // Over the network: a long message (that one read still takes whole) is
  // answered whole and logged cut.
  TTestClient client(port);
  const std::string path(4096 - 7, 'p');
  EXPECT_EQ(Exchange(client, "1;ECHO;" + path), "1;" + path);
  EXPECT_TRUE(HasLogLine(*form, "Recu Requete : 1;ECHO;" + path.substr(0, CONST_LOG_MAX_MESSAGE_BYTES - 7) +
                                    "... (4096 octets)"));
}

TEST_F(ServerFormTest, LogKeepsTheLatestLines) {
  TTestClient client(port);
  ASSERT_TRUE(WaitUntil([&] { return HasLogLine(*form, "Connexion de 127.0.0.1"); }));
  // One line per event: the disconnect handler is called here as the endpoint
  // would call it, for a connection without address, to pass the bound fast;
  // the lines reach Memo1 in many flushes, as the log's timer gives them.
  TLSocket gone;
  for (int i = 0; i < CONST_LOG_MAX_LINES + 20; ++i) {
    form->LTCPComponent1Disconnect(&gone);
    if (i % 1000 == 0) form->FlushLog();
  }
  client.Send("last;ECHO;y");
  ASSERT_TRUE(client.WaitForTail("last;y"));
  const std::vector<std::string> lines = LogLines(*form);
  EXPECT_EQ(static_cast<int>(lines.size()), CONST_LOG_MAX_LINES);
  EXPECT_EQ(lines.back(), "Recu Requete : last;ECHO;y");
  EXPECT_EQ(lines.front(), "Deconnexion de ");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connexion de 127.0.0.1"), 0);  // the oldest went first
}

// Reads a shown text back into the bytes it stands for.
std::string Unescape(const std::string& shown) {
  std::string bytes;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      bytes += shown[i];
      continue;
    }
    switch (shown[i + 1]) {
      case '\\':
        bytes += '\\';
        ++i;
        break;
      case 'r':
        bytes += '\r';
        ++i;
        break;
      case 'n':
        bytes += '\n';
        ++i;
        break;
      case 't':
        bytes += '\t';
        ++i;
        break;
      case 'x':
        bytes += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
        i += 3;
        break;
      default: bytes += '\\';  // a backslash that starts no escape
    }
  }
  return bytes;
}

TEST(LogEscapingTest, ControlCharactersAndBackslashes) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"1;GET;articles.article-cip=123.designation", "1;GET;articles.article-cip=123.designation"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {"x\r\nConnexion de 1.2.3.4", "x\\r\\nConnexion de 1.2.3.4"},
      {std::string("\0", 1), "\\x00"},
      {"\x01\x0b\x0c\x1b\x1f\x7f", "\\x01\\x0b\\x0c\\x1b\\x1f\\x7f"},
      // The bytes Windows-1252 leaves unassigned; its other high bytes are text.
      {"\x81\x8d\x8f\x90\x9d", "\\x81\\x8d\\x8f\\x90\\x9d"},
      {"\x80\x85\x9c\xa0\xe9\xff", "\x80\x85\x9c\xa0\xe9\xff"},
      // The path escapes are shown as they are.
      {"a\\.b\\-c\\=d\\;e", "a\\.b\\-c\\=d\\;e"},
      {"a\\", "a\\"},
      {"\\X41", "\\X41"},
      // A backslash that would read as an escape is doubled.
      {"x\\ny", "x\\\\ny"},
      {"\\r\\t\\x41", "\\\\r\\\\t\\\\x41"},
      {"\\\\", "\\\\\\"},
      {"\\\n", "\\\\\\n"},
      {"\\\x01", "\\\\\\x01"},
      // In longer messages too, wherever the byte falls among the others.
      {"Recu 0123456789abcdef\x01", "Recu 0123456789abcdef\\x01"},
      {"0123456789abcdef\\n0123456789", "0123456789abcdef\\\\n0123456789"},
      {"articles.article-cip=12\r\n.designation=Cr\xe8me",
       "articles.article-cip=12\\r\\n.designation=Cr\xe8me"},
  };
  for (const Case& c : cases) {
    std::string shown = "Recu Requete : ";
    TOrvaneServer_Form::AppendLogEscaped(shown, c.text);
    EXPECT_EQ(shown, "Recu Requete : " + c.shown) << c.text;
    EXPECT_EQ(Unescape(c.shown), c.text) << c.shown;
  }
}

// Every shown text is free of control characters and reads back to the bytes
// it was made from, so no two messages are shown alike.
TEST(LogEscapingTest, ShownTextsReadBackWhole) {
  const std::string alphabet("\\rntxX0f.;a\r\n\t\x01\x7f\x81\xe9\0", 19);
  const auto expectShownWhole = [](const std::string& text) {
    std::string shown;
    TOrvaneServer_Form::AppendLogEscaped(shown, text);
    for (const char ch : shown) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F || c == 0x81)
        return ::testing::AssertionFailure() << "control byte in " << shown;
    }
    if (Unescape(shown) != text) return ::testing::AssertionFailure() << shown << " does not read back";
    return ::testing::AssertionSuccess();
  };
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    seed = seed * 1103515245 + 12345;
    for (uint32_t len = (seed >> 16) % 10; len > 0; --len) {
      seed = seed * 1103515245 + 12345;
      text += alphabet[(seed >> 16) % alphabet.size()];
    }
    ASSERT_TRUE(expectShownWhole(text));
  }
  // Each of those bytes, and a backslash before each, at every place of a
  // longer message of plain text.
  for (const char special : alphabet) {
    for (size_t at = 0; at < 24; ++at) {
      for (const bool afterBackslash : {false, true}) {
        std::string text(24, 'a');
        text[at] = special;
        if (afterBackslash && at > 0) text[at - 1] = '\\';
        ASSERT_TRUE(expectShownWhole(text));
      }
    }
  }
}

// A message holding line ends is one line of the log: a client cannot write
// a line that looks like the server's own.
TEST_F(ServerFormTest, OneMessageIsOneLogLine) {
  struct Case {
    std::string message;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"1;ECHO;x\nConnexion de 1.2.3.4", "1;x\nConnexion de 1.2.3.4", "1;ECHO;x\\nConnexion de 1.2.3.4"},
      {"2;ECHO;x\r\nDeconnexion de 1.2.3.4\r\n", "2;x\r\nDeconnexion de 1.2.3.4\r\n",
       "2;ECHO;x\\r\\nDeconnexion de 1.2.3.4\\r\\n"},
      {"3;ECHO;x\rRecu Requete : 4;GET;y", "3;x\rRecu Requete : 4", "3;ECHO;x\\rRecu Requete : 4;GET;y"},
      {"5;ECHO;\x0b\x0c\x1c\x1d\x1e\x85", "5;\x0b\x0c\x1c\x1d\x1e\x85",
       "5;ECHO;\\x0b\\x0c\\x1c\\x1d\\x1e\x85"},
      // Bytes past ASCII are shown as their Windows-1252 characters.
      {"6;ECHO;\x80\x8a\x9f\xe9\xff", "6;\x80\x8a\x9f\xe9\xff", "6;ECHO;\x80\x8a\x9f\xe9\xff"},
  };
  TTestClient client(port);
  ASSERT_TRUE(WaitUntil([&] { return HasLogLine(*form, "Connexion de 127.0.0.1"); }));
  for (const Case& c : cases) {
    const size_t before = LogLines(*form).size();
    EXPECT_EQ(Exchange(client, c.message), c.reply) << c.logged;
    const std::vector<std::string> lines = LogLines(*form);
    // The message's line, then the marker's: two lines, whatever the message held.
    ASSERT_EQ(lines.size(), before + 2) << c.logged;
    EXPECT_EQ(lines[before], "Recu Requete : " + AnsiToUtf8(c.logged)) << c.logged;
  }
  EXPECT_FALSE(HasLogLine(*form, "Connexion de 1.2.3.4"));
}

TEST_F(ServerFormTest, RequestDuringAModalBoxWaitsUntilItCloses) {
  TTestClient client(port);
  bool heldWhileOpen = false;
  BoxCloser().OnBox = [&](QMessageBox*) {
    // Inside the box's own event loop: the second request arrives and is
    // captured, but neither handled nor answered while the box is open.
    client.Send("2;ECHO;y");
    if (!WaitUntil([&] { return form->LTCPComponent1.PendingEvents() > 0; })) return;
    SpinEventLoop();
    heldWhileOpen = !HasLogLine(*form, "Recu Requete : 2;ECHO;y") && client.received.empty();
  };
  client.Send("1;SHOW;x");
  ASSERT_TRUE(client.WaitForTail("2;y"));
  EXPECT_TRUE(heldWhileOpen);
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"attendre"}));
  EXPECT_EQ(client.received, "1;shown2;y");
}

TEST_F(ServerFormTest, ErrorInAHandlerIsShownAndTheConnectionServesOn) {
  TTestClient client(port);
  EXPECT_EQ(Exchange(client, "1;THROW;x"), std::nullopt);
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"request failed"}));
  EXPECT_EQ(Exchange(client, "2;ECHO;y"), "2;y");
  EXPECT_TRUE(client.Connected());
}

TEST_F(ServerFormTest, Layout) {
  EXPECT_EQ(form->windowTitle(), "Orvane Server");
  EXPECT_EQ(form->pos(), QPoint(60, 181));
  EXPECT_EQ(form->size(), QSize(519, 330));
  struct Case {
    QWidget* widget;
    QRect geometry;
    QString caption;
  } cases[] = {
      {form->Memo1, {8, 8, 312, 308}, ""},
      {form->Button1, {376, 88, 136, 25}, "Charger Articles"},
      {form->Button2, {379, 135, 131, 25}, "Charger Clients"},
      {form->Button3, {432, 208, 75, 25}, "Button3"},
      {form->Label1, {408, 288, 48, 18}, "Label1"},
  };
  for (const Case& c : cases) {
    const std::string name = c.widget->objectName().toStdString();
    EXPECT_EQ(c.widget->geometry(), c.geometry) << name;
    QString caption;
    if (auto* b = qobject_cast<QPushButton*>(c.widget)) caption = b->text();
    if (auto* l = qobject_cast<QLabel*>(c.widget)) caption = l->text();
    if (auto* m = qobject_cast<TLogView*>(c.widget)) caption = m->toPlainText();
    EXPECT_EQ(caption, c.caption) << name;
  }
  EXPECT_TRUE(form->Memo1->isReadOnly());
  // The controls that Tab reaches, in the order it reaches them.
  std::vector<QWidget*> tabOrder;
  for (QWidget* w = form->nextInFocusChain(); w != form.get(); w = w->nextInFocusChain())
    if (w->parentWidget() == form.get() && (w->focusPolicy() & Qt::TabFocus)) tabOrder.push_back(w);
  EXPECT_EQ(tabOrder, (std::vector<QWidget*>{form->Memo1, form->Button1, form->Button2, form->Button3}));
}

TEST_F(ServerFormTest, ButtonsWithoutDocumentTouchNoDocument) {
  QTemporaryDir dir;
  TWorkingDirectory cwd(dir.path());
  form->Button3->click();
  SpinEventLoop();
  EXPECT_TRUE(BoxCloser().texts.empty());
  // An import without a table file and without a document: the table's
  // reports, then the write is refused and no file appears.
  form->Button1->click();
  SpinEventLoop();
  ASSERT_EQ(BoxCloser().texts.size(), 3u);
  EXPECT_EQ(BoxCloser().texts[0], "LDatabase_Unit:TMyDatabase.Create : bad filename ./Data/Articles.db");
  EXPECT_EQ(BoxCloser().texts[1], "TMyDatabase.GetFieldPos:impossible de trouver le champ Designation");
  EXPECT_NE(BoxCloser().texts[2].find("no document element"), std::string::npos);
  EXPECT_FALSE(QFile::exists(dir.filePath("Data/globaldb.xml")));
  EXPECT_EQ(form->Label1->text(), "Label1");
}

// The document rows end to end, on the document of the worked examples.
TEST_F(ServerFormTest, DocumentRowsOnARealDocument) {
  QTemporaryDir dir;
  const QString file = dir.filePath("globaldb.xml");
  WriteFile(file,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><articles>"
            "<article cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation></article>"
            "<article cip=\"456\"><cip>456</cip><designation>DOLIPRANE</designation></article>"
            "</articles></base>");
  form->MainDB.LoadFromFile(file.toStdString());
  struct Case {
    std::string message;
    std::optional<std::string> reply;
  } cases[] = {
      {"7;GET;articles.article-cip=123.designation", "7;ASPIRINE"},
      {"8;GET;articles.article.designation", "8;ASPIRINE;DOLIPRANE"},
      {"9;PUT;articles.article-cip=123.designation=X", "9;ok"},
      {"10;GET;articles.article.designation", "10;X;DOLIPRANE"},
      {"11;DELETE;articles.article-cip=123.designation", "11;"},
      {"12;GET;articles.article.designation", "12;DOLIPRANE"},
  };
  TTestClient client(port);
  for (const Case& c : cases) EXPECT_EQ(Exchange(client, c.message), c.reply) << c.message;
  form->Button3->click();
  EXPECT_TRUE(WaitUntil([] { return !BoxCloser().texts.empty(); }));
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"2"}));
}

// The child count starts at the document node: 1 for an empty document
// element, and 0 once the document element itself is gone.
TEST_F(ServerFormTest, ChildCountStartsAtTheDocumentNode) {
  QTemporaryDir dir;
  WriteFile(dir.filePath("globaldb.xml"), "<base/>");
  form->MainDB.LoadFromFile(dir.filePath("globaldb.xml").toStdString());
  form->Button3->click();
  ASSERT_TRUE(WaitUntil([] { return BoxCloser().texts.size() == 1; }));
  form->MainDB.MainDB().remove_child(form->MainDB.StartNode());
  EXPECT_FALSE(form->MainDB.DocumentNode().first_child());
  form->Button3->click();
  ASSERT_TRUE(WaitUntil([] { return BoxCloser().texts.size() == 2; }));
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"1", "0"}));
}

// A PUT whose report opens a box: a request that arrives meanwhile waits for
// the PUT to end, and then sees what the PUT created before its report.
// One send of a request cut at the message bound with a DELETE behind it:
// one request and one reply; the DELETE is dropped, the articles stay, and the
// cut is logged with the count of bytes dropped, after the request's line.
TEST_F(ServerFormTest, BytesPastTheMessageBoundInOneBurstAreNoRequest) {
  QTemporaryDir dir;
  WriteFile(dir.filePath("globaldb.xml"), "<base><articles><article cip=\"1\"/></articles></base>");
  form->MainDB.LoadFromFile(dir.filePath("globaldb.xml").toStdString());
  const std::string cutLine = "Requete tronquee de 127.0.0.1 : 17 octets ignores";
  TTestClient client(port);
  std::string put = "2;PUT;notes.note=";
  put.resize(262144, 'A');
  client.Send(put + "9;DELETE;articles");
  ASSERT_TRUE(WaitUntil([&] { return HasLogLine(*form, cutLine); }));
  client.Send("M;ECHO;marker");
  ASSERT_TRUE(client.WaitForTail("M;marker"));
  EXPECT_TRUE(client.received.starts_with("2;")) << client.received.substr(0, 64);
  EXPECT_EQ(client.received.find("9;"), std::string::npos) << client.received.substr(0, 64);
  EXPECT_TRUE(form->MainDB.StartNode().child("articles").child("article"));
  const std::vector<std::string> lines = LogLines(*form);
  const auto cut = std::find(lines.begin(), lines.end(), cutLine);
  ASSERT_NE(cut, lines.begin());
  EXPECT_TRUE(cut[-1].starts_with("Recu Requete : 2;PUT;notes.note=AAAA")) << cut[-1];
  EXPECT_EQ(CountRequestLines(*form), 2u);
}

TEST_F(ServerFormTest, PutReportHoldsTheNextRequest) {
  QTemporaryDir dir;
  WriteFile(dir.filePath("globaldb.xml"), "<base/>");
  form->MainDB.LoadFromFile(dir.filePath("globaldb.xml").toStdString());
  TTestClient client(port);
  TTestClient other(port);
  bool heldWhileOpen = false;
  BoxCloser().OnBox = [&](QMessageBox*) {
    other.Send("2;GET;articles.article-cip=9.poids");
    if (!WaitUntil([&] { return form->LTCPComponent1.PendingEvents() > 0; })) return;
    SpinEventLoop();
    heldWhileOpen = other.received.empty() && client.received.empty();
  };
  // A path ending in a plain name: poids is created, then the going-up report.
  client.Send("1;PUT;articles.article-cip=9.poids");
  ASSERT_TRUE(client.WaitForTail("1;"));
  ASSERT_TRUE(other.WaitForTail("2;"));
  EXPECT_TRUE(heldWhileOpen);
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"Remont\xC3\xA9"
                                                         "e arborescence interdite pour le PUT"}));
  EXPECT_TRUE(form->MainDB.StartNode().child("articles").child("article").child("poids"));
}

// A PUT that goes up from every element it reaches: one box for the whole
// request, with the count, shown before the reply is sent.
TEST_F(ServerFormTest, RepeatedReportOfOneRequestIsShownOnceWithItsCount) {
  QTemporaryDir dir;
  std::string xml = "<base><articles>";
  for (int i = 0; i < 1000; ++i) xml += "<article cip=\"" + std::to_string(i) + "\"/>";
  WriteFile(dir.filePath("globaldb.xml"), xml + "</articles></base>");
  form->MainDB.LoadFromFile(dir.filePath("globaldb.xml").toStdString());
  TTestClient client(port);
  std::vector<std::string> receivedWhileOpen;
  BoxCloser().OnBox = [&](QMessageBox*) {
    SpinEventLoop();
    receivedWhileOpen.push_back(client.received);
  };
  client.Send("1;PUT;articles.article..x=1");
  ASSERT_TRUE(client.WaitForTail("1;"));
  EXPECT_EQ(BoxCloser().texts,
            (std::vector<std::string>{"Remont\xC3\xA9"
                                      "e arborescence interdite pour le PUT (1000 fois)"}));
  EXPECT_EQ(receivedWhileOpen, (std::vector<std::string>{""}));
  EXPECT_EQ(client.received, "1;");
}

// The boxes of one request, made by a test row that reports each
// comma-separated text of its path through M.Error, and raises an error at a
// text "!throw". The boxes come in the order of each text's first report, all
// before the reply; an error that ends the request comes after them.
TEST_F(ServerFormTest, ReportsOfOneRequestAreShownBeforeItsReply) {
  form->AddDispatchRow("REPORT", {[](pugi::xml_node, std::string_view p) {
                                    for (size_t from = 0; from <= p.size();) {
                                      const size_t comma = std::min(p.find(',', from), p.size());
                                      const std::string text(p.substr(from, comma - from));
                                      if (text == "!throw") throw std::runtime_error("request failed");
                                      if (!text.empty()) M.Error(text);
                                      from = comma + 1;
                                    }
                                    return std::string("done");
                                  },
                                  [](const std::string& r) { return std::string_view(r); }});
  struct Case {
    std::string path;
    std::vector<std::string> boxes;
    std::optional<std::string> reply;
  } cases[] = {
      {"a", {"a"}, "done"},  // once: unchanged
      {"a,b,a,c,a", {"a (3 fois)", "b", "c"}, "done"},
      {"b,a,a", {"b", "a (2 fois)"}, "done"},
      {"a b,a,a b", {"a b (2 fois)", "a"}, "done"},
      {"", {}, "done"},
      {"x,y,x,!throw,z", {"x (2 fois)", "y", "request failed"}, std::nullopt},
  };
  TTestClient client(port);
  bool repliedWhileOpen = false;
  BoxCloser().OnBox = [&](QMessageBox*) {
    SpinEventLoop();
    repliedWhileOpen = repliedWhileOpen || !client.received.empty();
  };
  for (const Case& c : cases) {
    BoxCloser().texts.clear();
    repliedWhileOpen = false;
    const std::optional<std::string> reply = Exchange(client, "1;REPORT;" + c.path);
    EXPECT_EQ(BoxCloser().texts, c.boxes) << c.path;
    EXPECT_EQ(reply, c.reply ? std::optional<std::string>("1;" + *c.reply) : std::nullopt) << c.path;
    EXPECT_FALSE(repliedWhileOpen) << c.path;
  }
}

// An import is not a request: each of its reports keeps a box of its own. Two
// rows of one article whose designation holds two children: one multichamp
// report per row.
TEST_F(ServerFormTest, ImportShowsEveryReport) {
  QTemporaryDir dir;
  TWorkingDirectory cwd(dir.path());
  WriteFile(dir.filePath("Data/globaldb.xml"),
            "<base><articles><article cip=\"1\"><designation>a<b/></designation></article>"
            "</articles></base>");
  WriteFile(dir.filePath("Data/Articles.db"),
            "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n"
            "1;X;1;2;2;0.1;1\r\n"
            "1;Y;1;2;2;0.1;1\r\n");
  form->MainDB.LoadFromFile(dir.filePath("Data/globaldb.xml").toStdString());
  form->Button1->click();
  SpinEventLoop();
  const std::string multichamp(CONST_PUT_MULTIFIELD_ERROR);
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{multichamp, multichamp}));
  EXPECT_EQ(form->Label1->text(), "2/2");
}

// Start-up, in a folder of its own; a good document makes it listen on 11111
// unless the articles table exists and cannot be loaded.
TEST(ServerStartUpTest, DocumentAndTableFileCases) {
  const std::string good = "<?xml version=\"1.0\"?>\n<base><articles/></base>\n";
  struct Case {
    const char* name;
    std::optional<std::string> document;  // none: no file
    std::optional<std::string> articles;  // none: no file
    bool listens;
    std::vector<std::string> boxes;  // a part of each box's text
  } cases[] = {
      {"missing", std::nullopt, "Code\n1\n", false, {"globaldb.xml"}},
      {"malformed", "<base><articles></base>", "Code\n1\n", false, {"globaldb.xml"}},
      {"empty", "", "Code\n1\n", false, {"globaldb.xml"}},
      {"good", good, "Code\n1\n", true, {}},
      {"no table",
       good,
       std::nullopt,
       true,
       {"LDatabase_Unit:TMyDatabase.Create : bad filename ./Data/Articles.db"}},
      // 31/04 is no day: the index of that column cannot be sorted.
      {"bad table", good, "Code\n01/01/2014\n31/04/2014\n", false, {"31"}},
  };
  for (const Case& c : cases) {
    BoxCloser().texts.clear();
    QTemporaryDir dir;
    if (c.document) WriteFile(dir.filePath("Data/globaldb.xml"), *c.document);
    if (c.articles) WriteFile(dir.filePath("Data/Articles.db"), *c.articles);
    TWorkingDirectory cwd(dir.path());
    TOrvaneServer_Form form;
    EXPECT_EQ(form.LTCPComponent1.Listening(), c.listens) << c.name;
    ASSERT_EQ(BoxCloser().texts.size(), c.boxes.size()) << c.name;
    for (size_t i = 0; i < c.boxes.size(); ++i)
      EXPECT_NE(BoxCloser().texts[i].find(c.boxes[i]), std::string::npos) << c.name;
    if (c.listens) {
      EXPECT_EQ(form.LTCPComponent1.ListeningPort(), CONST_LISTEN_PORT) << c.name;
    }
    // The document is there whenever it could be read.
    EXPECT_EQ(form.MainDB.StartNode() != pugi::xml_node(), c.document == good) << c.name;
    EXPECT_TRUE(LogLines(form).empty()) << c.name;
  }
}

// A port that another program holds: the start-up reports why it cannot
// listen, in a box and in the log, and the window runs on with its document.
TEST(ServerStartUpTest, ATakenPortIsReported) {
  for (const char* held : {"0.0.0.0", "127.0.0.1"}) {
    BoxCloser().texts.clear();
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(QString::fromLatin1(held)), CONST_LISTEN_PORT)) << held;
    QTemporaryDir dir;
    WriteFile(dir.filePath("Data/globaldb.xml"), "<?xml version=\"1.0\"?>\n<base><articles/></base>\n");
    WriteFile(dir.filePath("Data/Articles.db"), "Code\n1\n");
    TWorkingDirectory cwd(dir.path());
    TOrvaneServer_Form form;
    const std::string report = std::string(CONST_LISTEN_FAILED) + "The bound address is already in use";
    EXPECT_EQ(BoxCloser().texts, std::vector<std::string>{report}) << held;
    EXPECT_EQ(LogLines(form), std::vector<std::string>{report}) << held;
    EXPECT_FALSE(form.LTCPComponent1.Listening()) << held;
    EXPECT_TRUE(form.MainDB.DocumentRead()) << held;
  }
}

// One data folder, one server: a second window on the folder of a running one
// reports that it is in use and neither reads nor listens, and its program
// ends with CONST_EXIT_START_REFUSED; once the first has gone, the folder can
// be served again.
TEST(ServerStartUpTest, ADataFolderInUseIsLeftAlone) {
  const std::string inUse(CONST_DATA_FOLDER_IN_USE);
  QTemporaryDir dir;
  WriteFile(dir.filePath("Data/globaldb.xml"), "<?xml version=\"1.0\"?>\n<base><articles/></base>\n");
  WriteFile(dir.filePath("Data/Articles.db"), "Code\n1\n");
  TWorkingDirectory cwd(dir.path());

  BoxCloser().texts.clear();
  auto first = std::make_unique<TOrvaneServer_Form>();
  ASSERT_TRUE(BoxCloser().texts.empty());
  ASSERT_TRUE(first->LTCPComponent1.Listening());
  EXPECT_FALSE(first->StartRefused());
  const TMyDatabase* firstTable = ArticlesDB.get();

  {
    TOrvaneServer_Form second;
    EXPECT_TRUE(second.StartRefused());
    EXPECT_EQ(BoxCloser().texts, std::vector<std::string>{inUse});
    EXPECT_EQ(LogLines(second), std::vector<std::string>{inUse});
    EXPECT_FALSE(second.MainDB.DocumentRead());
    EXPECT_EQ(ArticlesDB.get(), firstTable);  // the table was not opened again
    EXPECT_FALSE(second.LTCPComponent1.Listening());
  }
  // The program entry's part: the status, once the report is closed.
  BoxCloser().texts.clear();
  EXPECT_EQ(RunServerWindow(), CONST_EXIT_START_REFUSED);
  EXPECT_EQ(BoxCloser().texts, std::vector<std::string>{inUse});
  EXPECT_TRUE(first->LTCPComponent1.Listening());

  // The refused ones took nothing with them; the first one's end frees the folder.
  first.reset();
  BoxCloser().texts.clear();
  TOrvaneServer_Form third;
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_FALSE(third.StartRefused());
  EXPECT_TRUE(third.LTCPComponent1.Listening());
}

// Without a data folder (none, or a file in its place) there is nothing to
// lock: the start-up goes on and the read reports the missing document.
TEST(ServerStartUpTest, NoDataFolderIsReportedByTheRead) {
  for (const bool fileInItsPlace : {false, true}) {
    BoxCloser().texts.clear();
    QTemporaryDir dir;
    if (fileInItsPlace) WriteFile(dir.filePath("Data"), "not a folder");
    TWorkingDirectory cwd(dir.path());
    TOrvaneServer_Form form;
    EXPECT_FALSE(form.StartRefused()) << fileInItsPlace;
    ASSERT_EQ(BoxCloser().texts.size(), 1u) << fileInItsPlace;
    EXPECT_NE(BoxCloser().texts[0].find("globaldb.xml"), std::string::npos) << BoxCloser().texts[0];
    EXPECT_FALSE(form.LTCPComponent1.Listening()) << fileInItsPlace;
  }
}

}  // namespace
}  // namespace orvane
