// The placeholders of the full reader for the name characters of the fifth
// edition of XML 1.0 that expat refuses.
#include "core/orvanexml_placeholders.h"

#include <gtest/gtest.h>

#include <string>

#include "common/lcodepage_unit.h"
#include "core/orvanexml_names.h"

namespace orvane::xmlplaceholders {
namespace {

// The code points of Text (valid UTF-8).
std::u32string CodePoints(std::string_view Text) {
  std::u32string out;
  for (size_t i = 0; i < Text.size();) out += NextUtf8CodePoint(Text, i);
  return out;
}

std::string Utf8(char32_t C) {
  std::string out;
  AppendUtf8(out, C);
  return out;
}

TEST(OrvaneXmlPlaceholdersTest, WhichNameCharactersExpatRefuses) {
  const struct {
    char32_t C;
    bool Refused;
  } cases[] = {
      {U'a', false},    // ASCII is never refused
      {U'-', false},    //
      {0xE9, false},    // a letter in both editions
      {0x4E00, false},  // a CJK ideograph, a letter in both
      {0x0300, false},  // a combining character in both
      {0x20AC, true},   // the euro sign: a name character of the fifth edition only
      {0x2070, true},   //
      {0x203F, true},   // may only follow a name's first character
      {0x10000, true},  // beyond the basic plane
      {0x0E31, true},   // the fourth edition takes it only after a name's first character
      {0xD7, false},    // no name character in either edition
      {0x2000, false},  //
      {0xFFFE, false},  //
  };
  for (const auto& c : cases)
    EXPECT_EQ(FifthEditionOnly(c.C), c.Refused) << std::hex << "U+" << static_cast<unsigned>(c.C);
}

// Each refused character gets a placeholder that expat takes in the same
// places, that the text holds nowhere else (nor by a reference, nor by a
// reference an entity's text makes), and that maps back to it; every other
// character, and the count of characters, stays.
TEST(OrvaneXmlPlaceholdersTest, PlaceholdersStandInAndMapBack) {
  const std::string euro = Utf8(0x20AC), tie = Utf8(0x203F), high = Utf8(0x10000), ideograph = Utf8(0x4E00);
  const std::string original = "\xEF\xBB\xBF<caf" + euro + " a" + tie + "=\"" + euro + "\">\n" + ideograph +
                               "&#x4E01;<!DOCTYPE x [<!ENTITY e \"&#38;#x4E02;\">]>" + high + "</caf" + euro +
                               ">";
  std::string text = original;
  TPlaceholders back;
  ASSERT_TRUE(WithPlaceholders(text, back));
  ASSERT_EQ(back.size(), 3u);
  for (const auto& [placeholder, refused] : back) {
    SCOPED_TRACE(std::to_string(refused));
    EXPECT_TRUE(FifthEditionOnly(refused));
    EXPECT_FALSE(FifthEditionOnly(placeholder));
    EXPECT_TRUE(ExpatTakes(placeholder, false));
    EXPECT_EQ(ExpatTakes(placeholder, true), IsXmlNameStartChar(refused));
    EXPECT_EQ(original.find(Utf8(placeholder)), std::string::npos);
    EXPECT_NE(placeholder, char32_t{0x4E00});  // in the text
    EXPECT_NE(placeholder, char32_t{0x4E01});  // referred to
    EXPECT_NE(placeholder, char32_t{0x4E02});  // referred to by an entity's text
  }
  EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF")) << "the byte order mark stays";
  EXPECT_EQ(CodePoints(text).size(), CodePoints(original).size());
  std::string mapped;
  MapBack(back, text, mapped);
  EXPECT_EQ(mapped, original);
}

TEST(OrvaneXmlPlaceholdersTest, ATextWithoutRefusedCharactersNeedsNone) {
  std::string text = "<a b=\"\xC3\xA9\">\xE4\xB8\x80\xCC\x80</a>";  // U+00E9, U+4E00, U+0300
  const std::string original = text;
  TPlaceholders back;
  ASSERT_TRUE(WithPlaceholders(text, back));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(text, original);
}

// References that make references ("&#38;#38;...") are followed for eight
// rounds, and refused past them.
TEST(OrvaneXmlPlaceholdersTest, RoundsOfReferencesAreBounded) {
  const auto nested = [](int Rounds) {
    std::string reference = "#x4E00;";
    for (int i = 0; i < Rounds; ++i) reference = "#38;" + reference;
    return "<a" + Utf8(0x20AC) + ">&" + reference + "</a" + Utf8(0x20AC) + ">";
  };
  for (int rounds = 0; rounds <= 9; ++rounds) {
    std::string text = nested(rounds);
    TPlaceholders back;
    EXPECT_EQ(WithPlaceholders(text, back), rounds <= 8) << rounds << " rounds";
  }
  EXPECT_EQ(WithReferencesReplaced("&#38;#65;&#x42;&#;&#67"), "&#65;B&#;&#67");
}

}  // namespace
}  // namespace orvane::xmlplaceholders
