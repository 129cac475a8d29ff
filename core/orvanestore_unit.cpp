#include "core/orvanestore_unit.h"

#include "common/lstring_manager_unit.h"

namespace orvane {

void TOrvaneStore::LoadFromFile(const std::string& FileName) {
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single |
                           pugi::parse_comments | pugi::parse_pi;
  const pugi::xml_parse_result result = fDoc.load_file(FileName.c_str(), options, pugi::encoding_auto);
  if (!result) {
    fDoc.reset();
    if (result.status == pugi::status_file_not_found)
      throw EXmlError("Unable to open file \"" + FileName + "\"");
    throw EXmlError("In '" + FileName + "' (offset " + std::to_string(result.offset) +
                    "): " + result.description());
  }
}

std::string TOrvaneStore::EscapeRequestChars(std::string_view ACh) {
  return SM.MyReplace(SM.MyReplace(SM.MyReplace(ACh, ".", "\\."), "-", "\\-"), "=", "\\=");
}

std::string TOrvaneStore::UnescapeRequestChars(std::string_view ACh) {
  return SM.MyReplace(SM.MyReplace(SM.MyReplace(ACh, "\\.", "."), "\\-", "-"), "\\=", "=");
}

}  // namespace orvane
