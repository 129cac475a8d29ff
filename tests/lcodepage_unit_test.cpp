// Windows-1252 <-> UTF-8 at the document's boundary.
#include "common/lcodepage_unit.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(CodePageTest, KnownCharacters) {
  struct Case {
    const char *ansi, *utf8;
  } cases[] = {
      {"abc", "abc"},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},  // été
      {"\x80", "\xE2\x82\xAC"},            // euro sign
      {"\x9C", "\xC5\x93"},                // oe ligature
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"\xFF", "\xC3\xBF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.ansi;
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.ansi;
  }
}

TEST(CodePageTest, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePageTest, OutsideTheCodePageBecomesQuestionMark) {
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");          // a CJK character
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji
  EXPECT_EQ(Utf8ToAnsi("a\xC3"), "a?");                // cut sequence
}

}  // namespace
}  // namespace orvane
