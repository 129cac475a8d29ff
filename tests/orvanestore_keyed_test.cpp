// The store against the model of its walks (tests/orvanestore_model.h): the
// store, with keyed lookups (indexes for nodes with many children), and the
// model, a plain scan, hold the same document; every operation must give
// both the same result, the same reports, the same failure, the same charge
// and the same document afterwards.
#include "core/orvanestore_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/lstring_manager_unit.h"
#include "core/orvanepath_unit.h"
#include "core/orvanexml_writer.h"
#include "tests/orvanestore_fixture.h"
#include "tests/orvanestore_model.h"
#include "tests/recording_sink.h"

namespace orvane {

// Counts the allocations made through operator new while counting is on.
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocations{0};

}  // namespace orvane

void* operator new(std::size_t size) {
  if (orvane::gCountAllocations) ++orvane::gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would see std::free given what operator new
// returned and warn of a mismatch that this pair of replacements does not have.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane {
namespace {

using model::TModelStore;
using testing::Dump;
using testing::LoadText;

void LoadModel(TModelStore& model, const std::string& xml) {
  ASSERT_TRUE(model.Load(xml, testing::kStoreParseOptions)) << xml;
}

// What one operation gave, everything that can be seen from outside.
struct TOutcome {
  std::string Result;
  std::string Failure;  // kind and text of the exception, empty when none
  std::vector<std::string> Boxes;
  std::string Document;
  TRequestCharge Charge;  // what it counted against its budget
  uint64_t Held = 0;      // the document's size as the store keeps it

  bool operator==(const TOutcome&) const = default;
};

enum class TOp { Get, Put, Delete };

const char* OpName(TOp op) { return op == TOp::Get ? "GET" : op == TOp::Put ? "PUT" : "DELETE"; }

// What Run does to store (a TOrvaneStore or a TModelStore): its result,
// failure, reports, charge and document.
template <class TStoreLike>
TOutcome Outcome(TStoreLike& store, testing::RecordingSink& sink, const std::function<std::string()>& Run) {
  TOutcome o;
  sink.Clear();
  try {
    o.Result = Run();
  } catch (const ERequestBudget& e) {
    o.Failure = std::string("budget: ") + e.what();
  } catch (const EXmlError& e) {
    o.Failure = std::string("xml: ") + e.what();
  }
  o.Boxes = sink.boxes;
  o.Charge = store.LastCharge();
  // Through the document node: MainDB() would drop the indexes under test.
  o.Document = Dump(store.DocumentNode());
  o.Held = store.DocumentHeld();
  // Kept up as the document changes, it is what a count afresh gives.
  EXPECT_EQ(o.Held, store_detail::SubtreeHeld(store.DocumentNode()));
  return o;
}

template <class TStoreLike>
TOutcome RunOp(TStoreLike& store, testing::RecordingSink& sink, TOp op, const std::string& path) {
  return Outcome(store, sink, [&] {
    switch (op) {
      case TOp::Get: return store.Get(store.StartNode(), path);
      case TOp::Put: return store.Put(store.StartNode(), path);
      default: return store.Delete(store.StartNode(), path);
    }
  });
}

template <class TStoreLike>
std::string FileText(const TStoreLike& store) {
  std::string out;
  WriteXmlDocument(store.DocumentNode(), [&](std::string_view piece) { out.append(piece); });
  return out;
}

// Random documents and paths over a small alphabet of names, attributes and
// values, so that keys collide often: many same-named siblings under a few
// hubs (enough for indexes), values that hold escaped characters, texts and
// comments among the elements, elements with no, one or several children.
class TRandomCase {
 public:
  explicit TRandomCase(uint32_t seed) : fRng(seed) {}

  std::string Document() {
    std::string xml = "<base>";
    const int hubs = 1 + Pick(3);
    for (int h = 0; h < hubs; ++h) {
      xml += "<h>";
      Children(xml, 20 + Pick(100), 2);
      xml += "</h>";
      if (Pick(2)) xml += "<a k=\"1\"><b>1</b></a>";
    }
    xml += "</base>";
    return xml;
  }

  TOp Op() {
    const int r = Pick(10);
    return r < 4 ? TOp::Get : r < 7 ? TOp::Put : TOp::Delete;
  }

  std::string Path(TOp op) {
    if (Pick(2)) return Shaped(op);
    std::string path;
    const int n = 1 + Pick(5);
    if (Pick(4)) path = Pick(8) ? "h" : ".base.h";
    for (int i = 0; i < n; ++i) {
      if (!path.empty()) path += '.';
      path += Segment();
    }
    if (Pick(20) == 0) path += '.';  // a trailing empty segment
    return path;
  }

  // A row as an import puts it: a prefix that names the row's element
  // (mostly by an attribute key, new or already there) and the rest of each
  // of its paths, mostly one Name=Value each, with the shapes that must not
  // be added at once: a name given twice, deeper paths, refused names and
  // texts, step-ups, other kinds.
  // A row's paths: (segment, value) pairs, each path the segment and the
  // value escaped. A value sometimes stands in the segment unescaped, where
  // its "." or "=" make more segments.
  void Row(std::string& prefix, std::vector<std::pair<std::string, std::string>>& rests) {
    // (Documents of several hubs reach several elements through "h".)
    static const char* const prefixes[] = {"h.a-k=",       "h.a-k=",  "h.b-j=", "h.a=", "h",
                                           "h.a-k=1.c-j=", "h..a-k=", "a-k=",   "a-k=", "c-j="};
    prefix = prefixes[Pick(10)];
    // Keys the document has, and new ones (each made again now and then).
    if (prefix.back() == '=')
      prefix += Pick(4) == 0 ? EscapedValue() : std::to_string(Pick(2) ? Pick(8) : 100 + Pick(400));
    if (Pick(30) == 0) prefix += '\\';  // escapes the "." after it
    rests.clear();
    static const char* const names[] = {"b", "c", "d", "e", "b", "#text", "1x"};
    static const char* const segments[] = {".d.e=", ".b-k=", ".b\\=", ".=", "..b="};
    for (int n = 1 + Pick(6); n > 0; --n) {
      const int form = Pick(20);
      if (form < 12) {
        const std::string segment = std::string(".") + names[Pick(form < 10 ? 5 : 7)] + "=";
        if (Pick(6))
          rests.push_back({segment, RowValue()});
        else
          rests.push_back({segment + RowValue(), ""});
      } else if (form < 14) {
        rests.push_back({segments[Pick(5)], RowValue()});
      } else if (form < 15) {
        rests.push_back({"..b=1", ""});
      } else if (form < 16) {
        rests.push_back({".b", ""});
      } else if (form < 17) {
        rests.push_back({".b-k=1", ""});
      } else {
        rests.push_back({"." + Segment(), ""});
      }
    }
  }

  TRequestBudget Budget() {
    // Small enough that runaway step-ups end fast, often small enough to
    // stop a request half way.
    TRequestBudget b;
    b.MaxNodeVisits = Pick(3) ? 10 + Pick(5000) : 200000;
    b.MaxResultBytes = Pick(4) ? (1u << 20) : 5 + Pick(400);
    // Often a budget of work that runs out near the visits' one, so that
    // either can stop a request first.
    if (Pick(2)) b.MaxWork = b.MaxNodeVisits * (CONST_VISIT_WORK + Pick(6));
    // Now and then a Put may add only a few nodes or bytes.
    if (Pick(6) == 0) b.MaxNewNodes = Pick(12);
    if (Pick(6) == 0) b.MaxStoredBytes = Pick(60);
    return b;
  }
  // Mostly no bound in reach; now and then one a little above what the
  // document, of size Held, holds.
  uint64_t DocumentLimit(uint64_t Held) { return Pick(8) == 0 ? Held + Pick(600) : CONST_MAX_DOCUMENT_BYTES; }

 private:
  int Pick(int n) { return static_cast<int>(fRng() % static_cast<uint32_t>(n)); }

  const char* Name() {
    static const char* const names[] = {"a", "a", "a", "b", "b", "c", "#text", "h", "#comment"};
    return names[Pick(9)];
  }
  const char* Value() {
    static const char* const values[] = {"1", "2", "3", "1", "x.y", "a-b", "p=q", "", "\xE9t\xE9"};
    return values[Pick(9)];
  }
  const char* XmlValue(const char* v) {
    return std::string(v) == "\xE9t\xE9" ? "\xC3\xA9t\xC3\xA9" : v;  // the document is UTF-8
  }
  // A value of a row's path, as the table holds it: also with backslashes,
  // which no escaping protects.
  std::string RowValue() {
    static const char* const odd[] = {"a\\", "\\", "x\\.y", "\\=1", "a\\b", "a\x01"};
    return Pick(8) == 0 ? odd[Pick(6)] : Value();
  }
  std::string EscapedValue() {
    if (Pick(25) == 0) return "a\x01";  // refused once its element is attached
    const std::string v = Value();
    return Pick(6) ? EscapeRequestChars(v) : v;
  }

  void Children(std::string& xml, int count, int depth) {
    for (int i = 0; i < count; ++i) {
      const int kind = Pick(20);
      if (kind == 0) {
        xml += "<!--c-->";
        continue;
      }
      if (kind == 1) {
        xml += XmlValue(Value());
        xml += "<c/>";  // a text never stands next to another text
        continue;
      }
      const char* name = Pick(5) ? "a" : Pick(2) ? "b" : "c";
      xml += std::string("<") + name;
      if (Pick(10) < 7) xml += std::string(" k=\"") + XmlValue(Value()) + "\"";
      if (Pick(10) < 3) xml += std::string(" j=\"") + XmlValue(Value()) + "\"";
      xml += ">";
      const int content = Pick(20);
      if (content < 8) {
        xml += XmlValue(Value());
      } else if (content < 10) {
        xml += "<b>" + std::string(XmlValue(Value())) + "</b>";
      } else if (content < 13) {
        xml += "<b>" + std::string(XmlValue(Value())) + "</b><c>2</c>";
      } else if (content == 13 && depth > 0) {
        Children(xml, 30 + Pick(20), depth - 1);  // a nested hub
      } else if (content == 14) {
        xml += "<!--1-->";
      }
      xml += std::string("</") + name + ">";
    }
  }

  // A name with a test on one of the two values that most children bear.
  std::string Tested() {
    std::string t = Pick(4) ? "a" : "b";
    switch (Pick(3)) {
      case 0: return t;
      case 1: return t + "=" + (Pick(2) ? "1" : "2");
      default: return t + "-k=" + (Pick(2) ? "1" : "2");
    }
  }

  // The shapes that matter most: step-ups from tested children of a hub
  // (Delete then removes siblings of the level that walks them), values set
  // on every child of a name, keys created and found again.
  std::string Shaped(TOp op) {
    const std::string one = Pick(2) ? "1" : "2";
    switch (op) {
      case TOp::Get:
        switch (Pick(4)) {
          case 0: return "h." + Tested() + "..a";
          case 1: return "h." + Tested() + ".." + Tested() + "..b";
          case 2: return "h." + Tested() + ".b";
          default: return "h.a-k=" + one + ".b..." + Tested() + "..c";
        }
      case TOp::Put:
        switch (Pick(4)) {
          case 0: return "h.a=" + one;
          case 1: return "h." + std::string(Pick(2) ? "a" : "b") + "-k=" + one + ".b=" + one;
          case 2: return "h.a-k=" + std::to_string(Pick(6)) + "=" + one;
          default: return "h.b=" + one;
        }
      default:
        switch (Pick(5)) {
          case 0: return "h." + Tested() + "..a";
          case 1: return "h." + Tested() + ".b...a";
          case 2: return "h." + Tested() + ".." + Tested() + ".b";
          case 3: return "h." + Tested() + "..b";
          default: return "h.a";
        }
    }
  }

  std::string Segment() {
    const int form = Pick(40);
    if (form < 5) return "";                                           // step up
    if (form < 15) return Name();                                      // Name
    if (form < 21) return std::string(Name()) + "=" + EscapedValue();  // Name=Value
    if (form < 33) {                                                   // Name-Attr=Value
      return std::string(Name()) + "-" + (Pick(4) ? "k" : "j") + "=" + EscapedValue();
    }
    if (form < 35) return std::string(Name()) + "-k";  // no kind
    if (form < 36) return "=" + EscapedValue();
    if (form < 37) return "a\\.b";  // a name with a "."
    std::string junk;               // anything at all
    static const char alphabet[] = "ab-=\\.k1";
    for (int i = Pick(5); i >= 0; --i) junk += alphabet[Pick(8)];
    return junk;
  }

  std::mt19937 fRng;
};

// ReadAhead follows paths of the keyed form from the start node to the
// child they name, and only those; it changes neither the document nor the
// indexes, whatever it is given.
TEST(OrvaneStoreKeyedTest, ReadAheadFollowsOnlyTheKeyedFormAndChangesNothing) {
  std::string xml = "<base><list>";
  for (int i = 0; i < 100; ++i)
    xml += "<item code=\"" + std::to_string(i) + "\"><v>" + std::to_string(i) + "</v><w>x</w></item>";
  xml += "</list><other/></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  const std::string_view good = "list.item-code=5.v";
  // No index yet; then an index (the first walk's scan makes it), but none
  // of its lookups by that attribute until a walk has asked for them.
  EXPECT_EQ(store.ReadAhead({&good, 1}), 0u);
  EXPECT_EQ(store.Get(store.StartNode(), "list.item-code=7.v"), ";7");
  ASSERT_EQ(store.IndexCount(), 1u);
  EXPECT_EQ(store.ReadAhead({&good, 1}), 0u);
  EXPECT_EQ(store.Get(store.StartNode(), "list.item-code=7.v"), ";7");
  const std::string before = Dump(store.DocumentNode());
  const size_t indexes = store.IndexCount();
  struct TCase {
    const char* Path;
    size_t Followed;
  } cases[] = {
      {"list.item-code=5.v", 1},
      {"list.item-code=5", 1},
      {"list.item-code=5.v=9", 1},
      {"list.item-code=999.v", 0},
      {"list.item-name=5.v", 0},
      {"list.item=5", 0},
      {"list.thing-code=5.v", 0},
      {"other.item-code=5", 0},
      {"nothing.item-code=5", 0},
      {"list\\.x.item-code=5", 0},
      {"list.item-code=5\\.v", 0},
      {"list.item-code=\xE9", 0},
      {"", 0},
      {".", 0},
      {"..", 0},
      {"list", 0},
      {"list.", 0},
      {"list.item-code=", 0},
      {"list.-code=5", 0},
      {".list.item-code=5", 0},
      {"list..item-code=5", 0},
  };
  std::vector<std::string_view> all;
  size_t followed = 0;
  for (const TCase& c : cases) {
    const std::string_view path = c.Path;
    EXPECT_EQ(store.ReadAhead({&path, 1}), c.Followed) << c.Path;
    all.push_back(path);
    followed += c.Followed;
  }
  EXPECT_EQ(store.ReadAhead(all), followed);
  // At most CONST_READ_AHEAD_MAX of a batch.
  const std::vector<std::string_view> many(CONST_READ_AHEAD_MAX + 9, good);
  EXPECT_EQ(store.ReadAhead(many), CONST_READ_AHEAD_MAX);
  EXPECT_EQ(Dump(store.DocumentNode()), before);
  EXPECT_EQ(store.IndexCount(), indexes);
  // A removed child is not followed; the others still are.
  const std::string_view zero = "list.item-code=0.v";
  EXPECT_EQ(store.ReadAhead({&zero, 1}), 1u);
  EXPECT_EQ(store.Delete(store.StartNode(), "list.item"), "");  // the first one
  EXPECT_EQ(store.Get(store.StartNode(), zero), "");
  EXPECT_EQ(store.ReadAhead({&zero, 1}), 0u);
  const std::string_view six = "list.item-code=6.w";
  EXPECT_EQ(store.ReadAhead({&six, 1}), 1u);
}

TEST(OrvaneStoreKeyedTest, AgreesWithTheModelOnRandomDocumentsAndPaths) {
  testing::RecordingSink sink;
  size_t mostIndexes = 0;
  int failures = 0;
  int workFailures = 0;      // failures by the budget of work
  int documentFailures = 0;  // failures by the bound of the document
  int addedFailures = 0;     // failures by what one Put may add
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    TRandomCase rc(seed);
    const std::string xml = rc.Document();
    TOrvaneStore keyed;
    TModelStore scan;
    LoadText(keyed, xml);
    LoadModel(scan, xml);
    std::vector<std::string> recent;  // read ahead before each operation
    for (int step = 0; step < 250; ++step) {
      const TOp op = rc.Op();
      const std::string path = rc.Path(op);
      if (recent.size() == 6) recent.erase(recent.begin());
      recent.push_back(path);
      const std::vector<std::string_view> ahead(recent.begin(), recent.end());
      keyed.ReadAhead(ahead);
      const TRequestBudget budget = rc.Budget();
      keyed.SetRequestBudget(budget);
      scan.SetRequestBudget(budget);
      const uint64_t limit = rc.DocumentLimit(scan.DocumentHeld());
      keyed.SetDocumentLimit(limit);
      scan.SetDocumentLimit(limit);
      const TOutcome k = RunOp(keyed, sink, op, path);
      const TOutcome s = RunOp(scan, sink, op, path);
      mostIndexes = std::max(mostIndexes, keyed.IndexCount());
      if (!s.Failure.empty()) ++failures;
      if (s.Failure.find("units of work") != std::string::npos) ++workFailures;
      ASSERT_EQ(k.Result, s.Result) << "seed " << seed << " step " << step << " " << OpName(op) << " "
                                    << path;
      ASSERT_EQ(k.Failure, s.Failure)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Boxes, s.Boxes) << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Document, s.Document)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Charge.Visits, s.Charge.Visits)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Charge.Work, s.Charge.Work)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Charge.NewNodes, s.Charge.NewNodes)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Charge.StoredBytes, s.Charge.StoredBytes)
          << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      ASSERT_EQ(k.Held, s.Held) << "seed " << seed << " step " << step << " " << OpName(op) << " " << path;
      if (s.Failure.find("the document would hold") != std::string::npos) ++documentFailures;
      if (s.Failure.find("after storing") != std::string::npos ||
          s.Failure.find("after creating") != std::string::npos)
        ++addedFailures;
    }
    EXPECT_EQ(FileText(keyed), FileText(scan)) << "seed " << seed;
  }
  // The runs did use indexes, and did meet the budget.
  EXPECT_GT(mostIndexes, 0u);
  EXPECT_GT(failures, 0);
  EXPECT_GT(workFailures, 0);
  EXPECT_GT(documentFailures, 0);
  EXPECT_GT(addedFailures, 0);
  EXPECT_LT(workFailures, failures);
}

