// The document store: escapes, the segment split, and Get, Put, Delete and
// GetMaxChilds on the worked documents and their edge cases.
#include "core/orvanestore_unit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/lstring_manager_unit.h"
#include "tests/orvanestore_fixture.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

using testing::Dump;
using testing::kTwoArticles;
using testing::LoadText;
using PS = TParseState;

// A part of a split segment, unescaped.
std::string Unescaped(std::string_view Part) {
  std::string out;
  AppendUnescaped(out, Part);
  return out;
}

const std::string kGoingUp(CONST_PUT_GOING_UP_ERROR);
const std::string kMultiField(CONST_PUT_MULTIFIELD_ERROR);

TEST(OrvaneStoreEscapeTest, Examples) {
  struct Case {
    const char* plain;
    const char* escaped;
  } cases[] = {
      {"a.b-c=d", "a\\.b\\-c\\=d"},     {"3-5", "3\\-5"}, {"abc", "abc"},           {"", ""},
      {"..--==", "\\.\\.\\-\\-\\=\\="}, {"x;y", "x;y"},   {"a\\.b\\", "a\\\\.b\\"},  // a backslash stays as
                                                                                     // it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeRequestChars(c.plain), c.escaped) << c.plain;
    EXPECT_EQ(UnescapeRequestChars(c.escaped), c.plain) << c.escaped;
  }
  // The backslash itself is never escaped: "\" followed by "." unescapes to ".".
  EXPECT_EQ(UnescapeRequestChars("a\\\\.b"), "a\\.b");
}

TEST(OrvaneStoreSplitTest, WorkedTableAndEdges) {
  struct Case {
    const char* path;
    const char* field;
    const char* attribute;
    const char* value;
    std::optional<PS> getDelete;
    std::optional<PS> put;
    const char* rest;  // SuiteRequete, still escaped
  } cases[] = {
      // The worked table.
      {"articles.x", "articles", "", "", PS::psField, PS::psField, "x"},
      {"article-cip=123.x", "article", "cip", "123", PS::psFieldAttributeValue, PS::psFieldAttributeValue,
       "x"},
      {"designation=ASPIRINE", "designation", "", "ASPIRINE", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"designation", "designation", "", "", PS::psFieldFinal, PS::psField, ""},
      {"telephone-tag=portable.x", "telephone", "tag", "portable", PS::psFieldAttributeValue,
       PS::psFieldAttributeValue, "x"},
      {"article-cip=123", "article", "cip", "123", PS::psFieldAttributeValue, PS::psFieldValueFinal, ""},
      {"a\\.b=x\\=y", "a.b", "", "x=y", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"cip=123.x", "cip", "", "123", PS::psFieldValue, std::nullopt, "x"},
      // The three levels of articles.article-cip=123.designation.
      {"articles.article-cip=123.designation", "articles", "", "", PS::psField, PS::psField,
       "article-cip=123.designation"},
      {"article-cip=123.designation", "article", "cip", "123", PS::psFieldAttributeValue,
       PS::psFieldAttributeValue, "designation"},
      // Edges.
      {"a\\.b.c", "a.b", "", "", PS::psField, PS::psField, "c"},
      {"b.", "b", "", "", PS::psField, PS::psField, ""},
      {"a=b=c", "a", "", "b", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"a=b\\=c", "a", "", "b=c", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"a-b-c=d", "a", "b", "d", PS::psFieldAttributeValue, PS::psFieldValueFinal, ""},
      {"a=x-y", "a", "", "x-y", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"a\\\\.b", "a\\.b", "", "", PS::psFieldFinal, PS::psField, ""},
      {"=1", "", "", "1", PS::psFieldValue, PS::psFieldValueFinal, ""},
      {"-a=1", "", "a", "1", PS::psFieldAttributeValue, PS::psFieldValueFinal, ""},
      {"a-.x", "a", "", "", std::nullopt, PS::psField, "x"},
      {"a=", "a", "", "", std::nullopt, PS::psFieldValueFinal, ""},
      {"a-b", "a", "b", "", std::nullopt, PS::psField, ""},
      {"a-b=.x", "a", "b", "", std::nullopt, PS::psFieldAttributeValue, "x"},
      {"a\\=b", "a=b", "", "", PS::psFieldFinal, PS::psFieldValueFinal, ""},
      {"a\\-b.c", "a-b", "", "", PS::psField, PS::psField, "c"},
      {"v=a\\.b\\-c\\=d", "v", "", "a.b-c=d", PS::psFieldValue, PS::psFieldValueFinal, ""},
  };
  for (const Case& c : cases) {
    const TPathSegmentView s = SplitPathSegmentView(c.path);
    EXPECT_FALSE(s.Empty()) << c.path;
    EXPECT_EQ(Unescaped(s.SearchedField), c.field) << c.path;
    EXPECT_EQ(Unescaped(s.SearchedAttribute), c.attribute) << c.path;
    EXPECT_EQ(Unescaped(s.SearchedValue), c.value) << c.path;
    EXPECT_EQ(s.GetDeleteKind, c.getDelete) << c.path;
    EXPECT_EQ(s.PutKind, c.put) << c.path;
    EXPECT_EQ(std::string_view(c.path).substr(s.RestOffset), c.rest) << c.path;
  }
}

