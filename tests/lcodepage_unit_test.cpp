// Windows-1252 <-> UTF-8 at the document's boundary, and the UTF-8 decoder.
#include "common/lcodepage_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
  // Counting from 0 puts a NUL inside the string, so its length rather than a terminator must
  // bound both conversions; the five bytes that Windows-1252 leaves without a character, such as
  // 0x81, take part too.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePageTest, OutsideTheCodePageBecomesQuestionMark) {
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");          // a CJK character
  // Four UTF-8 bytes give one question mark and the z after them survives: replacement goes by
  // character, not by byte.
  EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80z"), "a?z");  // an emoji
  EXPECT_EQ(Utf8ToAnsi("a\xC3"), "a?");                // cut sequence
}

// Bytes as "\xC0\xAF", for naming an input in a failure.
std::string Hex(std::string_view Bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char b : Bytes) {
    const auto c = static_cast<unsigned char>(b);
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// The first character of each input: its code point (or CONST_UTF8_INVALID)
// and how many bytes it takes. An invalid sequence takes its first byte and
// the continuation bytes after it, as far as that byte announces, never the
// byte that begins the next character.
TEST(CodePageTest, DecoderTakesValidSequencesAndRefusesInvalidOnes) {
  using namespace std::string_view_literals;
  constexpr char32_t kInvalid = CONST_UTF8_INVALID;
  struct Case {
    std::string_view Bytes;
    char32_t CodePoint;
    size_t Length;
  } cases[] = {
      // Valid, at both ends of every length.
      {"\0"sv, 0, 1},
      {"A", 0x41, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9z", 0xE9, 2},
      // Overlong forms.
      {"\xC0\xAF", kInvalid, 2},
      {"\xC0\x80", kInvalid, 2},
      {"\xC1\xBF", kInvalid, 2},
      {"\xE0\x80\xAF", kInvalid, 3},
      {"\xE0\x9F\xBF", kInvalid, 3},
      {"\xF0\x80\x80\xAF", kInvalid, 4},
      {"\xF0\x8F\xBF\xBF", kInvalid, 4},
      // Surrogates.
      {"\xED\xA0\x80", kInvalid, 3},
      {"\xED\xAF\xBF", kInvalid, 3},
      {"\xED\xB0\x80", kInvalid, 3},
      {"\xED\xBF\xBF", kInvalid, 3},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", kInvalid, 4},
      {"\xF5\x80\x80\x80", kInvalid, 4},
      {"\xF7\xBF\xBF\xBF", kInvalid, 4},
      // Bytes that begin no sequence.
      {"\xF8\x88\x80\x80\x80", kInvalid, 1},
      {"\xFC\x84\x80\x80\x80\x80", kInvalid, 1},
      {"\xFE", kInvalid, 1},
      {"\xFF", kInvalid, 1},
      // Stray continuation bytes.
      {"\x80", kInvalid, 1},
      {"\xBF", kInvalid, 1},
      {"\x80\xC3\xA9", kInvalid, 1},
      {"\xA9\xA9", kInvalid, 1},
      // Cut short by the end of the text, at each length.
      {"\xC3", kInvalid, 1},
      {"\xE2", kInvalid, 1},
      {"\xE2\x82", kInvalid, 2},
      {"\xF0", kInvalid, 1},
      {"\xF0\x9F", kInvalid, 2},
      {"\xF0\x9F\x98", kInvalid, 3},
      // Cut short by a byte that is no continuation byte, at each length.
      {"\xC3z", kInvalid, 1},
      {"\xE2z", kInvalid, 1},
      {"\xE2\x82z", kInvalid, 2},
      {"\xF0z", kInvalid, 1},
      {"\xF0\x9Fz", kInvalid, 2},
      {"\xF0\x9F\x98z", kInvalid, 3},
      {"\xE2\xC3\xA9", kInvalid, 1},
      {"\xF0\x9F\xF0\x9F\x98\x80", kInvalid, 2},
  };
  for (const Case& c : cases) {
    size_t at = 0;
    EXPECT_EQ(NextUtf8CodePoint(c.Bytes, at), c.CodePoint) << Hex(c.Bytes);
    EXPECT_EQ(at, c.Length) << Hex(c.Bytes);
  }
}

// Every Unicode scalar value, encoded, decodes to itself in as many bytes.
TEST(CodePageTest, DecoderReadsBackEveryScalarValue) {
  std::string bytes;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    bytes.clear();
    AppendUtf8(bytes, cp);
    size_t at = 0;
    ASSERT_EQ(NextUtf8CodePoint(bytes, at), cp) << Hex(bytes);
    ASSERT_EQ(at, bytes.size()) << Hex(bytes);
  }
}

// Each invalid sequence becomes one '?', and the characters around it stay.
TEST(CodePageTest, InvalidUtf8BecomesOneQuestionMarkASequence) {
  struct Case {
    const char *Utf8, *Ansi;
  } cases[] = {
      {"\xC0\xAF", "?"},  // an overlong "/"
      {"a\xC0\xAFz", "a?z"},
      {"\xE0\x80\xAF", "?"},
      {"\xF0\x80\x80\xAF", "?"},
      {"\xED\xA0\x80\xED\xB0\x80", "??"},  // a surrogate pair
      {"\xF4\x90\x80\x80", "?"},
      {"\x80\xBF", "??"},
      {"\xFF\xFE", "??"},
      {"a\xE2\x82", "a?"},
      {"a\xE2\x82z", "a?z"},
      {"\xF0\x9F\x98z", "?z"},
      {"\xE2\xC3\xA9t\xC3\xA9", "?\xE9t\xE9"},
      {"\xC3\xC3\xA9", "?\xE9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsi(c.Utf8), c.Ansi) << Hex(c.Utf8);
}

}  // namespace
}  // namespace orvane
