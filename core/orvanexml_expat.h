// The full reader of the document file: expat, a conforming XML 1.0 parser,
// feeding a pugixml document. It takes every well-formed document; the
// quick reader (core/orvanexml_plain.h) takes only plain ones, and
// ReadXmlDocument (core/orvanexml_reader.h), the reader to call, chooses.
//
// All texts the document gets are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <pugixml.hpp>

#include "core/orvanexml_source.h"

namespace orvane {

// Where and why a document file is refused.
struct TXmlFault {
  size_t Line;              // from 1; 0 for a fault of no place (memory ran out)
  size_t Column;            // from 1, in characters
  std::string Description;  // in English, as the XML parser's own messages
};

// The parser reads the file in pieces of this many bytes, straight into its
// own buffer.
inline constexpr size_t CONST_XML_READ_PIECE = size_t{1} << 20;

// Reads the document file that Source gives into Document (emptied first)
// with a conforming XML 1.0 parser (expat). Only a well-formed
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
//   and column. So are those that a character reference gives inside the
//   value of an entity declared in the internal subset, which the parser
//   replaces when it reads the declaration and may then read as a name.
//   A UTF-16 file keeps expat's name characters.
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
// The whole file is never held at once beside the document, but for a
// UTF-32 file, which the parser reads as its UTF-8 text. A UTF-8 document
// with names that the parser takes only after their characters are
// replaced (name characters of the fifth edition of XML 1.0 that the fourth
// lacks) is read again in pieces from the start Rewind sets Source back to,
// twice: once to choose the placeholders, once to parse it with them;
// without Rewind such a document is refused.
std::optional<TXmlFault> ReadExpatXmlDocument(const TXmlSource& Source, pugi::xml_document& Document,
                                              const TXmlRewind& Rewind = {});

}  // namespace orvane
