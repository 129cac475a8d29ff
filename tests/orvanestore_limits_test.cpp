// The document store at its limits: paths and trees as deep as one request
// can make them, the per-request budget, and Delete meeting nodes that its
// own step-ups removed.
#include "core/orvanestore_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "tests/orvanestore_fixture.h"
#include "tests/orvanestore_model.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::Dump;
using testing::LoadText;

void LoadText(model::TModelStore& model, const std::string& xml) {
  ASSERT_TRUE(model.Load(xml, testing::kStoreParseOptions)) << xml;
}

// Runs Check on a store and on the model, each holding a document of its own;
// Who names which one runs.
template <class TCheck>
void ForStoreAndModel(const TCheck& Check) {
  {
    TOrvaneStore store;
    Check(store, "store");
  }
  model::TModelStore model;
  Check(model, "model");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OrvaneStoreDepthTest, PathOf130000Segments) {
  constexpr int kDepth = 130000;
  testing::RecordingSink sink;
  TOrvaneStore store;
  LoadText(store, "<base/>");
  const std::string chain = Repeat("a.", kDepth - 1);

  EXPECT_EQ(store.Put(store.StartNode(), chain + "a=deep"), "");
  EXPECT_EQ(store.Put(store.StartNode(), chain + "a=deep"), "ok");
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_EQ(store.Get(store.StartNode(), chain + "a"), ";deep");
  // Down the whole chain to the value test, back up to the document node
  // (kDepth + 1 empty segments), and down again.
  EXPECT_EQ(store.Get(store.StartNode(), chain + "a=deep." + Repeat(".", kDepth + 1) + "base." + chain + "a"),
            ";deep");
  EXPECT_EQ(store.GetMaxChilds(store.DocumentNode()), 1);

  // Written and read back, with the indentation capped.
  const fs::path dir = fs::temp_directory_path() / ("orvanestore_depth_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "globaldb.xml").string();
  store.SaveToFile(file);
  EXPECT_LT(fs::file_size(file), 20u * 1000 * 1000);
  TOrvaneStore back;
  back.LoadFromFile(file);
  fs::remove_all(dir);
  EXPECT_EQ(back.Get(back.StartNode(), chain + "a"), ";deep");

  // Delete of its top removes the whole chain.
  EXPECT_EQ(store.Delete(store.StartNode(), "a"), "");
  EXPECT_EQ(Dump(store.MainDB()), "<base/>");
  EXPECT_EQ(store.GetMaxChilds(store.DocumentNode()), 1);
  // The copy read back is destroyed whole when it goes out of scope.
}

TEST(OrvaneStoreDepthTest, DeleteDeepInsideADeepPath) {
  constexpr int kDepth = 130000;
  TOrvaneStore store;
  LoadText(store, "<base/>");
  store.Put(store.StartNode(), Repeat("a.", kDepth) + "v=1");
  // Walk to v at the bottom, climb back to the start node (kDepth + 1 empty
  // segments) and remove the chain from there: every level of the walk
  // stands on a removed node.
  EXPECT_EQ(store.Delete(store.StartNode(), Repeat("a.", kDepth) + "v." + Repeat(".", kDepth + 1) + "a"), "");
  EXPECT_EQ(Dump(store.MainDB()), "<base/>");
}

TEST(OrvaneStoreBudgetTest, VisitsAndResultSize) {
  testing::RecordingSink sink;
  std::string xml = "<base>";
  for (int i = 0; i < 100; ++i) xml += "<a>" + std::string(50, 'x') + "</a>";
  xml += "</base>";

  TOrvaneStore store;
  LoadText(store, xml);
  store.SetRequestBudget({10000, 1000});
  const std::string before = Dump(store.MainDB());
  // Within the budget.
  EXPECT_EQ(store.Get(store.StartNode(), "a-k=1").size(), 0u);
  EXPECT_EQ(store.Get(store.StartNode(), "b").size(), 0u);
  // 100 a, each stepping up to scan 100 a, each stepping up again: 10^6 visits.
  EXPECT_THROW(store.Get(store.StartNode(), "a..a..b"), ERequestBudget);
  EXPECT_THROW(store.Delete(store.StartNode(), "a..a..b"), ERequestBudget);
  // 100 values of 51 bytes: more than 1000 bytes.
  EXPECT_THROW(store.Get(store.StartNode(), "a"), ERequestBudget);
  EXPECT_EQ(Dump(store.MainDB()), before);
  // The store goes on serving.
  store.SetRequestBudget({});
  EXPECT_EQ(store.Get(store.StartNode(), "a").size(), 100u * 51);

  // Put: 100 children to scan, 100 b to create. What was created
  // before the budget ran out stays, as after any failed PUT.
  TOrvaneStore put;
  LoadText(put, xml);
  put.SetRequestBudget({150, 1000});
  EXPECT_THROW(put.Put(put.StartNode(), "a.b=1"), ERequestBudget);
  put.SetRequestBudget({});
  const size_t withB = put.Get(put.StartNode(), "a.b").size() / 2;  // items ";1"
  const size_t untouched = put.Get(put.StartNode(), "a").size() / 51;
  EXPECT_GT(withB, 0u);
  EXPECT_LT(withB, 100u);
  EXPECT_EQ(withB + untouched, 100u);
}

TEST(OrvaneStoreBudgetTest, DefaultBudgetStopsARunawayPath) {
  // 500 articles: articles.article..article..article..designation would
  // visit more than 10^8 nodes.
  std::string xml = "<base><articles>";
  for (int i = 0; i < 500; ++i) xml += "<article><designation>d</designation></article>";
  xml += "</articles></base>";
  TOrvaneStore store;
  LoadText(store, xml);
  EXPECT_THROW(store.Get(store.StartNode(), "articles.article..article..article..designation"),
               ERequestBudget);
  // A real request on the same document is far within it.
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation").size(), 500u * 2);
}

// The work of a request counts the bytes its names and values compare, not
// only its visits: 31 siblings of one 40,000-byte name (too few for an index)
// walked again and again by step-ups make some 60,000 visits, far within the
// visit budget, but compare tens of gigabytes of names. The request of 160 KB
// must end as a failed request once its work passes the default budget.
TEST(OrvaneStoreBudgetTest, LongNamesCountTheirBytes) {
  const std::string x(40000, 'X');
  std::string xml = "<base><P>";
  for (int i = 0; i < 31; ++i) xml += "<" + x + "/>";
  xml += "</P></base>";
  const std::string path = "P." + x + ".." + x + ".." + x + ".." + x + ".zz";
  ASSERT_LE(path.size(), 262144u);
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, xml);
    EXPECT_THROW(store.Get(store.StartNode(), path), ERequestBudget) << who;
    const TRequestCharge& c = store.LastCharge();
    EXPECT_GT(c.Work, CONST_MAX_REQUEST_WORK) << who;
    // Stopped by the bytes compared: the visits alone are not 1 % of the budget.
    EXPECT_LT(c.Visits * CONST_VISIT_WORK, CONST_MAX_REQUEST_WORK / 100) << who;
    EXPECT_LT(c.Visits, CONST_MAX_NODE_VISITS / 1000) << who;
    // The store goes on serving.
    EXPECT_EQ(store.Get(store.StartNode(), "P." + x).size(), 0u);
    EXPECT_EQ(store.LastCharge().Work, 31 * (CONST_VISIT_WORK + x.size()) + CONST_VISIT_WORK + 1);
  });
}