TEST(OrvaneStoreSplitTest, EmptySegment) {
  struct Case {
    const char* path;
    const char* rest;  // the path less its first character
  } cases[] = {{"", ""}, {".", ""}, {".a", "a"}, {"..b", ".b"}};
  for (const Case& c : cases) {
    const TPathSegmentView s = SplitPathSegmentView(c.path);
    EXPECT_TRUE(s.Empty()) << c.path;
    EXPECT_EQ(std::string_view(c.path).substr(s.RestOffset), c.rest) << c.path;
  }
}

// ---- GET ----

TEST(OrvaneStoreGetTest, WorkedTable) {
  TOrvaneStore store;
  LoadText(store, kTwoArticles);
  const std::string before = Dump(store.MainDB());
  struct Case {
    const char* path;
    const char* result;
  } cases[] = {
      {"articles.article-cip=123.designation", ";ASPIRINE"},
      {"articles.article.designation", ";ASPIRINE;DOLIPRANE"},
      {"articles.article-cip=456.prix_vente", ""},
      {"articles.article.cip=456..designation", ";DOLIPRANE"},
      {"articles.article-cip=123.cip..designation", ";ASPIRINE"},
      {"articles.article-cip=123.designation=ASPIRINE", ""},
      {"articles", ""},
      {"articles.article", ""},
      {".base.articles.article.designation", ";ASPIRINE;DOLIPRANE"},
      {"articles.article.prix_vente", ";2,50"},
      {"articles.article-cip=123.prix_vente", ";2,50"},
  };
  for (const Case& c : cases) {
    const std::string result = store.Get(store.StartNode(), c.path);
    EXPECT_EQ(result, c.result) << c.path;
    EXPECT_EQ(SM.MonTrim(result, ';'), SM.MonTrim(c.result, ';')) << c.path;
    EXPECT_EQ(Dump(store.MainDB()), before) << "GET changed the document: " << c.path;
  }
}

