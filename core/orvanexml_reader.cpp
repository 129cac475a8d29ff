#include "core/orvanexml_reader.h"

#include <algorithm>
#include <cstring>

#include "core/orvanexml_plain.h"

namespace orvane {

std::optional<TXmlFault> ReadXmlDocument(const TXmlSource& Source, pugi::xml_document& Document,
                                         const TXmlRewind& Rewind) {
  Document.reset();
  if (ReadPlainXmlDocument(Source, Document)) return std::nullopt;
  // The quick reader stopped anywhere in the file: the full reader takes it
  // in pieces from its start, straight into the parser's buffer.
  Rewind();
  return ReadExpatXmlDocument(Source, Document, Rewind);
}

std::optional<TXmlFault> ReadXmlDocument(std::string_view File, pugi::xml_document& Document) {
  Document.reset();
  if (ReadPlainXmlDocument(File, Document)) return std::nullopt;
  std::string_view rest = File;
  return ReadExpatXmlDocument(
      [&](char* Buffer, size_t Capacity) {
        const size_t n = std::min(Capacity, rest.size());
        std::memcpy(Buffer, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      },
      Document, [&] { rest = File; });
}

}  // namespace orvane