// The path a row's path stands for.
std::string PathOf(const std::string& Prefix, const TOrvaneStore::TRowPath& Path) {
  return Prefix + std::string(Path.Segment) + EscapeRequestChars(Path.Value);
}

// A row put at once gives what the model gives for its paths put one by one
// once its values are known to be XML text: the same document, reports,
// failure and charge, also when the paths after the first are walked from
// the row's new element. A row holding a value XML cannot hold changes
// nothing.
TEST(OrvaneStoreKeyedTest, PutRowDoesWhatItsPathsDo) {
  testing::RecordingSink sink;
  int quickRows = 0;
  int failures = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    TRandomCase rc(seed);
    const std::string xml = rc.Document();
    {
      TOrvaneStore rows;
      TModelStore paths;
      LoadText(rows, xml);
      LoadModel(paths, xml);
      std::string prefix;
      std::vector<std::pair<std::string, std::string>> rests;
      for (int step = 0; step < 150; ++step) {
        rc.Row(prefix, rests);
        std::vector<TOrvaneStore::TRowPath> row;
        for (const auto& [segment, value] : rests) row.push_back({segment, value});
        // Mostly room enough; sometimes a budget that the row's paths pass.
        TRequestBudget budget;
        if (rc.Op() == TOp::Delete) budget = rc.Budget();
        rows.SetRequestBudget(budget);
        paths.SetRequestBudget(budget);
        std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + prefix;
        for (const auto& [segment, value] : rests) where += " | " + segment + " " + value;

        const TOutcome byRow = Outcome(rows, sink, [&] {
          rows.PutRow(rows.StartNode(), prefix, row);
          return std::string();
        });
        const TOutcome byPath = Outcome(paths, sink, [&] {
          // A value XML cannot hold refuses the row before its first path.
          for (const auto& [segment, value] : rests)
            if (!IsXmlText(AnsiToUtf8(value)))
              throw EXmlError("TOrvaneStore.Put: a character of " + store_detail::Quoted(AnsiToUtf8(value)) +
                              " cannot be held in XML");
          for (const auto& [segment, value] : rests)
            paths.Put(paths.StartNode(), prefix + segment + EscapeRequestChars(value));
          return std::string();
        });

        ASSERT_EQ(byRow.Failure, byPath.Failure) << where;
        ASSERT_EQ(byRow.Boxes, byPath.Boxes) << where;
        ASSERT_EQ(byRow.Document, byPath.Document) << where;
        if (!byPath.Failure.empty()) ++failures;
        ASSERT_EQ(byRow.Charge.Visits, byPath.Charge.Visits) << where;
        ASSERT_EQ(byRow.Charge.Work, byPath.Charge.Work) << where;
      }
      EXPECT_EQ(FileText(rows), FileText(paths)) << "seed " << seed;
      quickRows += static_cast<int>(rows.RowPathsFromRow());
    }
  }
  EXPECT_GT(quickRows, 150) << quickRows;  // the rows did take the way from their element
  EXPECT_GT(failures, 0);
}

