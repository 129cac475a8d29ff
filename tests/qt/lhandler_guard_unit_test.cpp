// The handler guard and its modal box: an escaped error ends only its
// handler and is shown in a box; Busy() and the idle listeners follow the
// outermost handler; a box calls the wait listeners, then the innermost
// preparation, then waits.
#include "app/lhandler_guard_unit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QSize>

#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using orvane::testing::BoxCloser;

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

}  // namespace
}  // namespace orvane
