// The reader of the document file to call: the quick reader of plain
// documents first, the full reader when it declines.
#pragma once

#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "core/orvanexml_expat.h"
#include "core/orvanexml_source.h"

namespace orvane {

// Reads the document file that Source gives into Document (emptied first),
// as ReadExpatXmlDocument reads it: only a well-formed document loads, and
// a refused one gives the first fault, with Document empty. A plain document
// (ReadPlainXmlDocument: UTF-8, no document type declaration, ASCII names,
// as the files the server writes) is read by the quick reader, which builds
// the same document in less time; any other file, malformed ones included,
// is read again by the full reader from its start, which Rewind sets Source
// back to. An exception of Source or Rewind leaves Document empty.
std::optional<TXmlFault> ReadXmlDocument(const TXmlSource& Source, pugi::xml_document& Document,
                                         const TXmlRewind& Rewind);

// The same of File, the whole bytes of a document file.
std::optional<TXmlFault> ReadXmlDocument(std::string_view File, pugi::xml_document& Document);

}  // namespace orvane