// An import's rows into a document that has none of them: every value after
// the first is walked from the row's element, counting what its whole path
// counts, and the indexes know of each.
TEST(OrvaneStoreKeyedTest, PutRowFillsNewRowsAtOnce) {
  TOrvaneStore rows, paths;
  LoadText(rows, "<base><h/></base>");
  LoadText(paths, "<base><h/></base>");
  const std::vector<TOrvaneStore::TRowPath> rests = {
      {".code=", "X"}, {".name=", "n.1"}, {".price=", "2,5"}, {".name2=", ""}, {".n\xE9=", "\xE9-"}};
  for (int i = 0; i < 300; ++i) {
    const std::string prefix = "h.row-code=" + std::to_string(i % 200);
    rows.PutRow(rows.StartNode(), prefix, rests);
    TRequestCharge first;
    for (size_t k = 0; k < rests.size(); ++k) {
      paths.Put(paths.StartNode(), PathOf(prefix, rests[k]));
      if (k == 0) first = paths.LastCharge();
    }
    // A new row's later values are walked from its element; a row that is
    // there already is walked in full for each value. Either way the charge
    // is the whole path's.
    EXPECT_EQ(rows.RowPathsFromRow(), (i < 200 ? i + 1 : 200) * (rests.size() - 1)) << i;
    EXPECT_EQ(rows.LastCharge(), paths.LastCharge()) << i;
    ASSERT_NE(first, paths.LastCharge()) << i;
  }
  EXPECT_EQ(Dump(rows.DocumentNode()), Dump(paths.DocumentNode()));
  EXPECT_GT(rows.IndexCount(), 0u);
  // Found again through the index that the quick values went through.
  EXPECT_EQ(rows.Get(rows.StartNode(), "h.row-code=150.name"), ";n.1");
  EXPECT_EQ(rows.Get(rows.StartNode(), "h.row-code=150.n\xE9"), ";\xE9-");
  EXPECT_EQ(rows.Put(rows.StartNode(), "h.row-code=150.price=3"), "ok");
  EXPECT_EQ(rows.Get(rows.StartNode(), "h.row-code=150.price"), ";3");
}

