// Field splitting, search, replace, range copy and trim.
#include "common/lstring_manager_unit.h"

#include <gtest/gtest.h>

#include "common/lutils_unit.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

TEST(StringManagerTest, FieldTable) {
  struct Case {
    const char* line;
    int32_t count, pos;
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"a\\;b;c", 3, 1, "a\\", "a\\;b"},
      {"a\\;b;c", 3, 2, "b", "c"},
      {"a\\;b;c", 3, 3, "c", ""},
      {"a;;b", 3, 2, "", ""},
      {"a;;b", 3, 3, "b", "b"},
      {"a;;b", 3, 1, "a", "a"},
      {"a;;b", 3, 4, "", ""},
      {"a;b;", 3, 3, "", ""},
      {";a", 2, 1, "", ""},
      {"\\;a", 2, 1, "\\", "\\;a"},
      {"a\\\\;b", 2, 1, "a\\\\", "a\\\\;b"},
      {"a;b", 2, 0, "", ""},
      {"a;b", 2, -3, "", ""},
      {"a;b", 2, 5, "", ""},
      {"", 0, 1, "", ""},
      {"abc", 1, 1, "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " pos " + std::to_string(c.pos));
    EXPECT_EQ(SM.FieldCount(c.line, ';'), c.count);
    EXPECT_EQ(SM.GetField(c.line, c.pos, ';'), c.plain);
    EXPECT_EQ(SM.GetFieldWithEscapeChars(c.line, c.pos, ';'), c.escaped);
    EXPECT_EQ(SM.FieldViewWithEscapeChars(c.line, c.pos, ';'), c.escaped);
  }
}

TEST(StringManagerTest, SearchAndReplace) {
  EXPECT_EQ(SM.MyStrPos("bc", "abc"), 2);
  EXPECT_EQ(SM.MyStrPos("x", "abc"), 0);
  EXPECT_EQ(SM.MyStrPos("abc", "ab"), 0);
  EXPECT_EQ(SM.MyStrPos("", "abc"), 0);
  EXPECT_EQ(SM.MyStrPos("a", ""), 0);

  struct Case {
    const char *source, *what, *with, *expected;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},     {"a", "a", "aa", "aa"},
      {"aaa", "a", "aa", "aaaaaa"}, {"a.b.c", ".", "\\.", "a\\.b\\.c"},
      {"abc", "", "x", "abc"},      {"", "a", "b", ""},
      {"xay", "a", "", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(SM.MyReplace(c.source, c.what, c.with), c.expected);
  }
  EXPECT_EQ(SM.SlashNToCR("a\\nb"), "a\r\nb");
  EXPECT_EQ(SM.SlashNToCR("ab\\n"), "ab\r\n");
  EXPECT_EQ(SM.SlashNToCR("a\\\\nb"), "a\\\r\nb");
  EXPECT_EQ(SM.SlashNToCR("plain"), "plain");
}

TEST(StringManagerTest, MyStrCopyReportsAndClamps) {
  const std::string unit = "lString_Manager_Unit:TStringManager.MyStrCopy:";
  struct Case {
    const char* source;
    int32_t from, to;
    const char* expected;
    std::vector<std::string> reports;
  } cases[] = {
      {"abcdef", 2, 4, "bcd", {}},
      {"abcdef", 4, 2, "bcd", {unit + "FromPos 4 > ToPos : 2 in abcdef"}},
      {"abcdef", 3, 9, "cdef", {unit + "Bad ToPos : 9 in abcdef"}},
      {"abcdef", 0, 2, "ab", {unit + "null or negative param in abcdef"}},
      {"abcdef", 8, 9, "", {unit + "Bad FromPos : 8 in abcdef", unit + "Bad ToPos : 9 in abcdef"}},
      {"abcdef",
       9,
       8,
       "",
       {unit + "Bad FromPos : 9 in abcdef", unit + "FromPos 9 > ToPos : 8 in abcdef",
        unit + "Bad ToPos : 8 in abcdef"}},
      {"abcdef", -2, 1, "a", {unit + "null or negative param in abcdef"}},
      {"", 1, 1, "", {unit + "Bad FromPos : 1 in ", unit + "Bad ToPos : 1 in "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.from) + ".." + std::to_string(c.to));
    testing::RecordingSink sink(true);
    EXPECT_EQ(SM.MyStrCopy(c.source, c.from, c.to), c.expected);
    EXPECT_EQ(sink.boxes, c.reports);
    // Each report is also traced after its "Error : " line.
    ASSERT_EQ(sink.traces.size(), 2 * c.reports.size());
  }
}

TEST(StringManagerTest, MonTrimAndIntegers) {
  struct Case {
    const char *line, *expected;
  } cases[] = {{";a;b;;", "a;b"}, {";;;", ""}, {"a", "a"}, {"a;;b", "a;;b"}, {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(SM.MonTrim(c.line, ';'), c.expected) << c.line;
    // The view lies within the line.
    const std::string_view line(c.line);
    const std::string_view view = SM.MonTrimView(line, ';');
    EXPECT_EQ(view, c.expected) << c.line;
    EXPECT_TRUE(view.data() >= line.data() && view.data() + view.size() <= line.data() + line.size())
        << c.line;
  }

  EXPECT_TRUE(ComprisEntre(5, 10, 1));
  EXPECT_FALSE(ComprisEntre(0, 1, 10));
  EXPECT_TRUE(ComprisEntre(1, 1, 10));
  EXPECT_TRUE(ComprisEntre(10, 1, 10));
  EXPECT_EQ(Max(3, -4), 3);
  EXPECT_EQ(Min(3, -4), -4);
}

}  // namespace
}  // namespace orvane
