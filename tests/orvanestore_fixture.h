// Helpers shared by the document store tests: load a document from text the
// way LoadFromFile reads a file, and show a document as one line.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/orvanestore_unit.h"

namespace orvane::testing {

// pugixml options that read the tests' own compact documents (no layout white
// space, no document type) as TOrvaneStore::LoadFromFile reads them; the
// file tests read through LoadFromFile's own reader (ReadXmlDocument).
inline constexpr unsigned kStoreParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_comments | pugi::parse_pi;

inline void LoadText(TOrvaneStore& store, const std::string& xml) {
  const pugi::xml_parse_result r = store.MainDB().load_string(xml.c_str(), kStoreParseOptions);
  ASSERT_TRUE(r) << r.description() << " in " << xml;
}

// The document (or a node) as compact XML text, without declaration.
inline std::string Dump(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The document of the worked examples: two articles under base.
inline constexpr const char* kTwoArticles =
    "<base><articles>"
    "<article "
    "cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation><prix_vente>2,50</prix_vente></article>"
    "<article cip=\"456\"><cip>456</cip><designation>DOLIPRANE</designation></article>"
    "</articles></base>";

}  // namespace orvane::testing