// Budgets around what a new row's paths count: the row stops where its
// paths, put one by one, pass the budget, and not before.
TEST(OrvaneStoreKeyedTest, PutRowStopsWhereItsPathsPassTheBudget) {
  std::string xml = "<base><h>";
  for (int i = 0; i < 100; ++i) xml += "<row code=\"" + std::to_string(i) + "\"><v>1</v></row>";
  xml += "</h></base>";
  const std::string prefix = "h.row-code=new";
  int failures = 0;
  // The first path puts a value, or puts nothing below the new row (a
  // segment of no kind): then it counts least.
  using TRow = std::vector<TOrvaneStore::TRowPath>;
  for (const TRow& rests : {TRow{{".code=", "new"}, {".v=", "2"}, {".w=", "3"}, {".x=", "4"}},
                            TRow{{".code=1.d=", "2"}, {".v=", "2"}, {".w=", "3"}, {".x=", "4"}}}) {
    TOrvaneStore probe;
    LoadText(probe, xml);
    probe.Put(probe.StartNode(), PathOf(prefix, rests[0]));
    const TRequestCharge first = probe.LastCharge();
    for (const bool byWork : {false, true}) {
      for (uint64_t more = 0; more < 12; ++more) {
        TRequestBudget budget;
        if (byWork)
          budget.MaxWork = first.Work + more * CONST_VISIT_WORK / 2;
        else
          budget.MaxNodeVisits = first.Visits + more;
        TOrvaneStore rows, paths;
        LoadText(rows, xml);
        LoadText(paths, xml);
        rows.SetRequestBudget(budget);
        paths.SetRequestBudget(budget);
        std::string byRow, byPath;
        try {
          rows.PutRow(rows.StartNode(), prefix, rests);
        } catch (const ERequestBudget& e) {
          byRow = e.what();
        }
        try {
          for (const TOrvaneStore::TRowPath& r : rests) paths.Put(paths.StartNode(), PathOf(prefix, r));
        } catch (const ERequestBudget& e) {
          byPath = e.what();
        }
        EXPECT_EQ(byRow, byPath) << byWork << " " << more;
        EXPECT_EQ(Dump(rows.DocumentNode()), Dump(paths.DocumentNode())) << byWork << " " << more;
        if (!byPath.empty()) ++failures;
      }
    }
  }
  // Some budgets stopped a later path, some let the whole row in.
  EXPECT_GT(failures, 4);
  EXPECT_LT(failures, 44);
}