// Ordinary large requests stay well within the default budget: one field of
// each of 100,000 articles, read, changed, read through a value test and a
// step up (900,000 visits, about a tenth of the budget).
TEST(OrvaneStoreBudgetTest, LargeOrdinaryRequestsSucceed) {
  constexpr int kArticles = 100000;
  std::string xml = "<base><articles>";
  for (int i = 0; i < kArticles; ++i)
    xml += "<article cip=\"" + std::to_string(3400000 + i) + "\"><cip>" + std::to_string(3400000 + i) +
           "</cip><designation>PARACETAMOL 500 MG COMPRIMES " + std::to_string(100000 + i) +
           "</designation><prix_vente>2,50</prix_vente></article>";
  xml += "</articles></base>";
  const size_t designation = std::string(";PARACETAMOL 500 MG COMPRIMES 100000").size();
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, xml);
    EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation").size(), kArticles * designation)
        << who;
    EXPECT_LT(store.LastCharge().Work, CONST_MAX_REQUEST_WORK / 10) << who;
    EXPECT_EQ(store.Get(store.StartNode(), "articles.article.cip").size(), kArticles * 8u) << who;
    EXPECT_EQ(store.Put(store.StartNode(), "articles.article.prix_vente=3,10"), "ok") << who;
    EXPECT_LT(store.LastCharge().Work, CONST_MAX_REQUEST_WORK / 10) << who;
    EXPECT_EQ(store.Get(store.StartNode(), "articles.article.prix_vente=3,10..designation").size(),
              kArticles * designation)
        << who;
    EXPECT_LT(store.LastCharge().Work, CONST_MAX_REQUEST_WORK / 5) << who;
  });
}

