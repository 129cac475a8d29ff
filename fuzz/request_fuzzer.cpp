// Requests against a small document, as the server handles them, on the
// store and on the model of its walks (tests/orvanestore_model.h).
//
// The input is a list of messages separated by LF (a message holds any other
// byte, NUL and CR included). Each message goes through the request split
// (fields 1 to 3 at unescaped ";") and GET, PUT or DELETE on the start node
// taken afresh; any std::exception fails that request and the next one runs,
// as in the server. Every input starts again from the same document, which
// has nodes of more children than CONST_KEYED_MIN_CHILDREN (so that the
// store's walks use their indexes), and the budgets are lowered so that a
// runaway path ends quickly.
//
// Checked: the store and the model give the same result, the same reports
// through M, the same exception (kind and text), the same charge and the
// same document after every message. GET never changes the document and
// gives "" or ";"-items, PUT gives "" or "ok", DELETE gives "". After the
// messages, the document saved and loaded again is the same document, or,
// when no document element is left, the save is refused with EXmlError and
// the file is left as it was.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/lstring_manager_unit.h"
#include "core/orvanekeyed_unit.h"
#include "core/orvanestore_unit.h"
#include "fuzz/fuzz_support.h"
#include "tests/orvanestore_model.h"

namespace {

using namespace orvane;
using orvane::fuzz::FuzzFail;

// Elements with attributes, texts, mixed content, a comment, a CDATA section
// and a processing instruction: every kind of node the store handles; and a
// table of many rows, some of them alike in key, name or value, between
// which comments and texts stand, so that the store's walks over it go
// through its index.
std::string StartDocument() {
  std::string xml =
      "<base><articles>"
      "<article "
      "cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation><prix_vente>2,50</prix_vente></article>"
      "<article cip=\"456\"><cip>456</cip><designation>DOLIPRANE</designation></article>"
      "</articles><clients>"
      "<client code=\"C1\"><nom>Dupont</nom><ville>Li\xC3\xA8ge</ville><note><!--vu--></note>"
      "<code><![CDATA[a<b]]></code><ref><?tri x?></ref><mix>x<b/>y</mix><vide/><blanc> </blanc></client>"
      "</clients><rows>";
  for (uint32_t i = 0; i < orvane::CONST_KEYED_MIN_CHILDREN + 8; ++i) {
    const std::string k = std::to_string(i % 12);
    if (i % 9 == 4) xml += "<!--r-->";
    if (i % 11 == 6) xml += "t<b/>";
    if (i % 7 == 3) {
      xml += "<v>" + k + "</v>";
      continue;
    }
    xml += "<row k=\"" + k + "\"" + (i % 5 == 0 ? " j=\"1\"" : "") + "><k>" + k + "</k><v>" +
           std::to_string(i % 3) + "</v>" + (i % 4 == 0 ? "<w>x</w><w>y</w>" : "") + "</row>";
  }
  xml += "</rows></base>";
  return xml;
}

constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_comments | pugi::parse_pi;

// Messages handled per input; the rest of a longer input is ignored.
constexpr size_t kMaxMessages = 64;

// Far below the server's budgets: enough for any path on this document, and
// a runaway path stops after a few milliseconds. The work's budget can stop
// a request before the visits' does.
constexpr orvane::TRequestBudget kBudget{20'000, 64 * 1024, 20'000 * (orvane::CONST_VISIT_WORK + 4)};

// Records every report, so that the store's and the model's can be compared.
class TRecordingSink : public TMessengerSink {
 public:
  bool HasTrace() const override { return true; }
  void TraceLine(const std::string& Line) override { Reports.push_back("trace " + Line); }
  void RefreshTrace() override {}
  void ShowBox(const std::string& Line) override { Reports.push_back("box " + Line); }
  std::vector<std::string> Reports;
};

TRecordingSink& Sink() {
  static TRecordingSink sink;
  static const bool installed = (SetMessengerSink(&sink), true);
  (void)installed;
  return sink;
}

// What one request gave, everything that can be seen from outside.
struct TOutcome {
  std::string Result;
  std::string Failure;  // kind and text of the exception, empty when none
  std::vector<std::string> Reports;
  orvane::TRequestCharge Charge;
  std::string Document;  // node by node
};

template <class TStoreLike, class TRun>
TOutcome Outcome(TStoreLike& Store, const TRun& Run) {
  TOutcome o;
  Sink().Reports.clear();
  try {
    o.Result = Run(Store);
  } catch (const ERequestBudget& e) {
    o.Failure = std::string("budget: ") + e.what();
  } catch (const EXmlError& e) {
    o.Failure = std::string("xml: ") + e.what();
  } catch (const std::exception& e) {
    // A failed request: no reply, the server goes on.
    o.Failure = std::string("other: ") + e.what();
  }
  o.Reports = Sink().Reports;
  o.Charge = Store.LastCharge();
  o.Document = orvane::fuzz::NodeByNode(Store.DocumentNode());
  return o;
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string out;
  for (const std::string& l : Lines) out += "  " + l + "\n";
  return out;
}

// One message, as the server's request handler runs it, on the store and on
// the model.
void HandleMessage(TOrvaneStore& Store, orvane::model::TModelStore& Model, std::string_view Message) {
  const std::string instruction = SM.GetFieldWithEscapeChars(Message, 2, ';');
  const std::string path = SM.GetFieldWithEscapeChars(Message, 3, ';');
  (void)SM.GetFieldWithEscapeChars(Message, 1, ';');  // the identifier, echoed by the server
  const auto run = [&](auto& S) -> std::string {
    if (instruction == "GET") return S.Get(S.StartNode(), path);
    if (instruction == "PUT") return S.Put(S.StartNode(), path);
    if (instruction == "DELETE") return S.Delete(S.StartNode(), path);
    return std::string();
  };
  const std::string before = orvane::fuzz::Outline(Store.DocumentNode());
  const TOutcome store = Outcome(Store, run);
  const TOutcome model = Outcome(Model, run);
  const std::string what = instruction + " " + path;
  ORVANE_FUZZ_CHECK(store.Result == model.Result,
                    what + ": store [" + store.Result + "], model [" + model.Result + "]");
  ORVANE_FUZZ_CHECK(store.Failure == model.Failure,
                    what + ": store [" + store.Failure + "], model [" + model.Failure + "]");
  ORVANE_FUZZ_CHECK(store.Reports == model.Reports,
                    what + ": store\n" + Joined(store.Reports) + "model\n" + Joined(model.Reports));
  ORVANE_FUZZ_CHECK(store.Charge == model.Charge, what + ": store " + std::to_string(store.Charge.Visits) +
                                                      " visits " + std::to_string(store.Charge.Work) +
                                                      " work, model " + std::to_string(model.Charge.Visits) +
                                                      " visits " + std::to_string(model.Charge.Work) +
                                                      " work");
  if (store.Document != model.Document)
    FuzzFail(what + ": the documents differ\n--- store\n" + store.Document + "--- model\n" + model.Document);
  if (!store.Failure.empty()) return;
  if (instruction == "GET") {
    ORVANE_FUZZ_CHECK(store.Result.empty() || store.Result[0] == ';', "GET result [" + store.Result + "]");
    (void)SM.MonTrim(store.Result, ';');
    ORVANE_FUZZ_CHECK(orvane::fuzz::Outline(Store.DocumentNode()) == before,
                      "GET changed the document: " + path);
  } else if (instruction == "PUT") {
    ORVANE_FUZZ_CHECK(store.Result.empty() || store.Result == "ok", "PUT result [" + store.Result + "]");
  } else if (instruction == "DELETE") {
    ORVANE_FUZZ_CHECK(store.Result.empty(), "DELETE result [" + store.Result + "]");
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
  Sink();
  static const std::string document = StartDocument();
  TOrvaneStore store;
  if (!store.MainDB().load_string(document.c_str(), kParseOptions))
    FuzzFail("the start document does not parse");
  store.SetRequestBudget(kBudget);
  orvane::model::TModelStore model;
  if (!model.Load(document, kParseOptions)) FuzzFail("the start document does not parse");
  model.SetRequestBudget(kBudget);

  const std::string_view input(reinterpret_cast<const char*>(Data), Size);
  size_t begin = 0;
  for (size_t count = 0; count < kMaxMessages && begin <= input.size(); ++count) {
    size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    HandleMessage(store, model, input.substr(begin, end - begin));
    begin = end + 1;
  }
  CheckSaveAndLoad(store);
  return 0;
}