TEST(OrvaneStoreGetTest, EdgeCases) {
  struct Case {
    const char* xml;
    const char* path;
    const char* result;
  } cases[] = {
      // Two telephones, each holding one numero: two empty values.
      {"<base><clients><client code=\"C1\"><telephone tag=\"pharmacie\"><numero>01</numero></telephone>"
       "<telephone tag=\"portable\"><numero>06</numero></telephone></client></clients></base>",
       "clients.client-code=C1.telephone", ";;"},
      {"<base><clients><client code=\"C1\"><telephone tag=\"pharmacie\"><numero>01</numero></telephone>"
       "<telephone tag=\"portable\"><numero>06</numero></telephone></client></clients></base>",
       "clients.client-code=C1.telephone-tag=portable.numero", ";06"},
      // First of three values empty.
      {"<base><l><v><e/></v></l><l><v>B</v></l><l><v>C</v></l></base>", "l.v", ";;B;C"},
      // a..b with three a: the values of b three times.
      {"<base><a/><a/><a/><b>X</b></base>", "a..b", ";X;X;X"},
      {"<base><a/><a/><a/><b>X</b></base>", "a.", ""},
      // A single test segment yields nothing; a test on text nodes never passes.
      {"<base><cip>123</cip></base>", "cip=123", ""},
      {"<base><v>1</v></base>", "v.#text-a=1", ""},
      {"<base><v>1</v></base>", "v.#text", ""},
      // Empty paths, step ups from the document node, no-kind segments.
      {"<base><v>1</v></base>", "", ""},
      {"<base><v>1</v></base>", "..v", ""},
      {"<base><v>1</v></base>", "...", ""},
      {"<base><v>1</v></base>", "v-", ""},
      {"<base><v>1</v></base>", "v=", ""},
      {"<base><v>1</v></base>", "=1", ""},
      // Mixed content and an element without child give nothing.
      {"<base><v>x<b/></v><v/></base>", "v", ""},
      // The only child may be a comment or CDATA: its value.
      {"<base><v><!--note--></v><v><![CDATA[a<b]]></v></base>", "v", ";note;a<b"},
      // Escaped separators in names and values; a backslash stays in the value.
      {"<base><a.b>x=y</a.b><c>p\\;q</c></base>", "a\\.b=x\\=y..c", ";p\\;q"},
      // Windows-1252 at the boundary: names and values.
      {"<base><caf\xC3\xA9>cr\xC3\xA8me \xE2\x82\xAC</caf\xC3\xA9><x>\xE2\x86\x92</x></base>", "caf\xE9",
       ";cr\xE8me \x80"},
      {"<base><caf\xC3\xA9>cr\xC3\xA8me</caf\xC3\xA9><x>\xE2\x86\x92</x></base>", "x", ";?"},
      // Names compare exactly.
      {"<base><V>1</V><v >2</v></base>", "v", ";2"},
  };
  for (const Case& c : cases) {
    TOrvaneStore store;
    LoadText(store, c.xml);
    const std::string before = Dump(store.MainDB());
    EXPECT_EQ(store.Get(store.StartNode(), c.path), c.result) << c.xml << " GET " << c.path;
    EXPECT_EQ(Dump(store.MainDB()), before) << c.path;
  }
}

TEST(OrvaneStoreGetTest, EmptyDocumentAndNullNode) {
  TOrvaneStore store;
  EXPECT_EQ(store.Get(store.StartNode(), "a.b"), "");
  EXPECT_EQ(store.Get(store.StartNode(), ".a"), "");
  EXPECT_EQ(store.Get(pugi::xml_node(), ""), "");
}

// ---- PUT ----

TEST(OrvaneStorePutTest, ReportTexts) {
  // 8-bit Windows-1252: "é" is the single byte 0xE9.
  EXPECT_EQ(kGoingUp,
            std::string("Remont") + static_cast<char>(0xE9) + "e arborescence interdite pour le PUT");
  EXPECT_EQ(kMultiField, "OrvaneServer_Unit:TOrvaneServer_Form.PUT: multichamp texte");
}

