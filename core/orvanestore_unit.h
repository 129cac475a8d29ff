// The in-memory document and the path operations that read and change it.
//
// TOrvaneStore owns the document (MainDB). Paths arrive as 8-bit
// Windows-1252 text, still escaped; names and values are converted to the
// document's Unicode before they are compared or stored, and Get's result is
// converted back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace orvane {

// An error of the document platform (a file that cannot be read or written, a
// name that is no XML name, a text XML cannot hold). Not caught by the store:
// it ends the running handler, which reports it to the operator.
class EXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind of one path segment.
enum class TParseState {
  psField,
  psFieldValueFinal,
  psFieldValue,
  psFieldFinal,
  psFieldAttributeValue,
};

class TOrvaneStore {
 public:
  // Replaces the document by the one read from FileName. Throws EXmlError when
  // the file is missing or not well-formed; the document is then empty.
  void LoadFromFile(const std::string& FileName);

  // Writes the whole document to FileName, replacing the file atomically.
  // Throws EXmlError on failure; the file on disk is then left as it was.
  void SaveToFile(const std::string& FileName) const;

  // The document node, and the start node: its first child, taken afresh.
  pugi::xml_node DocumentNode() const { return fDoc; }
  pugi::xml_node StartNode() const { return fDoc.first_child(); }
  pugi::xml_document& MainDB() { return fDoc; }

  // The three path operations, each called with a node of the document and
  // the path as received (still escaped); the result is 8-bit text.
  std::string Get(pugi::xml_node FromNode, std::string_view APath);
  std::string Put(pugi::xml_node FromNode, std::string_view APath);
  std::string Delete(pugi::xml_node FromNode, std::string_view APath);

  // The largest number of children that any node of ANode's subtree has.
  int32_t GetMaxChilds(pugi::xml_node ANode) const;

  // "." -> "\.", "-" -> "\-", "=" -> "\=", in that order.
  static std::string EscapeRequestChars(std::string_view ACh);
  // "\." -> ".", "\-" -> "-", "\=" -> "=", in that order.
  static std::string UnescapeRequestChars(std::string_view ACh);

 private:
  pugi::xml_document fDoc;
};

}  // namespace orvane
