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

}  // namespace
}  // namespace orvane