TEST(OrvaneStorePutTest, WorkedSequence) {
  testing::RecordingSink sink;
  TOrvaneStore store;
  LoadText(store, "<base/>");
  const std::string art123Start = "<article cip=\"123\"><designation>";
  struct Step {
    const char* path;
    const char* result;
    std::vector<std::string> reports;
    std::string state;  // the document after the step
  } steps[] = {
      {"articles.article-cip=123.designation=ASPIRINE",
       "",
       {},
       "<base><articles><article "
       "cip=\"123\"><designation>ASPIRINE</designation></article></articles></base>"},
      {"articles.article-cip=123.designation=ASPIRINE",
       "ok",
       {},
       "<base><articles><article "
       "cip=\"123\"><designation>ASPIRINE</designation></article></articles></base>"},
      {"articles.article-cip=123.cip=123",
       "",
       {},
       "<base><articles><article cip=\"123\"><designation>ASPIRINE</designation><cip>123</cip></article>"
       "</articles></base>"},
      {"articles.article-cip=456.designation=DOLIPRANE",
       "",
       {},
       "<base><articles><article cip=\"123\"><designation>ASPIRINE</designation><cip>123</cip></article>"
       "<article cip=\"456\"><designation>DOLIPRANE</designation></article></articles></base>"},
      {"articles.article.designation=X",
       "ok",
       {},
       "<base><articles><article cip=\"123\"><designation>X</designation><cip>123</cip></article>"
       "<article cip=\"456\"><designation>X</designation></article></articles></base>"},
      {"articles.article-cip=123",
       "ok",
       {kMultiField},
       "<base><articles><article cip=\"123\"><designation>X</designation><cip>123</cip></article>"
       "<article cip=\"456\"><designation>X</designation></article></articles></base>"},
      {"articles",
       "",
       {kGoingUp},
       "<base><articles><article cip=\"123\"><designation>X</designation><cip>123</cip></article>"
       "<article cip=\"456\"><designation>X</designation></article></articles></base>"},
      {"articles.article-cip=123.poids",
       "",
       {kGoingUp},
       "<base><articles><article cip=\"123\"><designation>X</designation><cip>123</cip><poids/></article>"
       "<article cip=\"456\"><designation>X</designation></article></articles></base>"},
  };
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    sink.Clear();
    EXPECT_EQ(store.Put(store.StartNode(), s.path), s.result) << "step " << n << ": " << s.path;
    EXPECT_EQ(sink.boxes, s.reports) << "step " << n;
    EXPECT_EQ(Dump(store.MainDB()), s.state) << "step " << n;
  }
  // Step 9: 1abc is no XML name; the document model refuses, nothing changes.
  const std::string before = Dump(store.MainDB());
  sink.Clear();
  EXPECT_THROW(store.Put(store.StartNode(), "articles.1abc=5"), EXmlError);
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_EQ(Dump(store.MainDB()), before);
}

