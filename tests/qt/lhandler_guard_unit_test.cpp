// The handler guard and its modal box: an escaped error ends only its
// handler and is shown in a box; Busy() and the idle listeners follow the
// outermost handler; a box calls the wait listeners, then the innermost
// preparation, then waits, counted and known as open meanwhile. In log mode
// a report is a line of the standard error instead, escaped as the log
// escapes, naming its request.
#include "app/lhandler_guard_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QSize>
#include <QTimer>

#include "app/orvaneserver_unit.h"
#include "common/lcodepage_unit.h"
#include "tests/qt/lstderr_capture.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using orvane::testing::BoxCloser;
using orvane::testing::TStderrCapture;

// The lines of Text, each without its line end.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < Text.size();) {
    const size_t end = std::min(Text.find('\n', from), Text.size());
    lines.push_back(Text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Sets log mode for its life, then puts window mode back.
struct TLogMode {
  TLogMode() { SetReportsToLog(true); }
  ~TLogMode() { SetReportsToLog(false); }
};

TEST(HandlerGuardTest, AnEscapedErrorIsShownInABoxAndEndsOnlyItsHandler) {
  struct TRunCase {
    const char* Name;
    std::function<void()> Handler;
    bool Ended;                      // what Run returns
    std::vector<std::string> Boxes;  // the texts shown
  };
  const std::vector<TRunCase> cases = {
      {"returns", [] {}, true, {}},
      {"throws a std::exception",
       [] { throw std::runtime_error("TStore.Put: no such node"); },
       false,
       {"TStore.Put: no such node"}},
      {"throws something else", [] { throw 42; }, false, {"Unknown error"}},
      // An 8-bit text reaches the box read as Windows-1252.
      {"throws an 8-bit text",
       [] { throw std::runtime_error("d\xE9j\xE0 \x80"); },
       false,
       {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC"}},
  };
  for (const TRunCase& c : cases) {
    SCOPED_TRACE(c.Name);
    BoxCloser().texts.clear();
    bool critical = true;
    BoxCloser().OnBox = [&](QMessageBox* box) {
      critical = critical && box->icon() == QMessageBox::Critical;
    };
    EXPECT_EQ(HandlerGuard().Run(c.Handler), c.Ended);
    BoxCloser().OnBox = nullptr;
    EXPECT_EQ(BoxCloser().texts, c.Boxes);
    EXPECT_TRUE(critical) << "an error report is shown as an error";
    EXPECT_FALSE(HandlerGuard().Busy());
  }
}

TEST(HandlerGuardTest, ErrorReportTextReadsUtf8OrElseWindows1252) {
  const struct {
    std::string In, Out;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"UTF-8 \xC3\xA9\xE2\x82\xAC", "UTF-8 \xC3\xA9\xE2\x82\xAC"},
      {"8-bit \xE9\x80", "8-bit \xC3\xA9\xE2\x82\xAC"},
      // One byte that is not UTF-8 makes the whole text 8-bit.
      {"\xC3\xA9 and \xE9", "\xC3\x83\xC2\xA9 and \xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorReportText(c.In).toStdString(), c.Out) << c.In;
}

TEST(HandlerGuardTest, BusyAndTheIdleListenersFollowTheOutermostHandler) {
  int idle = 0;
  int key = 0;
  HandlerGuard().AddIdleListener(&key, [&] { ++idle; });
  std::vector<bool> busy;
  BoxCloser().texts.clear();
  BoxCloser().OnBox = [&](QMessageBox*) { busy.push_back(HandlerGuard().Busy()); };
  HandlerGuard().Run([&] {
    busy.push_back(HandlerGuard().Busy());
    HandlerGuard().Run([&] { throw std::runtime_error("inner"); });  // a nested handler's box
    busy.push_back(HandlerGuard().Busy());
    EXPECT_EQ(idle, 0) << "the outer handler still runs";
  });
  BoxCloser().OnBox = nullptr;
  EXPECT_EQ(busy, (std::vector<bool>{true, true, true})) << "busy in the handler and in its box";
  EXPECT_FALSE(HandlerGuard().Busy());
  EXPECT_EQ(idle, 1);
  HandlerGuard().RemoveIdleListener(&key);
  HandlerGuard().Run([] {});
  EXPECT_EQ(idle, 1) << "removed";
}

TEST(ModalBoxTest, WaitListenersThenTheInnermostPreparationThenTheBox) {
  std::vector<std::string> calls;
  int key = 0;
  HandlerGuard().AddWaitListener(&key, [&] { calls.push_back("wait"); });
  BoxCloser().texts.clear();
  BoxCloser().OnBox = [&](QMessageBox* box) {
    calls.push_back("box " + box->text().toStdString());
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
  };
  ShowModalBox("none");
  {
    const TBeforeModalBox outer([&] { calls.push_back("outer"); });
    ShowModalBox("one");
    {
      const TBeforeModalBox inner([&] { calls.push_back("inner"); });
      ShowModalBox("<b>two</b>");  // shown as it is, never as markup
    }
    ShowModalBox("three");  // the outer preparation is back
  }
  ShowModalBox("four");
  BoxCloser().OnBox = nullptr;
  HandlerGuard().RemoveWaitListener(&key);
  ShowModalBox("five");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"wait", "box none", "wait", "outer", "box one", "wait", "inner",
                                      "box <b>two</b>", "wait", "outer", "box three", "wait", "box four"}));
  EXPECT_EQ(BoxCloser().texts.back(), "five");
}

// A box shows at most CONST_BOX_MAX_CHARS characters and CONST_BOX_MAX_LINES
// lines of its text, then the log's mark of a cut text with the length in
// octets that the caller gives (or the text's UTF-8 length); a run without
// white space is broken each CONST_BOX_MAX_RUN characters.
TEST(ModalBoxTextTest, ALongTextIsShownCutWithItsLength) {
  // N characters in words of four C.
  const auto chars = [](size_t n, QChar c = u'a') {
    QString text;
    for (size_t i = 0; i < n; ++i) text += i % 5 == 4 ? QChar(u' ') : c;
    return text;
  };
  const auto lines = [](size_t n) {
    QString text;
    for (size_t i = 0; i < n; ++i) text += (i ? "\n" : "") + QString::number(i);
    return text;
  };
  const size_t kChars = CONST_BOX_MAX_CHARS;
  const size_t kLines = CONST_BOX_MAX_LINES;
  const qsizetype kRun = CONST_BOX_MAX_RUN;
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  const auto mark = [](size_t octets) { return "... (" + QString::number(octets) + " octets)"; };
  const struct {
    const char* Name;
    QString Text;
    int64_t Octets;
    QString Shown;
  } cases[] = {
      {"short", "d\u00e9j\u00e0", -1, "d\u00e9j\u00e0"},
      {"at the character bound", chars(kChars), -1, chars(kChars)},
      {"one character more", chars(kChars + 1), -1, chars(kChars) + mark(kChars + 1)},
      {"the octets given", chars(kChars + 1), 5000, chars(kChars) + mark(5000)},
      {"counted in UTF-8", chars(kChars + 1, QChar(0xE9)), -1,
       chars(kChars, QChar(0xE9)) + mark(2 * (kChars + 1) - (kChars + 1) / 5)},
      {"at the line bound", lines(kLines), -1, lines(kLines)},
      {"one line more", lines(kLines + 1), -1, lines(kLines) + mark(size_t(lines(kLines + 1).size()))},
      {"lines of U+2028", QString(qsizetype(kLines), QChar::LineSeparator), -1,
       QString(qsizetype(kLines - 1), QChar::LineSeparator) + mark(3 * kLines)},
      {"a pair not split by the cut", chars(kChars - 1) + pair, -1, chars(kChars - 1) + mark(kChars + 3)},
      {"a run broken", QString(2 * kRun + 50, u'a'), -1,
       QString(kRun, u'a') + "\n" + QString(kRun, u'a') + "\n" + QString(50, u'a')},
      {"a run broken after a pair", QString(kRun - 1, u'a') + pair + "b", -1,
       QString(kRun - 1, u'a') + pair + "\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModalBoxText(c.Text, c.Octets), c.Shown) << c.Name;
}

// A refused value of 260 KB, in 26,000 lines, in one run, in short words, or
// in lines and then words: the error box shows its start and its length, and
// fits on a screen with its button.
TEST(ModalBoxTextTest, TheBoxOfAHugeReportFitsAndSaysHowLongItWas) {
  std::string lines = "TStore.Put: refused value \"";
  for (int i = 0; i < 26000; ++i) lines += "line " + std::to_string(100000 + i) + "\n";
  std::string words = "TStore.Put: refused value ";
  for (int i = 0; i < 52000; ++i) words += "AAAA ";
  for (const std::string& report : {lines + "\"", "TStore.Put: refused value " + std::string(260000, 'A'),
                                    words, lines.substr(0, 200) + words}) {
    BoxCloser().texts.clear();
    QSize size;
    BoxCloser().OnBox = [&](QMessageBox* box) { size = box->sizeHint(); };
    EXPECT_FALSE(HandlerGuard().Run([&] { throw std::runtime_error(report); }));
    BoxCloser().OnBox = nullptr;
    ASSERT_EQ(BoxCloser().texts.size(), 1u);
    const std::string& shown = BoxCloser().texts[0];
    const std::string mark = "... (" + std::to_string(report.size()) + " octets)";
    ASSERT_TRUE(shown.ends_with(mark)) << shown.substr(0, 100);
    // Its start, with a line break in each long run.
    std::string start = shown.substr(0, shown.size() - mark.size());
    EXPECT_LE(start.size(), size_t(CONST_BOX_MAX_CHARS + CONST_BOX_MAX_LINES));
    if (report.find('\n') == std::string::npos) std::erase(start, '\n');
    EXPECT_TRUE(report.starts_with(start));
    EXPECT_LT(size.height(), 1000);
    EXPECT_LT(size.width(), 1200);
  }
}

// What a report line shows of a text: the log's escapes, on characters.
TEST(ReportTextTest, EscapedAsTheLogEscapes) {
  const std::string cut(CONST_REPORT_MAX_BYTES - 1, 'a');
  const struct {
    const char* Name;
    std::string In;
    int64_t Octets;
    std::string Out;
  } cases[] = {
      {"plain",
       "Remont\xC3\xA9"
       "e arborescence",
       -1,
       "Remont\xC3\xA9"
       "e arborescence"},
      {"line ends and tab", "a\r\nb\tc", -1, "a\\r\\nb\\tc"},
      {"other controls", std::string("\0\x01\x1F\x7F", 4), -1, "\\x00\\x01\\x1f\\x7f"},
      {"C1 controls", "\xC2\x80\xC2\x81\xC2\x9F\xC2\xA0", -1, "\\x80\\x81\\x9f\xC2\xA0"},
      {"path escapes kept", "a\\.b\\-c\\=d\\;", -1, "a\\.b\\-c\\=d\\;"},
      {"a backslash that would read as an escape", "\\n \\x \\\\ \\\n", -1, "\\\\n \\\\x \\\\\\ \\\\\\n"},
      {"a backslash at the end", "a\\", -1, "a\\"},
      {"not UTF-8", "a\xE9z", -1, "a\xEF\xBF\xBDz"},
      {"at the bound", cut + "b", -1, cut + "b"},
      {"cut, its length given", cut + "bc", 9000, cut + "b... (9000 octets)"},
      {"cut before a character that would cross the bound", cut + "\xC3\xA9", -1,
       cut + "... (" + std::to_string(CONST_REPORT_MAX_BYTES + 1) + " octets)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportText(c.In, c.Octets), c.Out) << c.Name;
}

// For every 8-bit text the log can hold, a report line shows the same as
// the log line, read as UTF-8: each byte alone, and each byte after a
// backslash.
TEST(ReportTextTest, ShowsWhatTheLogShowsOfThe8BitText) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string& text :
         {std::string(1, char(b)), "\\" + std::string(1, char(b)), "x" + std::string(1, char(b)) + "\\"}) {
      std::string logged;
      TOrvaneServer_Form::AppendLogEscaped(logged, text);
      EXPECT_EQ(ReportText(AnsiToUtf8(text)), AnsiToUtf8(logged)) << "byte " << b;
    }
  }
}

// In log mode no box opens: no wait listener, no preparation; one line of
// the standard error a report, counted; an error report in a request names
// it, and once the outermost handler has returned the request is forgotten.
TEST(ReportsToLogTest, EachReportIsOneLineAndNoBoxOpens) {
  int key = 0;
  int waits = 0;
  HandlerGuard().AddWaitListener(&key, [&] { ++waits; });
  BoxCloser().texts.clear();
  const uint64_t shown = ReportsShown();
  const uint64_t logged = ReportsLogged();
  std::string text;
  {
    const TLogMode logMode;
    TStderrCapture capture;
    EXPECT_TRUE(ReportsToLog());
    {
      const TBeforeModalBox prepare([&] { ++waits; });
      ShowModalBox("first\nline");
    }
    HandlerGuard().Run([] {
      SetReportContext("4\n", "127.0.0.1");
      ShowModalBox(
          ErrorReportText("Remont\xE9"
                          "e arborescence interdite pour le PUT"));
      throw std::runtime_error("request failed");
    });
    ShowErrorReport("after the request");
    text = capture.Text();
  }
  HandlerGuard().RemoveWaitListener(&key);
  EXPECT_FALSE(ReportsToLog());
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(ReportsShown(), shown);
  EXPECT_EQ(ReportsLogged(), logged + 4);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::string suffixes[] = {
      " report: first\\nline",
      " report: request 4\\n from 127.0.0.1: Remont\xC3\xA9"
      "e arborescence interdite pour le PUT",
      " report: request 4\\n from 127.0.0.1: request failed",
      " report: after the request",
  };
  for (size_t i = 0; i < 4; ++i) {
    // HH:MM:SS, then the rest.
    ASSERT_GE(lines[i].size(), 8u);
    const std::string clock = lines[i].substr(0, 8);
    EXPECT_TRUE(std::isdigit(clock[0]) && std::isdigit(clock[1]) && clock[2] == ':' &&
                std::isdigit(clock[3]) && std::isdigit(clock[4]) && clock[5] == ':' &&
                std::isdigit(clock[6]) && std::isdigit(clock[7]))
        << lines[i];
    EXPECT_EQ(lines[i].substr(8), suffixes[i]);
  }
}

TEST(ReportsToLogTest, TheLineTellsTheLocalTime) {
  std::tm at{};
  at.tm_year = 2027 - 1900;
  at.tm_mon = 0;
  at.tm_mday = 5;
  at.tm_hour = 12;
  at.tm_min = 3;
  at.tm_sec = 5;
  at.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&at)) + std::chrono::milliseconds(999);
  ClearReportContext();
  EXPECT_EQ(ReportLine("a text", -1, when), "12:03:05 report: a text");
  SetReportContext("7", "10.0.0.2");
  EXPECT_EQ(ReportLine(QString(3000, u'a'), 5000, when),
            "12:03:05 report: request 7 from 10.0.0.2: " + std::string(CONST_REPORT_MAX_BYTES, 'a') +
                "... (5000 octets)");
  ClearReportContext();
}