// What each kind of step charges, in units of work (CONST_VISIT_WORK a visit,
// CONST_ATTRIBUTE_WORK an attribute examined, one a byte); the store and the
// model alike.
TEST(OrvaneStoreBudgetTest, ChargeOfEachStep) {
  constexpr uint64_t V = CONST_VISIT_WORK;
  constexpr uint64_t A = CONST_ATTRIBUTE_WORK;
  const char* xml = "<base><a k=\"1\">xy</a><b/><a>z</a></base>";
  struct Case {
    const char* op;
    const char* path;
    uint64_t visits;
    uint64_t work;
  } cases[] = {
      // Three children compared with "a" (1 byte each), results ";xy" and ";z".
      {"GET", "a", 3, 3 * (V + 1) + 3 + 2},
      // Compared with "a" and "xy"; the a that matches walks its text.
      {"GET", "a=xy.t", 4, 3 * (V + 1 + 2) + (V + 1)},
      // Compared with "a", "k" and "1", the attribute of the first a
      // examined (A); a step up; the three children again.
      {"GET", "a-k=1..b", 7, 3 * (V + 3) + A + V + 3 * (V + 1)},
      // No a-k=2: every attribute examined is charged when the level ends.
      {"GET", "a-k=2..b", 3, 3 * (V + 3) + A},
      // Two values of one byte stored.
      {"PUT", "a=q", 3, 3 * (V + 1) + 2},
      // No "cc": created with its text.
      {"PUT", "cc=vvv", 4, 3 * (V + 2) + (V + 2 + 3)},
      // The first a removed, with its text: two visits.
      {"DELETE", "a", 3, V + 1 + 2 * V},
  };
  for (const Case& c : cases) {
    ForStoreAndModel([&](auto& store, const char* who) {
      LoadText(store, xml);
      const std::string op = c.op;
      if (op == "GET") store.Get(store.StartNode(), c.path);
      if (op == "PUT") store.Put(store.StartNode(), c.path);
      if (op == "DELETE") store.Delete(store.StartNode(), c.path);
      EXPECT_EQ(store.LastCharge().Visits, c.visits) << op << " " << c.path << " " << who;
      EXPECT_EQ(store.LastCharge().Work, c.work) << op << " " << c.path << " " << who;
    });
  }
}

// A Get that selects an element by its last attribute and steps up again and
// again examines all its attributes each time: each one is charged, so the
// request ends as one past its budget of work instead of holding the server.
TEST(OrvaneStoreBudgetTest, AttributesExaminedAreCharged) {
  constexpr int kAttributes = 2000;
  constexpr int kSteps = 10000;
  std::string xml = "<base><e";
  for (int i = 0; i < kAttributes; ++i) xml += " a" + std::to_string(i) + "=\"v\"";
  xml += "/></base>";
  const std::string step = "e-a" + std::to_string(kAttributes - 1) + "=v..";
  const std::string path = Repeat(step, kSteps) + "e";
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, xml);
    try {
      store.Get(store.StartNode(), path);
      ADD_FAILURE() << who << ": the Get went through";
    } catch (const ERequestBudget& e) {
      EXPECT_NE(std::string(e.what()).find("units of work"), std::string::npos) << who << ": " << e.what();
    }
    // Stopped by the attributes: the visits are far within their budget.
    const TRequestCharge& c = store.LastCharge();
    EXPECT_LT(c.Visits, static_cast<uint64_t>(kSteps)) << who;
    EXPECT_GT(c.Work, CONST_MAX_REQUEST_WORK) << who;
    // One step charges every attribute of e, once: e compared with "e",
    // "a1999" and "v", its attributes, the step up, e compared with "e".
    constexpr uint64_t V = CONST_VISIT_WORK;
    EXPECT_EQ(store.Get(store.StartNode(), step + "e"), "") << who;
    EXPECT_EQ(store.LastCharge().Work, (V + 7) + kAttributes * CONST_ATTRIBUTE_WORK + V + (V + 1)) << who;
  });
}

