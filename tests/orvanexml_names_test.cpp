// The characters and names of XML 1.0, and the DOM names and values of nodes.
#include "core/orvanexml_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

// Bytes with every one outside printable ASCII as "\\xHH", for naming an
// input in a failure.
std::string Hex(std::string_view Bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char b : Bytes) {
    const auto c = static_cast<unsigned char>(b);
    if (c >= 0x20 && c < 0x7F) {
      out += b;
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// Names are checked a byte at a time while they are ASCII, then by code
// point: both parts, and the step from one to the other.
TEST(OrvaneXmlNamesTest, NamesFollowTheXmlNameProduction) {
  const struct {
    const char* Text;
    bool Name;
  } cases[] = {
      {"a", true},
      {"_a", true},
      {":a", true},
      {"Z-1.b:c_", true},
      {"", false},
      {"1a", false},
      {"-a", false},
      {".a", false},
      {"a b", false},
      {"a/b", false},
      {"a\x7F", false},
      {"\xC3\xA9", true},  // U+00E9
      {"a\xC3\xA9", true},
      {"\xC3\xA9"
       "a-1",
       true},
      {"a\xC2\xB7", true},
      {"\xC2\xB7"
       "a",
       false},  // U+00B7: not first
      {"\xE2\x80\xBF"
       "a",
       false},                  // U+203F: not first
      {"a\xE2\x80\xBF", true},  // U+203F
      {"ce\xE2\x82\xAC"
       "f",
       true},                       // U+20AC
      {"a\xF0\x90\x80\x80", true},  // U+10000
      {"\xF0\x90\x80\x80", true},   // U+10000 first
      {"\xCC\x80"
       "a",
       false},  // U+0300: not first
      {"a\xC3\xD7", false},
      {"a\xC3\x97", false},  // malformed; U+00D7
      {"a\xC3", false},
      {"\xC0\x80", false},
      {"a\x80", false},
      {"a\xD9\xA0", true},           // U+0660, an Arabic digit
      {"a\xC0\xAF", false},          // an overlong "/"
      {"a\xC1\x81", false},          // an overlong "A"
      {"a\xED\xA0\x80", false},      // a surrogate
      {"a\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"a\xF3\xAF\xBF\xBF", true},   // U+EFFFF, the last name character
      {"a\xF3\xB0\x80\x80", false},  // U+F0000
  };
  for (const auto& c : cases) EXPECT_EQ(IsXmlName(c.Text), c.Name) << Hex(c.Text);
}

// Texts: every XML Char, and nothing else, at both ends of each range, in
// ASCII runs and past them.
TEST(OrvaneXmlNamesTest, TextsHoldOnlyXmlCharacters) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view Text;
    bool Allowed;
  } cases[] = {
      {"", true},
      {"plain text", true},
      {"\t\n\r", true},
      {"a\x7F", true},
      {"\xC2\x80\xC3\xA9", true},                  // U+0080, U+00E9
      {"\xED\x9F\xBF", true},                      // U+D7FF
      {"\xEE\x80\x80", true},                      // U+E000
      {"\xEF\xBF\xBD", true},                      // U+FFFD
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // U+10000, U+10FFFF
      {"a\0b"sv, false},
      {"a\x01", false},
      {"\x1F", false},
      {"\x0B", false},
      {"\xEF\xBF\xBE", false},      // U+FFFE
      {"\xEF\xBF\xBF", false},      // U+FFFF
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xC0\xAF", false},          // an overlong "/"
      {"\xE0\x80\xA0", false},      // an overlong space
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xC3", false},            // cut short
      {"ok\xE2\x82", false},
      {"\x80", false},  // a stray continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsXmlText(c.Text), c.Allowed) << Hex(c.Text);
}

// Character references: the code point and the length of a good one; for
// one that is none, how far it was read.
TEST(OrvaneXmlNamesTest, CharacterReferences) {
  constexpr char32_t kNone = 0xFFFFFFFF;
  const struct {
    std::string_view Text;
    char32_t CodePoint;
    size_t Length;
  } cases[] = {
      {"&#65;", 0x41, 5},
      {"&#x41;", 0x41, 6},
      {"&#xe9;rest", 0xE9, 6},
      {"&#xE9;", 0xE9, 6},
      {"&#0013;", 0xD, 7},
      {"&#x10FFFF;", 0x10FFFF, 10},
      {"&#1114111;", 0x10FFFF, 10},
      {"&#0;", 0, 4},  // a reference; not an XML Char, which the caller checks
      {"&#x110000;", kNone, 9},
      {"&#99999999999999999999;", kNone, 9},
      {"&#;", kNone, 2},
      {"&#x;", kNone, 3},
      {"&#X41;", kNone, 2},
      {"&#65", kNone, 4},
      {"&#6a;", kNone, 3},
      {"&#xG;", kNone, 3},
  };
  for (const auto& c : cases) {
    size_t length = 0;
    EXPECT_EQ(XmlCharacterReference(c.Text, length), c.CodePoint) << c.Text;
    EXPECT_EQ(length, c.Length) << c.Text;
  }
}

// DOM names and values of every kind of node pugixml holds.
TEST(OrvaneXmlNamesTest, DomNamesAndValues) {
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("e");
  e.append_attribute("a").set_value("1");
  auto leaf = [&](pugi::xml_node_type Type, const char* Value) {
    pugi::xml_node n = e.append_child(Type);
    n.set_value(Value);
    return n;
  };
  pugi::xml_node pi = leaf(pugi::node_pi, "d");
  pi.set_name("p");
  const struct {
    pugi::xml_node Node;
    const char *Name, *Value;
  } cases[] = {
      {doc, "#document", ""},
      {e, "e", ""},
      {leaf(pugi::node_pcdata, "t"), "#text", "t"},
      {leaf(pugi::node_cdata, "c"), "#cdata-section", "c"},
      {leaf(pugi::node_comment, "m"), "#comment", "m"},
      {pi, "p", "d"},
      {pugi::xml_node(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(DomNodeName(c.Node), c.Name) << c.Name;
    EXPECT_STREQ(DomNodeValue(c.Node), c.Value) << c.Name;
  }
}

TEST(OrvaneXmlNamesTest, SameTextComparesWholeTexts) {
  using namespace std::string_view_literals;
  const struct {
    const char* Text;
    std::string_view Other;
    bool Same;
  } cases[] = {
      {"", "", true},        {"abc", "abc", true}, {"abc", "ab", false}, {"ab", "abc", false},
      {"abc", "abd", false}, {"", "a", false},     {"a", "", false},     {"a", "a\0"sv, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameText(c.Text, c.Other), c.Same) << "[" << c.Text << "] [" << Hex(c.Other) << "]";
}

}  // namespace
}  // namespace orvane
