/*
 * Converts both ways between Windows-1252 and UTF-8, going through code points. The appending
 * converters copy runs of ASCII whole and decode only the character that ends a run; the ones
 * returning a string reserve space and delegate to them. kHigh serves both directions: it is
 * indexed by byte on the way to UTF-8 and searched by value on the way back.
 */
#include "common/lcodepage_unit.h"

#include <array>

namespace orvane {

namespace {

// Code points of bytes 0x80-0x9F; unassigned bytes keep their own number.
constexpr std::array<char16_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 0x80 to 0x9F are reached only through the table: U+20AC is entry 0 and gives 0x80, while
// U+0080 is in no entry and gives '?'.
char CodePointToAnsi(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t AnsiToCodePoint(unsigned char c) { return (c >= 0x80 && c <= 0x9F) ? kHigh[c - 0x80] : c; }

void AppendAnsiToUtf8(std::string& out, std::string_view ansi) {
  size_t i = 0;
  while (i < ansi.size()) {
    size_t run = i;  // ASCII goes over as it is, a run at a time
    while (run < ansi.size() && static_cast<unsigned char>(ansi[run]) < 0x80) ++run;
    out.append(ansi.data() + i, run - i);
    if (run == ansi.size()) break;
    AppendUtf8(out, AnsiToCodePoint(static_cast<unsigned char>(ansi[run])));
    i = run + 1;
  }
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 8);
  AppendAnsiToUtf8(out, ansi);
  return out;
}

void AppendUtf8ToAnsi(std::string& out, std::string_view utf8) {
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    // A run of ASCII bytes, the same in both, goes at once.
    size_t run = i;
    while (run < n && static_cast<unsigned char>(utf8[run]) < 0x80) ++run;
    out.append(utf8.data() + i, run - i);
    if (run == n) break;
    i = run;
    // Moves i at least one byte even on invalid input, so the loop ends.
    const char32_t cp = NextUtf8CodePoint(utf8, i);
    out += cp == CONST_UTF8_INVALID ? '?' : CodePointToAnsi(cp);
  }
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  // No character takes more bytes in the result than in the source, so this one reservation is
  // enough.
  out.reserve(utf8.size());
  AppendUtf8ToAnsi(out, utf8);
  return out;
}

}  // namespace orvane
