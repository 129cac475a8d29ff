// The messenger: joining rules and what each operation sends where.
#include "common/ltrace_unit.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane
