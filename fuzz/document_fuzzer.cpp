// Any bytes as the document file: read, write, read back, write again.
//
// The full reader, given the file in small pieces (each call asks its
// source again, names of the fifth edition included), must read what the
// reader of a whole file reads, or refuse it too: where and why may differ,
// as the parser tells some faults by where its piece ends. A file that does not load (EXmlError) is an
// allowed outcome, and so is a refused save when the document read has no document element. Otherwise the
// file written must load, the document read back must be the document first read, and writing it again must
// give the same bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/orvanestore_unit.h"
#include "core/orvanexml_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane;
using orvane::fuzz::FuzzFail;

// The document read, or the fault.
std::string Described(const std::optional<TXmlFault>& Fault, const pugi::xml_document& Document) {
  if (!Fault) return orvane::fuzz::Outline(Document);
  return std::to_string(Fault->Line) + ":" + std::to_string(Fault->Column) + " " + Fault->Description;
}

void Save(const TOrvaneStore& Store, const std::string& File, const char* What) {
  try {
    Store.SaveToFile(File);
  } catch (const std::exception& e) {
    FuzzFail(std::string(What) + ": SaveToFile failed: " + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  orvane::fuzz::DroppingSink();
  const std::string input = orvane::fuzz::TempFile("input.xml");
  const std::string first = orvane::fuzz::TempFile("first.xml");
  const std::string second = orvane::fuzz::TempFile("second.xml");
  orvane::fuzz::WriteBytes(input, Data, Size);

  const std::string_view file(reinterpret_cast<const char*>(Data), Size);
  pugi::xml_document whole, cut;
  const std::optional<TXmlFault> wholeFault = ReadXmlDocument(file, whole);
  const std::optional<TXmlFault> cutFault = orvane::fuzz::ReadInPieces(file, cut, 1 + Size % 5);
  if (wholeFault.has_value() != cutFault.has_value() ||
      (!wholeFault && orvane::fuzz::Outline(whole) != orvane::fuzz::Outline(cut)))
    FuzzFail("the pieces changed the read:\n--- whole\n" + Described(wholeFault, whole) +
             "\n--- in pieces\n" + Described(cutFault, cut));

  TOrvaneStore store;
  try {
    store.LoadFromFile(input);
  } catch (const EXmlError&) {
    return 0;
  }
  if (!store.MainDB().document_element()) {
    bool refused = false;
    try {
      store.SaveToFile(first);
    } catch (const EXmlError&) {
      refused = true;
    }
    ORVANE_FUZZ_CHECK(refused, "a document without document element was saved");
    return 0;
  }
  Save(store, first, "first write");

  TOrvaneStore back;
  try {
    back.LoadFromFile(first);
  } catch (const std::exception& e) {
    FuzzFail(std::string("the written file does not load: ") + e.what());
  }
  const std::string read = orvane::fuzz::Outline(store.DocumentNode());
  const std::string readBack = orvane::fuzz::Outline(back.DocumentNode());
  if (read != readBack)
    FuzzFail("the document read back differs:\n--- read\n" + read + "--- read back\n" + readBack);

  Save(back, second, "second write");
  ORVANE_FUZZ_CHECK(orvane::fuzz::ReadBytes(first) == orvane::fuzz::ReadBytes(second),
                    "the two written files differ");
  return 0;
}
