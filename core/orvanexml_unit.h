// What the document store needs of XML beyond pugixml: the checks that keep
// the document writable (names and characters), the DOM view of pugixml's
// nodes, and the writer of the document file.
//
// All texts here are UTF-8, as the document holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace orvane {

// Indentation of the document file: two spaces a level, never deeper than
// this many levels. One request can build a chain of 150,000 levels; with full
// indentation its file would grow with the square of the depth.
inline constexpr size_t CONST_XML_INDENT_MAX_LEVELS = 32;

// The declaration that opens the document file.
inline constexpr std::string_view CONST_XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// True when Text matches the XML 1.0 Name production (fifth edition). The
// empty text, malformed UTF-8 and a leading digit, "-" or "." are no names.
bool IsXmlName(std::string_view Text);

// True when every character of Text is an XML 1.0 Char: tab, LF, CR, U+0020
// to U+D7FF, U+E000 to U+FFFD, U+10000 up. Malformed UTF-8 fails.
bool IsXmlText(std::string_view Text);

// Where and why a document file is not well-formed XML.
struct TXmlFault {
  size_t Offset;            // in bytes from the start of the file
  std::string Description;  // in English, as the XML reader's own errors
};

// Checks that Text, a whole document file in UTF-8, is well-formed XML 1.0:
// one document element, with only comments, processing instructions, white
// space and one document type declaration around it; the declaration, if any,
// first of all; tags that match; attribute names unique within their tag and
// values quoted, without "<"; references to the five predefined entities (any
// entity once a document type is declared) or to allowed characters; no "]]>"
// in text and no "--" in comments; UTF-8 well formed and every character
// allowed. The first fault found, or nothing. Deep documents need no stack.
std::optional<TXmlFault> CheckWellFormed(std::string_view Text);

// CheckWellFormed for the text that the reader then parses in place: it also
// moves the spaces, tabs and line ends that directly follow each start tag
// into the tag (before its ">"), where the reader skips them. Text keeps its
// size.
std::optional<TXmlFault> PrepareDocumentText(char* Text, size_t Size);

// The character encoding of a document file, told as the XML recommendation
// does: a byte order mark or the first bytes "<?" in UTF-16 or UTF-32; then
// the declaration's encoding when it names Latin-1 ("ISO-8859-1", "latin1"
// and their other registered names) or Windows-1252 ("windows-1252",
// "cp1252"); UTF-8 otherwise (a declaration naming another encoding
// included: such a file loads only if its text is UTF-8).
enum class TXmlEncoding { Utf8, Latin1, Windows1252, Utf16LE, Utf16BE, Utf32LE, Utf32BE };
TXmlEncoding DocumentEncoding(std::string_view File);

// Appends the text of File, in encoding Encoding (not UTF-8), to Out in
// UTF-8 (a byte order mark included). The fault of a malformed UTF-16 or UTF-32
// text, or nothing.
std::optional<TXmlFault> TranscodeToUtf8(std::string_view File, TXmlEncoding Encoding, std::string& Out);

// The DOM node name: an element's tag, "#text", "#cdata-section", "#comment",
// a processing instruction's target, "#document". Never null.
const char* DomNodeName(pugi::xml_node Node);

// The DOM node value: the text of a text, CDATA, comment or processing
// instruction node; empty for an element or the document. Never null.
const char* DomNodeValue(pugi::xml_node Node);

// True when Text (NUL-terminated, from the document) equals Other exactly.
// A NUL inside Other never matches.
bool SameText(const char* Text, std::string_view Other);

// Writes the document as an XML file to Out, in pieces, without recursion:
// the declaration, then every node below Document. Elements whose content
// holds no text are laid out one child a line, indented (capped at
// CONST_XML_INDENT_MAX_LEVELS); content with text is written as it is, so
// no layout white space ever joins a value. Every value reads back the same
// with LoadFromFile's options: CR is written as "&#13;", a white-space-only
// text, and a text that begins an element's content with white space, begin
// with a character reference (the reader would drop that white space otherwise),
// and a CDATA section that cannot hold its value is written as text. Texts
// side by side are written as the one text they are read back as, and an
// empty text, which XML cannot hold, is left out: writing what was read gives
// the same bytes.
void WriteXmlDocument(pugi::xml_node Document, const std::function<void(std::string_view)>& Out);

}  // namespace orvane