// A budget of work stops a request at the first visit past it, with the
// charge counted up to that visit.
TEST(OrvaneStoreBudgetTest, WorkBudgetStopsAtTheFirstVisitPastIt) {
  constexpr uint64_t V = CONST_VISIT_WORK;
  std::string xml = "<base>";
  for (int i = 0; i < 100; ++i) xml += "<a/>";
  xml += "</base>";
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, xml);
    store.Get(store.StartNode(), "b");  // the index of base, in the store
    TRequestBudget budget;
    budget.MaxWork = 10 * (V + 1);  // ten children compared with "b"
    store.SetRequestBudget(budget);
    EXPECT_THROW(store.Get(store.StartNode(), "b"), ERequestBudget);
    EXPECT_EQ(store.LastCharge().Visits, 11u) << who;
    EXPECT_EQ(store.LastCharge().Work, 11 * (V + 1)) << who;
    budget.MaxWork = 100 * (V + 1);
    store.SetRequestBudget(budget);
    EXPECT_EQ(store.Get(store.StartNode(), "b"), "");
    EXPECT_EQ(store.LastCharge().Work, 100 * (V + 1));
  });
}

// One Put that reaches many elements stores its value in each: what it may
// add is bounded (CONST_MAX_REQUEST_STORED_BYTES), and past it the request
// fails as one past its budget does, keeping what it stored before.
TEST(OrvaneStoreAddedTest, OnePutStoresAtMostItsBudgetOfBytes) {
  constexpr int kSiblings = 300;
  const std::string value(250000, 'A');
  std::string xml = "<base>";
  for (int i = 0; i < kSiblings; ++i) xml += "<n/>";
  xml += "</base>";
  // Each f: its name, then its text.
  const uint64_t each = 1 + value.size();
  const uint64_t whole = CONST_MAX_REQUEST_STORED_BYTES / each;
  ASSERT_LT(whole, static_cast<uint64_t>(kSiblings));
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, xml);
    try {
      store.Put(store.StartNode(), "n.f=" + value);
      ADD_FAILURE() << who << ": the Put went through";
    } catch (const ERequestBudget& e) {
      EXPECT_EQ(std::string(e.what()), "TOrvaneStore.Put: request abandoned after storing more than " +
                                           std::to_string(CONST_MAX_REQUEST_STORED_BYTES) + " bytes")
          << who;
    }
    EXPECT_EQ(store.LastCharge().StoredBytes, whole * each + 1) << who;
    // The elements before stay, each with its value; the next one bare.
    EXPECT_EQ(store.Get(store.StartNode(), "n.f").size(), whole * (1 + value.size())) << who;
    size_t bare = 0, with = 0;
    for (pugi::xml_node n = store.StartNode().first_child(); n; n = n.next_sibling()) {
      if (const pugi::xml_node f = n.child("f")) ++(f.first_child() ? with : bare);
    }
    EXPECT_EQ(with, whole) << who;
    EXPECT_EQ(bare, 1u) << who;
    // The store goes on serving.
    store.Put(store.StartNode(), "n.f=B");
    EXPECT_EQ(store.Get(store.StartNode(), "n.f").size(), 2u * kSiblings) << who;
  });
}

