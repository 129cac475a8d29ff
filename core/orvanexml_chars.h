// The characters of XML 1.0 as the readers and the checks of the document
// file see them. Internal to core/orvanexml_*.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::xmlchars {

constexpr bool IsXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The XML 1.0 Char production.
constexpr bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of the character reference ("&#" and decimal digits, or
// "&#x" and hexadecimal ones, then ";") that Text begins with, or
// 0xFFFFFFFF. Length gets its length; for none, how many bytes were looked
// at before it was told.
inline char32_t LeadingReference(std::string_view Text, size_t& Length) {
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

}  // namespace orvane::xmlchars