TEST(OrvaneStorePutTest, EdgeCases) {
  struct Case {
    const char* xml;
    const char* path;
    const char* result;
    std::vector<std::string> reports;
    const char* state;
  } cases[] = {
      // Escaped characters are stored bare; "\;" keeps its backslash.
      {"<base/>", "v=a\\.b\\-c\\=d", "", {}, "<base><v>a.b-c=d</v></base>"},
      {"<base/>", "v=a\\;b", "", {}, "<base><v>a\\;b</v></base>"},
      // An empty value leaves an existing text, gives a new element an empty text.
      {"<base><d>A</d></base>", "d=", "ok", {}, "<base><d>A</d></base>"},
      // Two elements with the same key are both updated.
      {"<base><a k=\"1\"><v>x</v></a><a k=\"1\"><v>y</v></a></base>",
       "a-k=1.v=z",
       "ok",
       {},
       "<base><a k=\"1\"><v>z</v></a><a k=\"1\"><v>z</v></a></base>"},
      // A key not found makes a sibling even when others of that name exist.
      {"<base><client code=\"C1\"><telephone "
       "tag=\"pharmacie\"><numero>01</numero></telephone></client></base>",
       "client-code=C1.telephone-tag=portable.numero=06",
       "",
       {},
       "<base><client code=\"C1\"><telephone tag=\"pharmacie\"><numero>01</numero></telephone>"
       "<telephone tag=\"portable\"><numero>06</numero></telephone></client></base>"},
      // A last element holding one element child is left alone: ok.
      {"<base><telephone><numero>01</numero></telephone></base>",
       "telephone=X",
       "ok",
       {},
       "<base><telephone><numero>01</numero></telephone></base>"},
      // An element without child receives the text.
      {"<base><v/></base>", "v=1", "ok", {}, "<base><v>1</v></base>"},
      // The outcome of the last branch decides the result.
      {"<base><a><b>1</b></a><a/></base>", "a.b=2", "", {}, "<base><a><b>2</b></a><a><b>2</b></a></base>"},
      {"<base><a/><a><b>1</b></a></base>", "a.b=2", "ok", {}, "<base><a><b>2</b></a><a><b>2</b></a></base>"},
      // Empty segments: the error where they come, after the levels above worked.
      {"<base/>", "", "", {kGoingUp}, "<base/>"},
      {"<base/>", ".x=1", "", {kGoingUp}, "<base/>"},
      {"<base/>", "x.y..z=1", "", {kGoingUp}, "<base><x><y/></x></base>"},
      {"<base/>", "x.", "", {kGoingUp}, "<base><x/></base>"},
      {"<base><x/><x/></base>", "x..y=1", "", {kGoingUp, kGoingUp}, "<base><x/><x/></base>"},
      // The error in one branch does not stop the others: the result is the last call's.
      {"<base><a><b/></a><a/></base>",
       "a.b",
       "",
       {kGoingUp, kGoingUp},
       "<base><a><b/></a><a><b/></a></base>"},
      // A segment of no kind selects and creates nothing.
      {"<base><a>1</a></base>", "a=1.b=2", "", {}, "<base><a>1</a></base>"},
      {"<base/>", "a=1.b=2", "", {}, "<base/>"},
      // Multifield: reported, left unchanged, the other elements still handled.
      {"<base><v>a<b/></v><v>c</v></base>", "v=z", "ok", {kMultiField}, "<base><v>a<b/></v><v>z</v></base>"},
      // The value of a comment child is its text.
      {"<base><c><!--x--></c></base>", "c=y", "ok", {}, "<base><c><!--y--></c></base>"},
      // Windows-1252 names and values are stored in UTF-8.
      {"<base/>",
       "caf\xE9=cr\xE8me \x80",
       "",
       {},
       "<base><caf\xC3\xA9>cr\xC3\xA8me \xE2\x82\xAC</caf\xC3\xA9></base>"},
      // CR LF, leading spaces and white space are stored as given.
      {"<base/>", "v=a\r\nb", "", {}, "<base><v>a\r\nb</v></base>"},
      {"<base/>", "v=  x ", "", {}, "<base><v>  x </v></base>"},
  };
  for (const Case& c : cases) {
    testing::RecordingSink sink;
    TOrvaneStore store;
    LoadText(store, c.xml);
    EXPECT_EQ(store.Put(store.StartNode(), c.path), c.result) << c.xml << " PUT " << c.path;
    EXPECT_EQ(sink.boxes, c.reports) << c.xml << " PUT " << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.state) << c.xml << " PUT " << c.path;
  }
}

TEST(OrvaneStorePutTest, NewElementWithEmptyValueGetsEmptyText) {
  testing::RecordingSink sink;
  TOrvaneStore store;
  LoadText(store, "<base/>");
  EXPECT_EQ(store.Put(store.StartNode(), "a.d="), "");
  const pugi::xml_node d = store.StartNode().child("a").child("d");
  ASSERT_TRUE(d.first_child());
  EXPECT_EQ(d.first_child().type(), pugi::node_pcdata);
  EXPECT_STREQ(d.first_child().value(), "");
  EXPECT_EQ(store.Get(store.StartNode(), "a.d"), ";");
}

