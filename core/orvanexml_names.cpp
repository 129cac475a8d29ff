/*
 * Tests UTF-8 text against XML's character classes one code point at a time, and gives pugixml
 * nodes their DOM names and values, with "" for node types that have none.
 */
#include "core/orvanexml_names.h"

#include "common/lcodepage_unit.h"

namespace orvane {

bool IsXmlName(std::string_view Text) {
  if (Text.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < Text.size()) {
    // Names are mostly ASCII: a byte below 0x80 is its own code point.
    const unsigned char b = Text[i];
    // Both branches move i past the character, so the loop always advances.
    const char32_t c = b < 0x80 ? (++i, char32_t{b}) : NextUtf8CodePoint(Text, i);
    if (first ? !IsXmlNameStartChar(c) : !IsXmlNameChar(c)) return false;
    first = false;
  }
  return true;
}

bool IsXmlText(std::string_view Text) {
  size_t i = 0;
  while (i < Text.size()) {
    const unsigned char b = Text[i];
    // Tab, LF and CR fall through to IsXmlChar, which takes them and refuses the other controls.
    if (b >= 0x20 && b < 0x80) {  // the common case
      ++i;
      continue;
    }
    if (!IsXmlChar(NextUtf8CodePoint(Text, i))) return false;
  }
  return true;
}

const char* DomNodeName(pugi::xml_node Node) {
  switch (Node.type()) {
    case pugi::node_element:
    case pugi::node_pi: return Node.name();
    case pugi::node_pcdata: return "#text";
    case pugi::node_cdata: return "#cdata-section";
    case pugi::node_comment: return "#comment";
    case pugi::node_document: return "#document";
    default: return "";
  }
}

const char* DomNodeValue(pugi::xml_node Node) {
  switch (Node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
    case pugi::node_doctype: return Node.value();
    default: return "";
  }
}

bool SameText(const char* Text, std::string_view Other) {
  // The NUL test comes first so that a shorter Text is never read past its end, even where Other
  // holds a NUL there.
  for (size_t i = 0; i < Other.size(); ++i)
    if (Text[i] == '\0' || Text[i] != Other[i]) return false;
  // Other may be a mere prefix: "abc" against "ab" fails here on 'c'.
  return Text[Other.size()] == '\0';
}

}  // namespace orvane
