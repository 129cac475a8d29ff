// Conversion between the 8-bit Windows-1252 code page of the wire and the flat
// tables, and the UTF-8 that the document holds, and the one UTF-8 decoder
// of the project.
//
// Bytes 0x80-0x9F follow Windows-1252; its five unassigned bytes (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) map to the control characters of the same number, so every
// byte string converts and converts back unchanged. On the way back a character
// outside the code page becomes '?', and so does each invalid UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// What NextUtf8CodePoint gives for bytes that are no UTF-8 character.
inline constexpr char32_t CONST_UTF8_INVALID = 0xFFFFFFFF;

// Decodes the UTF-8 character that begins at Text[At] (At below
// Text.size()) and advances At past it. Strict, as UTF-8 is defined: an
// overlong form, a surrogate (U+D800 to U+DFFF), a value above U+10FFFF, a
// sequence cut short (by the end of Text or by a byte that is no
// continuation byte), a stray continuation byte and the bytes 0xF8 to 0xFF
// all give CONST_UTF8_INVALID. At then passes the whole invalid sequence:
// its first byte and the continuation bytes after it, up to the length that
// first byte announces (never a byte that could begin the next character),
// so that a caller who replaces what is invalid replaces each sequence once.
inline char32_t NextUtf8CodePoint(std::string_view Text, size_t& At) {
  const unsigned char lead = static_cast<unsigned char>(Text[At++]);
  if (lead < 0x80) return lead;
  size_t length;  // continuation bytes
  char32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3;
    cp = lead & 0x07;
  } else {
    return CONST_UTF8_INVALID;  // a continuation byte, or 0xF8 to 0xFF
  }
  for (size_t k = 0; k < length; ++k) {
    if (At == Text.size() || (static_cast<unsigned char>(Text[At]) & 0xC0) != 0x80) return CONST_UTF8_INVALID;
    cp = (cp << 6) | (static_cast<unsigned char>(Text[At++]) & 0x3F);
  }
  // The smallest value of each length: anything below has a shorter form.
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return CONST_UTF8_INVALID;
  return cp;
}

// Windows-1252 bytes to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);
// The same, appended to out.
void AppendAnsiToUtf8(std::string& out, std::string_view ansi);

// UTF-8 to Windows-1252; a character outside the code page becomes '?', and
// so does each invalid sequence (as NextUtf8CodePoint tells them), once.
std::string Utf8ToAnsi(std::string_view utf8);
// The same, appended to out.
void AppendUtf8ToAnsi(std::string& out, std::string_view utf8);

// The Unicode code point of one Windows-1252 byte.
char32_t AnsiToCodePoint(unsigned char c);

// Appends the UTF-8 form of the code point cp (up to U+10FFFF) to out.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace orvane