TEST(OrvaneStorePutTest, RefusalsLeaveTheDocumentUnchanged) {
  struct Case {
    const char* xml;
    const char* path;
  } cases[] = {
      {"<base/>", "1abc=5"},
      {"<base/>", "=1"},
      {"<base/>", "a b=1"},
      {"<base/>", "a\\=b"},
      {"<base><x>1</x></base>",
       "x=a\x0B"
       "b"},  // text of an existing element
      {"<base><x/></base>", "x=a\x1F"},
      {"<base><a>t</a></base>", "a.#text=y"},  // a text holds no child
      {"<base><a>t</a></base>", "a.#text.b=1"},
      {"<base><c><!--x--></c></base>", "c=a--b"},
      {"<base><c><!--x--></c></base>", "c=a-"},
      {"<base><c><!--x--></c></base>", "c=a\rb"},  // read back as LF
      {"<base><c><?p x?></c></base>", "c=a?>"},
      {"<base><c><?p x?></c></base>", "c= a"},  // read back without its space
      {"<base><c><?p x?></c></base>", "c=\na"},
      {"<base><c><?p x?></c></base>", "c=a\r"},  // read back as LF
      {"<base><c><!--x--></c></base>", "c.#comment=1"},
  };
  for (const Case& c : cases) {
    testing::RecordingSink sink;
    TOrvaneStore store;
    LoadText(store, c.xml);
    const std::string before = Dump(store.MainDB());
    EXPECT_THROW(store.Put(store.StartNode(), c.path), EXmlError) << c.xml << " PUT " << c.path;
    EXPECT_EQ(Dump(store.MainDB()), before) << c.path;
  }
}

TEST(OrvaneStorePutTest, RefusalKeepsEarlierLevels) {
  TOrvaneStore store;
  LoadText(store, "<base/>");
  EXPECT_THROW(store.Put(store.StartNode(), "a.b.1c=2"), EXmlError);
  EXPECT_EQ(Dump(store.MainDB()), "<base><a><b/></a></base>");
}

// An element is attached before it takes its attribute or its text, as in the
// document model: when that is refused, the element stays, bare, and the
// request goes no further. (The keyed store must also know of it.)
TEST(OrvaneStorePutTest, ARefusedAttributeOrTextLeavesItsNewElementBare) {
  const struct {
    const char* path;
    const char* after;
    const char* next;  // a PUT that must find the bare element, not make another
    const char* last;
  } cases[] = {
      {"x-1a=v.y=1", "<base><k a=\"1\"/><x/></base>", "x=v", "<base><k a=\"1\"/><x>v</x></base>"},
      {"x-a=\x01.y=1", "<base><k a=\"1\"/><x/></base>", "x=v", "<base><k a=\"1\"/><x>v</x></base>"},
      {"x=a\x02"
       "b",
       "<base><k a=\"1\"/><x/></base>", "x=v", "<base><k a=\"1\"/><x>v</x></base>"},
      {"k-a=2.y=\x01", "<base><k a=\"1\"/><k a=\"2\"><y/></k></base>", "k-a=2.y=v",
       "<base><k a=\"1\"/><k a=\"2\"><y>v</y></k></base>"},
  };
  for (const auto& c : cases) {
    testing::RecordingSink sink;
    TOrvaneStore store;
    LoadText(store, "<base><k a=\"1\"/></base>");
    EXPECT_THROW(store.Put(store.StartNode(), c.path), EXmlError) << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.after) << c.path;
    EXPECT_EQ(store.Put(store.StartNode(), c.next), "ok") << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.last) << c.path;
  }
}

TEST(OrvaneStorePutTest, DocumentNodeTakesOneElement) {
  TOrvaneStore store;
  LoadText(store, "<base/>");
  EXPECT_THROW(store.Put(store.DocumentNode(), "other=1"), EXmlError);
  EXPECT_EQ(store.Put(store.DocumentNode(), "base.v=1"), "");
  EXPECT_EQ(Dump(store.MainDB()), "<base><v>1</v></base>");
}

TEST(OrvaneStorePutTest, EmptyDocumentChangesNothing) {
  testing::RecordingSink sink;
  TOrvaneStore store;
  EXPECT_EQ(store.Put(store.StartNode(), "a=1"), "");
  EXPECT_EQ(store.Put(store.StartNode(), ""), "");
  EXPECT_FALSE(store.DocumentNode().first_child());
  EXPECT_TRUE(sink.boxes.empty());
}

