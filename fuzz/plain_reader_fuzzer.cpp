// Any bytes as the document file, read by the quick reader of plain
// documents and by the full reader: whatever the quick reader takes, the
// full reader must take too and build node for node the same tree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/orvanexml_plain.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view file(reinterpret_cast<const char*>(Data), Size);
  pugi::xml_document quick;
  if (!orvane::ReadPlainXmlDocument(file, quick)) {
    ORVANE_FUZZ_CHECK(!quick.first_child(), "a refused file left nodes");
    return 0;
  }
  pugi::xml_document full;
  const std::optional<orvane::TXmlFault> fault = orvane::fuzz::ReadInPieces(file, full, 7);
  if (fault)
    orvane::fuzz::FuzzFail("the quick reader took a file the full reader refuses at line " +
                           std::to_string(fault->Line) + ", column " + std::to_string(fault->Column) + ": " +
                           fault->Description);
  const std::string a = orvane::fuzz::NodeByNode(quick);
  const std::string b = orvane::fuzz::NodeByNode(full);
  if (a != b)
    orvane::fuzz::FuzzFail("the readers built different trees:\n--- quick\n" + a + "--- full\n" + b);
  return 0;
}
