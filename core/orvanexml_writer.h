// The writer of the document file.
//
// All texts here are UTF-8, as the document holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <pugixml.hpp>

namespace orvane {

// Indentation of the document file: two spaces a level, never deeper than
// this many levels. One request can build a chain as deep as its path has
// segments, and with full indentation the file would grow with the square
// of the depth.
inline constexpr size_t CONST_XML_INDENT_MAX_LEVELS = 32;

// The declaration that opens the document file.
inline constexpr std::string_view CONST_XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Writes the document as an XML file to Out, in pieces, without recursion:
// the declaration, then every node below Document. Elements whose content
// holds no text are laid out one child a line, indented (capped at
// CONST_XML_INDENT_MAX_LEVELS); content with text is written as it is, so
// no layout white space ever joins a value. Every value reads back the same
// by the readers of the document file: CR is written as "&#13;", a white-space-only
// text, and a text that begins an element's content with white space, begin
// with a character reference (the reader would drop that white space otherwise),
// and a CDATA section that cannot hold its value is written as text. Texts
// side by side are written as the one text they are read back as, and an
// empty text, which XML cannot hold, is left out: writing what was read gives
// the same bytes.
void WriteXmlDocument(pugi::xml_node Document, const std::function<void(std::string_view)>& Out);

}  // namespace orvane