// Sequences of paths alike in parts, the same bytes at other places of the
// next path (a key of another length, a last segment followed by more, an
// escape, another operation in between): each sequence runs on a store, which
// keeps the memory of its segments from one request to the next, and on the
// model, which must agree on every result, report, charge and document.
TEST(OrvaneStoreKeyedTest, PathsAlikeInPartsAgreeWithTheModel) {
  struct TStep {
    TOp Op;
    const char* Path;
  };
  const std::vector<std::vector<TStep>> sequences = {
      // the last segment again, after a key of another length
      {{TOp::Get, "a-k=1.d"}, {TOp::Get, "a-k=22.d"}, {TOp::Get, "a-k=3.d"}},
      // the same bytes, last in one path and followed by more in the other
      {{TOp::Get, "a-k=1.d.e"}, {TOp::Get, "a-k=22.d"}, {TOp::Get, "a-k=3.d.e"}},
      {{TOp::Get, "a-k=1.d"}, {TOp::Get, "a-k=22.d.e"}, {TOp::Get, "a-k=3.d."}, {TOp::Get, "a-k=1.d"}},
      // a trailing ".", an empty segment, an escaped "."
      {{TOp::Get, "a-k=1.d."}, {TOp::Get, "a-k=22.d."}, {TOp::Get, "a-k=1..d"}, {TOp::Get, "a-k=22..d"}},
      {{TOp::Get, "a-k=1.d\\.e"}, {TOp::Get, "a-k=22.d\\.e"}, {TOp::Get, "a-k=1.d\\.e.f"}},
      // the last segment's bytes as a beginning of a longer one
      {{TOp::Get, "a-k=1.d"}, {TOp::Get, "a-k=22.dd"}, {TOp::Get, "a-k=3.d"}},
      // a path that begins elsewhere, and one that begins alike
      {{TOp::Get, "x.a-k=1.d"}, {TOp::Get, "a-k=1.d"}, {TOp::Get, "a-k=1.d"}, {TOp::Get, "x.a-k=1.d"}},
      // other operations in between (their segments read under other kinds)
      {{TOp::Get, "a-k=1.d"},
       {TOp::Put, "a-k=22.d"},
       {TOp::Put, "a-k=3.d"},
       {TOp::Get, "a-k=22.d"},
       {TOp::Delete, "a-k=3.d"},
       {TOp::Delete, "a-k=22.d"},
       {TOp::Get, "a-k=3.d"}},
      {{TOp::Put, "a-k=1.d=v"}, {TOp::Put, "a-k=22.d=v"}, {TOp::Get, "a-k=22.d=v"}, {TOp::Get, "a-k=1.d=v"}},
      // going up: an empty segment where the last path had a name
      {{TOp::Get, "a-k=1.d..a-k=2.d"}, {TOp::Get, "a-k=22.d..a-k=2.d"}, {TOp::Get, "a-k=22..d"}},
      // the same segment up to its "=", another value: one that reads as it
      // stands, and ones that do not (a second "=", an escape, an 8-bit
      // character, none at all)
      {{TOp::Get, "a-k=1.d"},
       {TOp::Get, "a-k=2-3.d"},
       {TOp::Get, "a-k=2=3.d"},
       {TOp::Get, "a-k=4.d"},
       {TOp::Get, "a-k=2\\.5.d"},
       {TOp::Get, "a-k=6.d"},
       {TOp::Get, "a-k=\xE9.d"},
       {TOp::Get, "a-k=7.d"},
       {TOp::Get, "a-k=.d"},
       {TOp::Get, "a-k=8"},
       {TOp::Get, "a-k=9."},
       {TOp::Get, "a-k=10"}},
      {{TOp::Get, "b=1"}, {TOp::Get, "b=2"}, {TOp::Get, "b=3."}, {TOp::Get, "b=3.x"}, {TOp::Get, "b=4"}},
      {{TOp::Delete, "a-k=1.d"},
       {TOp::Delete, "a-k=2.d"},
       {TOp::Delete, "b=5"},
       {TOp::Delete, "b=6"},
       {TOp::Get, "a-k=1.d"},
       {TOp::Get, "b=5"}},
      // a Put's value, last or followed by more (other kinds)
      {{TOp::Put, "a-k=1.d=v"},
       {TOp::Put, "a-k=2.d=w"},
       {TOp::Put, "a-k=3.d=w.x"},
       {TOp::Put, "a-k=4.d=y"},
       {TOp::Put, "a-k=5.d=y.x=1"},
       {TOp::Put, "a-k=5.d=z.x=2"},
       {TOp::Get, "a-k=5.d.x"},
       {TOp::Get, "a-k=2.d"}},
  };
  testing::RecordingSink sink;
  std::string xml = "<base>";
  for (int i = 0; i < 40; ++i)
    xml += "<a k=\"" + std::to_string(i) + "\"><d>" + std::to_string(i) + "</d><dd>x</dd><e/></a>";
  for (int i = 0; i < 10; ++i) xml += "<b>" + std::to_string(i) + "</b>";
  xml += "<x><a k=\"1\"><d>in x</d></a></x></base>";
  for (const std::vector<TStep>& sequence : sequences) {
    TOrvaneStore keyed;
    TModelStore scan;
    LoadText(keyed, xml);
    LoadModel(scan, xml);
    EXPECT_EQ(keyed.Get(keyed.StartNode(), "none"), "");  // the scan that gives base an index
    for (const TStep& step : sequence) {
      const TOutcome k = RunOp(keyed, sink, step.Op, step.Path);
      const TOutcome s = RunOp(scan, sink, step.Op, step.Path);
      EXPECT_EQ(k, s) << OpName(step.Op) << " " << step.Path;
    }
    EXPECT_EQ(keyed.IndexCount(), 1u);
  }
  // What the sequences read, for the record of what they test.
  TOrvaneStore store;
  LoadText(store, xml);
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=1.d"), ";1");
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=22.d"), ";22");
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=22.dd"), ";x");
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=3.d"), ";3");
  EXPECT_EQ(store.Get(store.StartNode(), "x.a-k=1.d"), ";in x");
}