// In window mode each box counts as shown and is the open box while it
// waits; a box opened in another's loop leaves the older one as the box
// that waits longest.
TEST(OpenBoxTest, ABoxIsOpenWhileItWaits) {
  EXPECT_FALSE(OpenBox());
  const uint64_t shown = ReportsShown();
  std::vector<std::string> seen;  // the box that waits longest, seen from each box
  const auto see = [&] {
    const std::optional<TOpenBox> open = OpenBox();
    seen.push_back(open ? open->Text : "none");
  };
  const auto before = std::chrono::system_clock::now();
  std::optional<std::chrono::system_clock::time_point> since;
  BoxCloser().OnBox = [&](QMessageBox*) {
    see();
    if (seen.size() > 1) return;
    since = OpenBox() ? std::optional(OpenBox()->Since) : std::nullopt;
    // The closer waits for this call to return: the inner box is closed by
    // a timer of its own loop.
    QTimer::singleShot(0, [&] {
      see();
      if (QWidget* inner = QApplication::activeModalWidget()) qobject_cast<QDialog*>(inner)->done(0);
    });
    ShowModalBox("inner");
  };
  ShowModalBox("outer\nbox");
  BoxCloser().OnBox = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"outer\\nbox", "outer\\nbox"}));
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before);
  EXPECT_LE(*since, std::chrono::system_clock::now());
  EXPECT_FALSE(OpenBox());
  EXPECT_EQ(ReportsShown(), shown + 2);
}

}  // namespace
}  // namespace orvane