TEST(OrvaneStorePutTest, PutThenGet) {
  TOrvaneStore store;
  LoadText(store, "<base/>");
  const std::string value = "a.b-c=d;\xE9";
  store.Put(store.StartNode(), "articles.article-cip=1\\-2.designation=" + EscapeRequestChars(value));
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article-cip=1\\-2.designation"), ";" + value);
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article-cip=1-2.designation"), ";" + value);
}

// ---- DELETE ----

TEST(OrvaneStoreDeleteTest, WorkedTable) {
  const std::string a123 =
      "<article "
      "cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation><prix_vente>2,50</prix_vente></article>";
  const std::string a456 =
      "<article cip=\"456\"><cip>456</cip><designation>DOLIPRANE</designation></article>";
  auto doc = [](const std::string& articles) { return "<base><articles>" + articles + "</articles></base>"; };
  struct Case {
    const char* path;
    std::string state;
  } cases[] = {
      {"articles.article-cip=123.prix_vente",
       doc("<article cip=\"123\"><cip>123</cip><designation>ASPIRINE</designation></article>" + a456)},
      {"articles.article.designation",
       doc("<article cip=\"123\"><cip>123</cip><prix_vente>2,50</prix_vente></article>"
           "<article cip=\"456\"><cip>456</cip></article>")},
      {"articles.article", doc(a456)},
      {"articles.article-cip=456", doc(a123 + a456)},
      {"articles.article.cip=456..designation", doc(a123 + "<article cip=\"456\"><cip>456</cip></article>")},
      {"articles.article-cip=456..article", doc(a456)},
      {"articles", "<base/>"},
      // Edges: the start node's own name, an empty path, a last test, no kind.
      {"base", doc(a123 + a456)},
      {"", doc(a123 + a456)},
      {"...", doc(a123 + a456)},
      {"articles.article-cip=123.designation=ASPIRINE", doc(a123 + a456)},
      {"articles.article-", doc(a123 + a456)},
      // Text nodes are children named #text.
      {"articles.article.cip.#text",
       doc("<article "
           "cip=\"123\"><cip/><designation>ASPIRINE</designation><prix_vente>2,50</prix_vente></article>"
           "<article cip=\"456\"><cip/><designation>DOLIPRANE</designation></article>")},
  };
  for (const Case& c : cases) {
    TOrvaneStore store;
    LoadText(store, kTwoArticles);
    EXPECT_EQ(store.Delete(store.StartNode(), c.path), "") << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.state) << "DELETE " << c.path;
  }
}

TEST(OrvaneStoreDeleteTest, RepeatedRequests) {
  TOrvaneStore store;
  LoadText(store,
           "<base><articles><article><designation>A</designation><designation>B</designation></article>"
           "<article><cip>2</cip></article></articles></base>");
  // Only the first of two designations goes.
  store.Delete(store.StartNode(), "articles.article.designation");
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation"), ";B");
  store.Delete(store.StartNode(), "articles.article.designation");
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation"), "");
  // Nothing left to remove: still an empty result.
  EXPECT_EQ(store.Delete(store.StartNode(), "articles.article.designation"), "");
  // One article per request, always the first.
  store.Delete(store.StartNode(), "articles.article");
  EXPECT_EQ(Dump(store.MainDB()), "<base><articles><article><cip>2</cip></article></articles></base>");
}

TEST(OrvaneStoreDeleteTest, PositionsAreNotAdjusted) {
  // Each article steps up and removes the first article of articles. After
  // the first removal B moves to position 0 and is never examined.
  TOrvaneStore store;
  LoadText(store,
           "<base><articles><article>A</article><article>B</article><article>C</article></articles></base>");
  store.Delete(store.StartNode(), "articles.article..article");
  EXPECT_EQ(Dump(store.MainDB()), "<base><articles><article>C</article></articles></base>");
}

