// Requests against a small document, as the server handles them.
//
// The input is a list of messages separated by LF (a message holds any other
// byte, NUL and CR included). Each message goes through the request split
// (fields 1 to 3 at unescaped ";") and GET, PUT or DELETE on the start node
// taken afresh; any std::exception fails that request and the next one runs,
// as in the server. Every input starts again from the same document, and the
// budgets are lowered so that a runaway path ends quickly.
//
// Checked: GET never changes the document and gives "" or ";"-items, PUT
// gives "" or "ok", DELETE gives "". After the messages, the document saved
// and loaded again is the same document, or, when no document element is
// left, the save is refused with EXmlError and the file is left as it was.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/lstring_manager_unit.h"
#include "core/orvanestore_unit.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane;
using orvane::fuzz::FuzzFail;

// Elements with attributes, texts, mixed content, a comment, a CDATA section
// and a processing instruction: every kind of node the store handles.
constexpr const char* kStartDocument =
    "<base><articles>"
    "<article "
    "cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation><prix_vente>2,50</prix_vente></article>"
    "<article cip=\"456\"><cip>456</cip><designation>DOLIPRANE</designation></article>"
    "</articles><clients>"
    "<client code=\"C1\"><nom>Dupont</nom><ville>Li\xC3\xA8ge</ville><note><!--vu--></note>"
    "<code><![CDATA[a<b]]></code><ref><?tri x?></ref><mix>x<b/>y</mix><vide/><blanc> </blanc></client>"
    "</clients></base>";

constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_comments | pugi::parse_pi;

// Messages handled per input; the rest of a longer input is ignored.
constexpr size_t kMaxMessages = 64;

// Far below the server's budgets: enough for any path on this document, and
// a runaway path stops after a few milliseconds.
constexpr orvane::TRequestBudget kBudget{20'000, 64 * 1024};

// One message, as the server's request handler runs it.
void HandleMessage(TOrvaneStore& Store, std::string_view Message) {
  const std::string instruction = SM.GetFieldWithEscapeChars(Message, 2, ';');
  const std::string path = SM.GetFieldWithEscapeChars(Message, 3, ';');
  (void)SM.GetFieldWithEscapeChars(Message, 1, ';');  // the identifier, echoed by the server
  try {
    if (instruction == "GET") {
      const std::string before = orvane::fuzz::Outline(Store.DocumentNode());
      const std::string result = Store.Get(Store.StartNode(), path);
      ORVANE_FUZZ_CHECK(result.empty() || result[0] == ';', "GET result [" + result + "]");
      (void)SM.MonTrim(result, ';');
      ORVANE_FUZZ_CHECK(orvane::fuzz::Outline(Store.DocumentNode()) == before,
                        "GET changed the document: " + path);
    } else if (instruction == "PUT") {
      const std::string result = Store.Put(Store.StartNode(), path);
      ORVANE_FUZZ_CHECK(result.empty() || result == "ok", "PUT result [" + result + "]");
    } else if (instruction == "DELETE") {
      const std::string result = Store.Delete(Store.StartNode(), path);
      ORVANE_FUZZ_CHECK(result.empty(), "DELETE result [" + result + "]");
    }
  } catch (const std::exception&) {
    // A failed request: no reply, the server goes on.
  }
}

// The document after the requests must survive the file.
void CheckSaveAndLoad(TOrvaneStore& Store) {
  const std::string file = orvane::fuzz::TempFile("globaldb.xml");
  if (!Store.MainDB().document_element()) {
    const std::string marker = "<old/>";
    orvane::fuzz::WriteBytes(file, reinterpret_cast<const uint8_t*>(marker.data()), marker.size());
    bool refused = false;
    try {
      Store.SaveToFile(file);
    } catch (const EXmlError&) {
      refused = true;
    }
    ORVANE_FUZZ_CHECK(refused, "a document without document element was saved");
    ORVANE_FUZZ_CHECK(orvane::fuzz::ReadBytes(file) == marker, "a refused save changed the file");
    return;
  }
  try {
    Store.SaveToFile(file);
  } catch (const std::exception& e) {
    FuzzFail(std::string("SaveToFile failed: ") + e.what());
  }
  TOrvaneStore back;
  try {
    back.LoadFromFile(file);
  } catch (const std::exception& e) {
    FuzzFail(std::string("the saved file does not load: ") + e.what());
  }
  const std::string before = orvane::fuzz::Outline(Store.DocumentNode());
  const std::string after = orvane::fuzz::Outline(back.DocumentNode());
  if (before != after)
    FuzzFail("the document read back differs:\n--- saved\n" + before + "--- read\n" + after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  orvane::fuzz::DroppingSink();
  TOrvaneStore store;
  if (!store.MainDB().load_string(kStartDocument, kParseOptions))
    FuzzFail("the start document does not parse");
  store.SetRequestBudget(kBudget);

  const std::string_view input(reinterpret_cast<const char*>(Data), Size);
  size_t start = 0;
  for (size_t count = 0; count < kMaxMessages && start <= input.size(); ++count) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    HandleMessage(store, input.substr(start, end - start));
    start = end + 1;
  }
  CheckSaveAndLoad(store);
  return 0;
}
