// The characters and names of XML 1.0 as the document file and the checks
// that keep the document writable see them, and the DOM names and values of
// pugixml's nodes.
//
// All texts here are UTF-8, as the document holds them; they are decoded by
// the one decoder of the code-page unit (NextUtf8CodePoint).
#pragma once

#include <cstddef>
#include <string_view>

#include <pugixml.hpp>

namespace orvane {

// XML white space: space, tab, LF, CR.
constexpr bool IsXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The XML 1.0 Char production: tab, LF, CR, U+0020 to U+D7FF, U+E000 to
// U+FFFD, U+10000 to U+10FFFF.
constexpr bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The NameStartChar production of XML 1.0, fifth edition.
constexpr bool IsXmlNameStartChar(char32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// The NameChar production of XML 1.0, fifth edition.
constexpr bool IsXmlNameChar(char32_t c) {
  return IsXmlNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// True when Text matches the XML 1.0 Name production (fifth edition). The empty text,
// malformed UTF-8 and a leading digit, "-" or "." are no names.
bool IsXmlName(std::string_view Text);

// True when every character of Text is an XML 1.0 Char (IsXmlChar).
// Malformed UTF-8 fails.
bool IsXmlText(std::string_view Text);

// The code point of the character reference ("&#" and decimal digits, or
// "&#x" and hexadecimal ones, then ";") that Text begins with, or
// 0xFFFFFFFF when it begins with none (Text must begin with "&#"). Length
// gets its length; for none, how many bytes were looked at before it was
// told. A value above U+10FFFF is none; whether the character is an XML Char
// is the caller's to check.
inline char32_t XmlCharacterReference(std::string_view Text, size_t& Length) {
  size_t i = 2;
  const bool hex = i < Text.size() && Text[i] == 'x';
  if (hex) ++i;
  char32_t c = 0;
  size_t digits = 0;
  for (; i < Text.size() && c <= 0x10FFFF; ++i, ++digits) {
    const char d = Text[i];
    int v;
    if (d >= '0' && d <= '9')
      v = d - '0';
    else if (hex && d >= 'a' && d <= 'f')
      v = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F')
      v = d - 'A' + 10;
    else
      break;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  if (digits == 0 || i >= Text.size() || Text[i] != ';' || c > 0x10FFFF) {
    Length = i;
    return 0xFFFFFFFF;
  }
  Length = i + 1;
  return c;
}

// The DOM node name: an element's tag, "#text", "#cdata-section", "#comment",
// a processing instruction's target, "#document". Never null.
const char* DomNodeName(pugi::xml_node Node);

// The DOM node value: the text of a text, CDATA, comment or processing
// instruction node; empty for an element or the document. Never null.
const char* DomNodeValue(pugi::xml_node Node);

// True when Text (NUL-terminated, from the document) equals Other exactly.
// A NUL inside Other never matches.
bool SameText(const char* Text, std::string_view Other);

}  // namespace orvane