// Delete's positions are not adjusted after a nested removal: with step-ups
// that remove earlier siblings, children are skipped. The store skips on a
// node with an index the ones the model skips.
TEST(OrvaneStoreKeyedTest, DeleteSkipsTheSameChildrenAsTheModel) {
  struct Case {
    const char* path;
    int32_t left;  // children of base left
  } cases[] = {
      {"a..a", 20},      // each a met removes the first a, so every second a is met
      {"a-k=1..a", 20},  // after the first, every position reached holds a k=1 a
      {"a=v..a", 27},    // a with the value v: two of every three
      {"a.b...a", 26},   // a holding a b: one of every three
      {"a-k=2.b...b", 40},
  };
  for (const Case& c : cases) {
    std::string xml = "<base>";
    for (int i = 0; i < 40; ++i)
      xml += std::string("<a k=\"") + (i % 2 ? "1" : "2") + "\">" + (i % 3 ? "v" : "<b/>") + "</a>";
    xml += "</base>";
    TOrvaneStore keyed;
    TModelStore scan;
    LoadText(keyed, xml);
    LoadModel(scan, xml);
    // A first walk scans the children and gives their parent an index, so
    // that the Delete walks them keyed.
    EXPECT_EQ(keyed.Get(keyed.StartNode(), "none"), "");
    ASSERT_EQ(keyed.IndexCount(), 1u);
    keyed.Delete(keyed.StartNode(), c.path);
    scan.Delete(scan.StartNode(), c.path);
    EXPECT_EQ(Dump(keyed.DocumentNode()), Dump(scan.DocumentNode())) << c.path;
    EXPECT_EQ(keyed.IndexCount(), 1u) << c.path;
    EXPECT_EQ(keyed.GetMaxChilds(keyed.StartNode()), c.left) << c.path;
  }
}

// A parent gets an index from CONST_KEYED_MIN_CHILDREN children on; below,
// walks scan.
TEST(OrvaneStoreKeyedTest, IndexesOnlyForManyChildren) {
  for (const uint32_t n : {CONST_KEYED_MIN_CHILDREN - 1, CONST_KEYED_MIN_CHILDREN}) {
    std::string xml = "<base>";
    for (uint32_t i = 0; i < n; ++i)
      xml += "<a k=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</a>";
    xml += "</base>";
    TOrvaneStore store;
    LoadText(store, xml);
    EXPECT_EQ(store.Get(store.StartNode(), "a-k=7..a=9"), "") << n;
    EXPECT_EQ(store.IndexCount(), n >= CONST_KEYED_MIN_CHILDREN ? 1u : 0u) << n;
  }
}