// The bounds of what one Put adds (nodes created, bytes stored) and of the
// whole document, each stopping a Put before the change that would pass it;
// the store and the model alike.
TEST(OrvaneStoreAddedTest, EachBoundStopsAPutBeforeTheChangeThatPassesIt) {
  const std::string three = "<base><n/><n/><n/></base>";
  constexpr uint64_t H = CONST_NODE_HELD_BYTES;
  const uint64_t threeHeld = 4 * H + 4 + 3;  // base and three n
  struct Case {
    std::string xml;
    uint64_t maxNodes, maxBytes, limitOver;  // limitOver: the document's bound above what it holds
    const char* path;
    const char* failure;  // what follows "TOrvaneStore.Put: request abandoned"; null: none
    const char* after;
  } cases[] = {
      {three, 3, CONST_MAX_REQUEST_STORED_BYTES, 1u << 20, "n.f=v", " after creating more than 3 nodes",
       "<base><n><f>v</f></n><n><f/></n><n/></base>"},
      {three, CONST_MAX_REQUEST_NEW_NODES, 4, 1u << 20, "n=ab", " after storing more than 4 bytes",
       "<base><n>ab</n><n>ab</n><n/></base>"},
      // A value set over another counts whole.
      {"<base><n>x</n><n>y</n></base>", CONST_MAX_REQUEST_NEW_NODES, 3, 1u << 20, "n=ab",
       " after storing more than 3 bytes", "<base><n>ab</n><n>y</n></base>"},
      // Each f and its text hold H + 1: room for one f with its text and one more f.
      {three, CONST_MAX_REQUEST_NEW_NODES, CONST_MAX_REQUEST_STORED_BYTES, 3 * (H + 1), "n.f=v", "",
       "<base><n><f>v</f></n><n><f/></n><n/></base>"},
      // A document at its bound takes a value of the same size, not a longer one.
      {"<base><n>x</n></base>", CONST_MAX_REQUEST_NEW_NODES, CONST_MAX_REQUEST_STORED_BYTES, 0, "n=y",
       nullptr, "<base><n>y</n></base>"},
      {"<base><n>x</n></base>", CONST_MAX_REQUEST_NEW_NODES, CONST_MAX_REQUEST_STORED_BYTES, 0, "n=yy", "",
       "<base><n>x</n></base>"},
  };
  for (const Case& c : cases) {
    ForStoreAndModel([&](auto& store, const char* who) {
      LoadText(store, c.xml);
      TRequestBudget budget;
      budget.MaxNewNodes = c.maxNodes;
      budget.MaxStoredBytes = c.maxBytes;
      store.SetRequestBudget(budget);
      const uint64_t limit = store.DocumentHeld() + c.limitOver;
      store.SetDocumentLimit(limit);
      std::string failure;
      try {
        store.Put(store.StartNode(), c.path);
      } catch (const ERequestBudget& e) {
        failure = e.what();
      }
      std::string expected;
      if (c.failure)
        expected = std::string("TOrvaneStore.Put: request abandoned") +
                   (*c.failure ? c.failure
                               : ", the document would hold more than " + std::to_string(limit) + " bytes");
      EXPECT_EQ(failure, expected) << c.path << " " << who;
      EXPECT_EQ(Dump(store.DocumentNode()), c.after) << c.path << " " << who;
      EXPECT_LE(store.DocumentHeld(), limit) << c.path << " " << who;
    });
  }
  // What the document holds is counted as nodes come and go.
  ForStoreAndModel([&](auto& store, const char* who) {
    LoadText(store, three);
    EXPECT_EQ(store.DocumentHeld(), threeHeld) << who;
    store.Put(store.StartNode(), "n.f=v");
    EXPECT_EQ(store.DocumentHeld(), threeHeld + 3 * 2 * (H + 1)) << who;
    store.Put(store.StartNode(), "n.f=vvv");
    EXPECT_EQ(store.DocumentHeld(), threeHeld + 3 * (2 * (H + 1) + 2)) << who;
    store.Delete(store.StartNode(), "n");
    EXPECT_EQ(store.DocumentHeld(), threeHeld - (H + 1) + 2 * (2 * (H + 1) + 2)) << who;
  });
}

