// The quick reader of the document file, for the files the server writes
// and files like them. ReadXmlDocument (core/orvanexml_reader.h) is the
// reader to call: it falls back on the full reader where this one declines.
#pragma once

#include <cstddef>
#include <string_view>

#include <pugixml.hpp>

#include "core/orvanexml_source.h"

namespace orvane {

// Reads File, the whole bytes of a document file, into Document (empty on
// entry) when it is a plain document: UTF-8 (with or without a byte order
// mark, declared as such if its encoding is declared), with no document type
// declaration, names of ASCII letters, digits and "_:.-" only, at most 16
// attributes an element, and well-formed. Document then holds exactly what
// the full reader builds of the same file. Returns false, with Document
// empty, for every other file, malformed ones included: the full reader then
// reads it and tells its fault.
bool ReadPlainXmlDocument(std::string_view File, pugi::xml_document& Document);

// The same of the file that Source gives, which goes through a window of its
// own of about a mebibyte (larger only to hold a piece of markup longer than
// that). After false, the source stands anywhere in the file. An exception
// of Source leaves Document empty.
bool ReadPlainXmlDocument(const TXmlSource& Source, pugi::xml_document& Document);

}  // namespace orvane