std::string Items(int n, const char* item) {
  std::string out;
  for (int i = 0; i < n; ++i) out += item;
  return out;
}

// The indexes follow every change that Put and Delete make: appends, new
// values, removals, a value that comes back when a second child goes.
TEST(OrvaneStoreKeyedTest, IndexesFollowChanges) {
  testing::RecordingSink sink;
  std::string xml = "<base><list>";
  for (int i = 0; i < 100; ++i)
    xml += "<item code=\"" + std::to_string(i) + "\">v" + std::to_string(i % 10) + "</item>";
  xml += "<marker>m</marker></list></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  struct Step {
    TOp op;
    const char* path;
    std::string result;
  } steps[] = {
      {TOp::Get, "list.item=v5..marker", Items(10, ";m")},
      {TOp::Put, "list.item-code=5.z=1", ""},  // item 5 holds two children: no value
      {TOp::Get, "list.item=v5..marker", Items(9, ";m")},
      {TOp::Get, "list.item-code=5.z", ";1"},
      {TOp::Delete, "list.item-code=5.z", ""},  // its value is back
      {TOp::Get, "list.item=v5..marker", Items(10, ";m")},
      {TOp::Put, "list.item-code=100.x=1", ""},  // a new item, appended
      {TOp::Get, "list.item-code=100.x", ";1"},
      {TOp::Delete, "list.item", ""},  // the first item goes
      {TOp::Get, "list.item=v0..marker", Items(9, ";m")},
      {TOp::Get, "list.item-code=0..marker", ""},
      {TOp::Put, "list.item=v9", "ok"},  // every value changes
      {TOp::Get, "list.item=v9..marker", Items(99, ";m")},
      {TOp::Get, "list.item=v5..marker", ""},
      {TOp::Get, "list.item-code=100.x", ";1"},
  };
  for (const Step& s : steps) {
    std::string got;
    switch (s.op) {
      case TOp::Get: got = store.Get(store.StartNode(), s.path); break;
      case TOp::Put: got = store.Put(store.StartNode(), s.path); break;
      case TOp::Delete: got = store.Delete(store.StartNode(), s.path); break;
    }
    EXPECT_EQ(got, s.result) << OpName(s.op) << " " << s.path;
  }
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_GE(store.IndexCount(), 1u);
}

// An index whose stale entries outnumber its children (values changed back
// and forth, children removed) is dropped between operations and built again
// when a walk needs it; the results stay right throughout.
TEST(OrvaneStoreKeyedTest, WornIndexesAreBuiltAgain) {
  std::string xml = "<base><list>";
  for (int i = 0; i < 100; ++i) xml += "<item>v</item>";
  xml += "<marker>m</marker></list><other/></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  // The first walk scans list and gives it an index; the second files its
  // children by value.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(store.Get(store.StartNode(), "list.item=v..marker"), Items(100, ";m"));
  EXPECT_EQ(store.IndexCount(), 1u);
  EXPECT_EQ(store.Put(store.StartNode(), "list.item=w"), "ok");  // 100 entries go stale
  EXPECT_EQ(store.Get(store.StartNode(), "other"), "");
  EXPECT_EQ(store.IndexCount(), 1u);
  EXPECT_EQ(store.Put(store.StartNode(), "list.item=v"), "ok");  // 200: worn
  EXPECT_EQ(store.Get(store.StartNode(), "other"), "");          // dropped before it
  EXPECT_EQ(store.IndexCount(), 0u);
  EXPECT_EQ(store.Get(store.StartNode(), "list.item=v..marker"), Items(100, ";m"));
  EXPECT_EQ(store.IndexCount(), 1u);
  for (int i = 0; i < 70; ++i) store.Delete(store.StartNode(), "list.item");
  EXPECT_EQ(store.Get(store.StartNode(), "list.item=v..marker"), Items(30, ";m"));
}

// Lookups by attribute names that a client makes up (no child bears them)
// do not grow the indexes for good: past a few names they are dropped between
// operations, and the lookups that matter are built again.
TEST(OrvaneStoreKeyedTest, MadeUpAttributeNamesDoNotGrowTheIndexes) {
  std::string xml = "<base><w>";
  for (int i = 0; i < 40; ++i)
    xml += "<e k=\"" + std::to_string(i) + "\"><t>v" + std::to_string(i) + "</t></e>";
  xml += "</w></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  size_t most = 0;
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(store.Get(store.StartNode(), "w.e-a" + std::to_string(i) + "=1.t"), "");
    // Two names on the same parent in one request, through a step up.
    const std::string k = std::to_string(i % 40), next = std::to_string((i + 1) % 40);
    EXPECT_EQ(store.Get(store.StartNode(), "w.e-k=" + k + "..e-b" + std::to_string(i) + "=1.t"), "");
    EXPECT_EQ(store.Get(store.StartNode(), "w.e-k=" + k + "..e-k=" + next + ".t"), ";v" + next);
    most = std::max(most, store.AttributeLookupCount());
  }
  EXPECT_EQ(store.IndexCount(), 1u);
  EXPECT_LE(most, CONST_KEYED_MAX_ATTRIBUTE_NAMES + 4);
}