TEST(OrvaneStoreDeleteLimitsTest, StepUpsThatRemoveWalkedNodes) {
  struct Case {
    const char* xml;
    const char* path;
    const char* state;
  } cases[] = {
      // The level walking a1 stands on a removed node; base's loop goes on at position 1.
      {"<base><a><b/><b/></a><a><b/></a></base>", "a.b...a", "<base><a><b/></a></base>"},
      // Two levels walk base, one walks a1; a1 goes.
      {"<base><a><x/></a><a><x/></a></base>", "a..a.x...a", "<base><a><x/></a></base>"},
      // The child being handled is removed by a nested step-up.
      {"<base><articles><article cip=\"123\"/><article cip=\"456\"/></articles></base>",
       "articles.article-cip=123..article", "<base><articles><article cip=\"456\"/></articles></base>"},
      // The document element itself, from deep inside it: refused, it stays.
      {"<base><a><b><c/></b></a></base>", "a.b.c.....base", "<base><a><b><c/></b></a></base>"},
      // An ancestor of several walking levels, removed from a sibling branch.
      {"<base><p><q><r/></q><q><r/></q></p><s/></base>", "p.q.r....p", "<base><s/></base>"},
  };
  for (const Case& c : cases) {
    TOrvaneStore store;
    LoadText(store, c.xml);
    if (std::string_view(c.path).ends_with("base"))
      EXPECT_THROW(store.Delete(store.StartNode(), c.path), EXmlError) << c.path;
    else
      EXPECT_EQ(store.Delete(store.StartNode(), c.path), "") << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.state) << c.xml << " DELETE " << c.path;
  }
}

// pugixml keeps nodes in pages and gives a page back once all its nodes are
// gone. While one of these lives, every page given back is first filled with
// a garbage pattern: a node read after its removal then yields wild pointers
// and the test crashes instead of passing by luck. (The system's pugixml,
// which a build may use, is not built with the sanitizers, so they cannot see
// its reads.)
class TPoisonFreedPages {
 public:
  TPoisonFreedPages()
      : fAllocate(pugi::get_memory_allocation_function()),
        fDeallocate(pugi::get_memory_deallocation_function()) {
    pugi::set_memory_management_functions(&Allocate, &Deallocate);
  }
  ~TPoisonFreedPages() { pugi::set_memory_management_functions(fAllocate, fDeallocate); }

 private:
  static std::unordered_map<void*, size_t>& Sizes() {
    static std::unordered_map<void*, size_t> sizes;
    return sizes;
  }
  static void* Allocate(size_t size) {
    void* p = std::malloc(size);
    if (p) Sizes()[p] = size;
    return p;
  }
  static void Deallocate(void* p) {
    const auto it = Sizes().find(p);
    if (it != Sizes().end()) {
      std::memset(p, 0xA5, it->second);
      Sizes().erase(it);
    }
    std::free(p);
  }
  pugi::allocation_function fAllocate;
  pugi::deallocation_function fDeallocate;
};

TEST(OrvaneStoreDeleteLimitsTest, RemovedNodesAreNeverTouched) {
  TPoisonFreedPages poison;
  // a1 holds thousands of b, so most of its pages are given back when it is
  // removed. The step-up from the matching b removes a1 while the level
  // walking a1 stands in the middle of its children.
  std::string xml = "<base><a>";
  for (int i = 0; i < 3000; ++i) xml += "<b>y</b>";
  xml += "<b>x</b>";
  for (int i = 0; i < 3000; ++i) xml += "<b>y</b>";
  xml += "</a><a>";
  for (int i = 0; i < 3000; ++i) xml += "<c>z</c>";
  xml += "</a></base>";
  {
    TOrvaneStore store;
    LoadText(store, xml);
    EXPECT_EQ(store.Delete(store.StartNode(), "a.b=x...a"), "");
    EXPECT_EQ(store.GetMaxChilds(store.StartNode()), 3000);
    EXPECT_EQ(store.Get(store.StartNode(), "a.b"), "");
    EXPECT_EQ(store.Get(store.StartNode(), "a.c").size(), 3000u * 2);
  }
  {
    // The same with the removed node's children built by Put (pages of
    // their own, strings allocated one by one).
    TOrvaneStore store;
    LoadText(store, "<base/>");
    for (int i = 0; i < 3000; ++i) store.Put(store.StartNode(), "a-k=1.b-i=" + std::to_string(i) + ".v=y");
    store.Put(store.StartNode(), "a-k=1.b-i=1500.v=x");
    store.Put(store.StartNode(), "a-k=2.c=z");
    EXPECT_EQ(store.Delete(store.StartNode(), "a.b.v=x....a"), "");
    EXPECT_EQ(store.Get(store.StartNode(), "a.b.v"), "");
    EXPECT_EQ(store.Get(store.StartNode(), "a.c"), ";z");
  }
}

}  // namespace
}  // namespace orvane
