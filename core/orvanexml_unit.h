// What the document store needs of XML beyond pugixml: the reader of the
// document file (expat feeding a pugixml document), the checks that keep the
// document writable (names and characters), the DOM view of pugixml's nodes,
// and the writer of the document file.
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

// True when Text matches the XML 1.0 Name production (fifth edition). The empty text,
// malformed UTF-8 and a leading digit, "-" or "." are no names.
bool IsXmlName(std::string_view Text);

// True when every character of Text is an XML 1.0 Char: tab, LF, CR, U+0020
// to U+D7FF, U+E000 to U+FFFD, U+10000 up. Malformed UTF-8 fails.
bool IsXmlText(std::string_view Text);

// Where and why a document file is refused.
struct TXmlFault {
  size_t Line;              // from 1; 0 for a fault of no place (memory ran out)
  size_t Column;            // from 1, in characters
  std::string Description;  // in English, as the XML parser's own messages
};

// Reads File, the whole bytes of a document file, into Document (emptied
// first) with a conforming XML 1.0 parser (expat). Only a well-formed
// document loads, its document type declaration and internal subset
// included; anything else gives the first fault, and Document is then
// empty.
// - Encodings: UTF-8, UTF-16 and UTF-32 (either byte order, told by a byte
//   order mark or by the first bytes "<?"), US-ASCII, Latin-1 (by its
//   registered names: "ISO-8859-1", "latin1", "l1", "IBM819", ...) and
//   Windows-1252 ("windows-1252", "cp1252"). A declaration naming another
//   encoding, or one that its byte order mark or first bytes contradict, is
//   refused.
// - Entities: the five predefined ones, character references and the
//   internal entities the document declares are replaced by their text, as
//   XML requires; the document keeps no document type declaration. Nothing
//   is ever fetched: the external subset and external parameter entities are
//   not read, and a reference whose text lies outside the file (an external
//   entity, or one declared only where the file is not read) is refused
//   rather than loaded without its text. Entity expansion is bounded by the
//   parser's amplification guard.
// - Names: those of the fifth edition of XML 1.0, in a UTF-8 or UTF-32
//   file, although expat takes only the fourth edition's past ASCII: a file
//   refused at such a character (or at an entity reference) is read again
//   with characters expat takes in the same places standing in for them,
//   and the document holds the original characters; faults keep their line
//   and column. A UTF-16 file keeps expat's name characters.
// - Kept: elements with their attributes (those the internal subset gives
//   a default value too), texts, CDATA sections (as CDATA nodes), comments
//   and processing instructions, before, inside and after the document
//   element (not those inside the document type declaration). Line ends read
//   as LF.
// - White space is not kept where it is layout: the spaces, tabs and line
//   ends that directly follow a start tag are skipped, and a text that is
//   nothing but such characters, as the file holds them, makes no node.
//   White space written as a character reference, or coming from an entity,
//   is text like any other, and so is the white space of a text that holds
//   anything else, after its first character.
// No recursion: a document as deep as memory allows reads.
// Plain UTF-8 documents, such as the files the server writes, are read by a
// quicker reader of the same result (ReadPlainXmlDocument).
std::optional<TXmlFault> ReadXmlDocument(std::string_view File, pugi::xml_document& Document);

// The bytes of a document file, read in pieces: puts up to Capacity
// (at least one) next bytes at Buffer and gives their count, 0 at the end.
// May throw; the exception then leaves ReadXmlDocument (Document empty).
using TXmlSource = std::function<size_t(char* Buffer, size_t Capacity)>;

// The parser reads the file in pieces of this many bytes, straight into its
// own buffer.
inline constexpr size_t CONST_XML_READ_PIECE = size_t{1} << 20;

// Sets a TXmlSource back to the first byte of the file. May throw.
using TXmlRewind = std::function<void()>;

// ReadXmlDocument of the bytes that Source gives: the whole file is never
// held at once beside the document, but for a UTF-8 document with names
// that the parser takes only after their characters are replaced (name
// characters of the fifth edition of XML 1.0 that the fourth lacks), which
// is read again, whole, from the start Rewind sets Source back to; without
// Rewind such a document is refused.
std::optional<TXmlFault> ReadXmlDocument(const TXmlSource& Source, pugi::xml_document& Document,
                                         const TXmlRewind& Rewind = {});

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
// by ReadXmlDocument: CR is written as "&#13;", a white-space-only
// text, and a text that begins an element's content with white space, begin
// with a character reference (the reader would drop that white space otherwise),
// and a CDATA section that cannot hold its value is written as text. Texts
// side by side are written as the one text they are read back as, and an
// empty text, which XML cannot hold, is left out: writing what was read gives
// the same bytes.
void WriteXmlDocument(pugi::xml_node Document, const std::function<void(std::string_view)>& Out);

}  // namespace orvane