// Once a request of a shape has run, the same shape allocates nothing but
// its result: segments, stacks and Delete's bookkeeping are kept, and the
// indexes are built.
TEST(OrvaneStoreKeyedTest, RequestsDoNotAllocate) {
  std::string xml = "<base><articles>";
  for (int i = 0; i < 1000; ++i)
    xml +=
        "<article cip=\"" + std::to_string(i) + "\"><designation>d</designation><poids>1</poids></article>";
  xml += "</articles></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  auto requests = [&](int i) {
    const std::string cip = std::to_string(i % 1000);
    return std::vector<std::string>{"articles.article-cip=" + cip + ".designation",
                                    "articles.article-cip=" + cip + ".poids=2",
                                    "articles.article-cip=" + cip + ".none"};
  };
  for (const std::string& p : requests(7)) {  // warm up
    store.Get(store.StartNode(), p);
    store.Put(store.StartNode(), p);
    store.Delete(store.StartNode(), p);
  }
  for (int i = 0; i < 50; ++i) {
    const std::vector<std::string> paths = requests(i * 37);
    std::string got;
    gAllocations = 0;
    gCountAllocations = true;
    got = store.Get(store.StartNode(), paths[0]);
    const std::string put = store.Put(store.StartNode(), paths[1]);
    store.Delete(store.StartNode(), paths[2]);
    gCountAllocations = false;
    EXPECT_EQ(got, ";d") << paths[0];
    EXPECT_EQ(put, "ok") << paths[1];
    EXPECT_EQ(gAllocations.load(), 0) << paths[0];
  }
}

// A change made behind the store's back, followed by DropIndexes, is seen.
TEST(OrvaneStoreKeyedTest, DropIndexesAfterOutsideChanges) {
  std::string xml = "<base>";
  for (int i = 0; i < 40; ++i) xml += "<a k=\"" + std::to_string(i) + "\">x</a>";
  xml += "</base>";
  TOrvaneStore store;
  LoadText(store, xml);
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=3..a-k=39"), "");
  EXPECT_EQ(store.IndexCount(), 1u);
  pugi::xml_node extra = store.StartNode().append_child("a");
  extra.append_attribute("k").set_value("new");
  extra.append_child(pugi::node_pcdata).set_value("y");
  store.DropIndexes();
  EXPECT_EQ(store.IndexCount(), 0u);
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=3..a-k=new..a=y"), "");
  EXPECT_EQ(store.Put(store.StartNode(), "a-k=new.z=1"), "");
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=new.z"), ";1");
}

// The segment split as the string manager's field cuts state it: the
// reference that the path unit's split (SplitPathSegmentView) is held to.
struct TReferenceSegment {
  std::string CurPattern, SearchedField, SearchedAttribute, SearchedValue;  // unescaped
  size_t PatternLength = 0;
  size_t RestOffset = 0;
  bool IsLast = false;
  std::optional<TParseState> GetDeleteKind, PutKind;
};

TReferenceSegment ReferenceSplit(std::string_view APath) {
  TReferenceSegment s;
  // The escaped parts; classification looks at them before unescaping.
  const std::string curPattern = SM.GetFieldWithEscapeChars(APath, 1, '.');
  const std::string beforeValue = SM.GetFieldWithEscapeChars(curPattern, 1, '=');
  const std::string field = SM.GetFieldWithEscapeChars(beforeValue, 1, '-');
  const std::string attribute = SM.GetFieldWithEscapeChars(beforeValue, 2, '-');
  const std::string value = SM.GetFieldWithEscapeChars(curPattern, 2, '=');

  s.PatternLength = curPattern.size();
  s.RestOffset = APath.size() >= curPattern.size() + 2 ? curPattern.size() + 1 : APath.size();
  s.IsLast = curPattern.size() == APath.size();

  // GET and DELETE: plain means no unescaped "=" or "-" in the segment.
  const bool plain = curPattern == field;
  if (plain)
    s.GetDeleteKind = s.IsLast ? TParseState::psFieldFinal : TParseState::psField;
  else if (!attribute.empty() && !value.empty())
    s.GetDeleteKind = TParseState::psFieldAttributeValue;
  else if (attribute.empty() && !value.empty())
    s.GetDeleteKind = TParseState::psFieldValue;

  // PUT: any "=" at all, escaped or not, makes the segment a Name=Value one.
  if (SM.FieldCount(curPattern, '=') == 1)
    s.PutKind = TParseState::psField;
  else if (s.IsLast)
    s.PutKind = TParseState::psFieldValueFinal;
  else if (!attribute.empty())
    s.PutKind = TParseState::psFieldAttributeValue;

  s.CurPattern = UnescapeRequestChars(curPattern);
  s.SearchedField = UnescapeRequestChars(field);
  s.SearchedAttribute = UnescapeRequestChars(attribute);
  s.SearchedValue = UnescapeRequestChars(value);
  return s;
}

// The segment split without allocation gives what the reference gives, and
// the one-pass unescape what the three replacements give: every text of up
// to six characters over the characters that matter.
TEST(OrvaneStoreKeyedTest, SplitViewAndUnescapeMatchTheReference) {
  const std::string alphabet = ".-=\\a";
  std::vector<std::string> texts = {""};
  for (size_t from = 0; from < texts.size(); ++from)
    if (texts[from].size() < 6)
      for (char c : alphabet) texts.push_back(texts[from] + c);
  for (const std::string& t : texts) {
    std::string unescaped;
    AppendUnescaped(unescaped, t);
    ASSERT_EQ(unescaped, UnescapeRequestChars(t)) << t;

    const TReferenceSegment ref = ReferenceSplit(t);
    const TPathSegmentView view = SplitPathSegmentView(t);
    auto un = [](std::string_view v) {
      std::string out;
      AppendUnescaped(out, v);
      return out;
    };
    ASSERT_EQ(un(view.CurPattern), ref.CurPattern) << t;
    ASSERT_EQ(un(view.SearchedField), ref.SearchedField) << t;
    ASSERT_EQ(un(view.SearchedAttribute), ref.SearchedAttribute) << t;
    ASSERT_EQ(un(view.SearchedValue), ref.SearchedValue) << t;
    ASSERT_EQ(view.CurPattern.size(), ref.PatternLength) << t;
    ASSERT_EQ(view.RestOffset, ref.RestOffset) << t;
    ASSERT_EQ(view.IsLast, ref.IsLast) << t;
    ASSERT_EQ(view.GetDeleteKind, ref.GetDeleteKind) << t;
    ASSERT_EQ(view.PutKind, ref.PutKind) << t;
  }
}

}  // namespace
}  // namespace orvane
