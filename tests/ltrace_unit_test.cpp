// The messenger: joining rules and what each operation sends where.
#include "common/ltrace_unit.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "tests/recording_sink.h"

namespace orvane {
namespace {

TEST(MessengerTest, Joining) {
  struct Case {
    std::vector<TMessageValue> values;
    const char* expected;
  } cases[] = {
      {{"abc"}, "abc"},
      {{"a", "", "b"}, "a b"},
      {{"", "x"}, " x"},
      {{"a ", 5}, "a  5"},
      {{""}, ""},
      {{-12, "x", 0}, "-12 x 0"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "1 2 3 4 5 6 7 8 9"},
  };
  for (const Case& c : cases) {
    std::vector<TMessageValue> v = c.values;
    v.resize(9);
    EXPECT_EQ(JoinMessageValues(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]), c.expected);
  }
}

TEST(MessengerTest, OperationsWithTraceWindow) {
  testing::RecordingSink sink(true);
  M.Error("boom", 3);
  EXPECT_EQ(sink.traces, (std::vector<std::string>{"Error : ", "boom 3"}));
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"boom 3"}));
  sink.Clear();

  M.Warning("w");
  M.Mess("");
  M.Refresh();
  EXPECT_EQ(sink.traces, (std::vector<std::string>{"Warning : ", "w", ""}));
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_EQ(sink.refreshes, 1);
  sink.Clear();

  M.Show(42);
  EXPECT_TRUE(sink.traces.empty());
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"42"}));
}

TEST(MessengerTest, OperationsWithoutTraceWindow) {
  testing::RecordingSink sink(false);
  M.Error("only a box");
  M.Mess("dropped");
  M.Warning("dropped");
  M.Refresh();
  EXPECT_TRUE(sink.traces.empty());
  EXPECT_EQ(sink.refreshes, 0);
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"only a box"}));
}

TEST(MessengerTest, CountedText) {
  struct Case {
    std::string text;
    uint64_t count;
    std::string expected;
  } cases[] = {
      {"x", 1, "x"},  // a text reported once is shown unchanged
      {"x", 2, "x (2 fois)"},
      {"Remont\xE9"
       "e arborescence interdite pour le PUT",
       1000,
       "Remont\xE9"
       "e arborescence interdite pour le PUT (1000 fois)"},
      {"", 3, " (3 fois)"},
      {"", 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TReportGathering::CountedText(c.text, c.count), c.expected) << c.text << " " << c.count;
}

// Boxes of one gathering: held back until Show, one per distinct text in the
// order of first report, whichever operation (Error or Show) made them; the
// trace lines are written at once, one set per report.
TEST(MessengerTest, GatheringShowsEachTextOnceWithItsCount) {
  testing::RecordingSink sink(true);
  {
    TReportGathering reports;
    for (int i = 0; i < 1000; ++i) M.Error("a");
    M.Error("b");
    M.Show("a");
    M.Error("c", 7);
    M.Warning("w");
    M.Mess("m");
    EXPECT_TRUE(sink.boxes.empty());
    EXPECT_EQ(sink.traces.size(), 2 * 1000 + 2 + 2 + 2 + 1u);
    EXPECT_EQ(sink.traces[2 * 1000 + 1], "b");
    EXPECT_EQ(sink.traces.back(), "m");
    reports.Show();
    EXPECT_EQ(sink.boxes, (std::vector<std::string>{"a (1001 fois)", "b", "c 7"}));

    // After Show, reports are shown at once again; the end shows nothing more.
    M.Error("a");
    EXPECT_EQ(sink.boxes.back(), "a");
  }
  EXPECT_EQ(sink.boxes.size(), 4u);
  M.Error("after");
  EXPECT_EQ(sink.boxes.back(), "after");
}

TEST(MessengerTest, GatheringShowsItsBoxesWhenItEnds) {
  testing::RecordingSink sink;
  {
    TReportGathering reports;
    M.Error("x");
    M.Error("x");
  }
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"x (2 fois)"}));
}

// An exception that ends the gathering's scope: the reports made before it
// are shown before the exception reaches its handler, none lost.
TEST(MessengerTest, GatheredBoxesComeBeforeTheExceptionThatEndsThem) {
  testing::RecordingSink sink;
  std::vector<std::string> boxesWhenCaught;
  try {
    TReportGathering reports;
    M.Error("before");
    M.Error("before");
    M.Error("other");
    throw std::runtime_error("failed");
  } catch (const std::exception&) {
    boxesWhenCaught = sink.boxes;
  }
  EXPECT_EQ(boxesWhenCaught, (std::vector<std::string>{"before (2 fois)", "other"}));
  EXPECT_EQ(sink.boxes, boxesWhenCaught);
}

// A gathering made while another lives joins it: its Show shows nothing and
// the outer one shows all, counted together.
TEST(MessengerTest, InnerGatheringJoinsTheOuterOne) {
  testing::RecordingSink sink;
  TReportGathering outer;
  M.Error("x");
  {
    TReportGathering inner;
    M.Error("x");
    M.Error("y");
    inner.Show();
    EXPECT_TRUE(sink.boxes.empty());
  }
  EXPECT_TRUE(sink.boxes.empty());
  outer.Show();
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"x (2 fois)", "y"}));
}

// While the gathered boxes are being shown (a box's nested event loop runs),
// a new report goes straight to its own box, and a new gathering is a gathering
// of its own that the first one's end leaves alone.
TEST(MessengerTest, ReportsWhileShowingAreNotGathered) {
  struct ReportingSink : testing::RecordingSink {
    void ShowBox(const std::string& line) override {
      RecordingSink::ShowBox(line);
      if (line == "first") {
        M.Error("during");
        later = std::make_unique<TReportGathering>();
        M.Error("held");
      }
    }
    std::unique_ptr<TReportGathering> later;
  } sink;
  {
    TReportGathering reports;
    M.Error("first");
    M.Error("second");
  }
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"first", "during", "second"}));
  sink.later.reset();
  EXPECT_EQ(sink.boxes.back(), "held");
}

}  // namespace
}  // namespace orvane