// A Delete that reaches the document element fails there as a platform
// error does: the document element stays, and the requests after it work on
// the document as before. Every other node of the document node can go.
TEST(OrvaneStoreDeleteTest, DocumentElementIsNeverRemoved) {
  const std::string kDoc = "<base><a>1</a><a>2</a></base>";
  struct Case {
    std::string xml;
    const char* path;
    bool throws;
    std::string after;  // the document afterwards
  } cases[] = {
      {kDoc, ".base", true, kDoc},
      {kDoc, "a...base", true, kDoc},               // the first a steps up to the document node
      {kDoc, "..base", false, kDoc},                // the document node has no parent: nothing reached
      {"<?base x?>" + kDoc, ".base", false, kDoc},  // the processing instruction comes first
      {"<base><base/><a/></base>", "a..base", false, "<base><a/></base>"},
  };
  for (const Case& c : cases) {
    testing::RecordingSink sink;
    TOrvaneStore store;
    LoadText(store, c.xml);
    if (c.throws)
      EXPECT_THROW(store.Delete(store.StartNode(), c.path), EXmlError) << c.path;
    else
      EXPECT_EQ(store.Delete(store.StartNode(), c.path), "") << c.path;
    EXPECT_EQ(Dump(store.MainDB()), c.after) << c.path;
    store.Put(store.StartNode(), "c=1");
    EXPECT_EQ(store.Get(store.StartNode(), "c"), ";1") << c.path;
    EXPECT_TRUE(sink.boxes.empty()) << c.path;
  }
  try {
    TOrvaneStore store;
    LoadText(store, "<base/>");
    store.Delete(store.StartNode(), ".base");
    ADD_FAILURE() << "no refusal";
  } catch (const EXmlError& e) {
    EXPECT_EQ(std::string(e.what()), "TOrvaneStore.Delete: the document element \"base\" cannot be removed");
  }
}

// ---- GetMaxChilds ----

TEST(OrvaneStoreMaxChildsTest, Examples) {
  std::string manyArticles = "<base><articles>";
  for (int i = 0; i < 250; ++i)
    manyArticles +=
        "<article cip=\"" + std::to_string(i) +
        "\"><cip>1</cip><designation>d</designation><prix_achat>1</prix_achat><prix_vente>2</prix_vente>"
        "<coeff>1</coeff><poids>1</poids><code_barre>1</code_barre></article>";
  manyArticles += "</articles><clients>";
  for (int i = 0; i < 40; ++i) manyArticles += "<client><code>1</code><contact>c</contact></client>";
  manyArticles += "</clients></base>";
  struct Case {
    std::string xml;
    const char* node;  // "doc", "start" or a child name of the start node
    int32_t expected;
  } cases[] = {
      {"<base/>", "doc", 1},
      {"<base/>", "start", 0},
      {"<base><v>1</v></base>", "v", 1},
      {"<base><v>text<b/></v></base>", "v", 2},
      {"<base><a/><a/><a><x/><x/><x/></a></base>", "doc", 3},
      {"<base><a><x/><x/></a><a><x/><x/></a></base>", "start", 2},
      {"<base><a><!--c--><?p?><x/></a></base>", "a", 3},
      {manyArticles, "doc", 250},
  };
  for (const Case& c : cases) {
    TOrvaneStore store;
    LoadText(store, c.xml);
    const std::string which = c.node;
    const pugi::xml_node node = which == "doc"     ? store.DocumentNode()
                                : which == "start" ? store.StartNode()
                                                   : store.StartNode().child(c.node);
    EXPECT_EQ(store.GetMaxChilds(node), c.expected) << c.xml.substr(0, 80) << " at " << c.node;
  }
  TOrvaneStore empty;
  EXPECT_EQ(empty.GetMaxChilds(pugi::xml_node()), 0);
}

}  // namespace
}  // namespace orvane
