// Conversion between the 8-bit Windows-1252 code page of the wire and the flat
// tables, and the UTF-8 that the document holds.
//
// Bytes 0x80-0x9F follow Windows-1252; its five unassigned bytes (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) map to the control characters of the same number, so every
// byte string converts and converts back unchanged. On the way back a character
// outside the code page becomes '?'.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Windows-1252 bytes to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);
// The same, appended to out.
void AppendAnsiToUtf8(std::string& out, std::string_view ansi);

// UTF-8 to Windows-1252; characters outside the code page, and malformed
// UTF-8 sequences, become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// The same, appended to out.
void AppendUtf8ToAnsi(std::string& out, std::string_view utf8);

// The Unicode code point of one Windows-1252 byte.
char32_t AnsiToCodePoint(unsigned char c);

// Appends the UTF-8 form of the code point cp (up to U+10FFFF) to out.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace orvane
