// The characters of XML 1.0 as the readers and the checks of the document
// file see them. Internal to core/orvanexml_*.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::xmlchars {

// Decodes the UTF-8 character at Text[i] and advances i; returns
// 0xFFFFFFFF for a malformed, overlong or surrogate sequence.
inline char32_t NextCodePoint(std::string_view Text, size_t& i) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  const unsigned char c = Text[i++];
  if (c < 0x80) return c;
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 3;
    cp = c & 0x07;
  } else
    return kBad;
  if (i + len > Text.size()) return kBad;
  for (size_t k = 0; k < len; ++k) {
    const unsigned char cc = Text[i++];
    if ((cc & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return cp;
}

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
