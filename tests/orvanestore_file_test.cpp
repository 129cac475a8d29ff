// The document file: layout written by SaveToFile, values that survive a
// write and a read, random trees written and read back, and the atomic
// replacement of the file.
#include "core/orvanestore_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lcodepage_unit.h"
#include "core/orvanexml_expat.h"
#include "core/orvanexml_names.h"
#include "core/orvanexml_reader.h"
#include "core/orvanexml_writer.h"
#include "tests/orvanestore_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::kTwoArticles;
using testing::LoadText;

// A fresh folder under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "orvanestore_test_XXXXXX").string();
    fPath = mkdtemp(templ.data());
  }
  ~TempFolder() { fs::remove_all(fPath); }
  std::string File(const std::string& name) const { return (fs::path(fPath) / name).string(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fPath)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string fPath;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every node of a subtree with its kind, name, value and attributes, in
// document order: two documents with the same outline hold the same data.
std::string Outline(pugi::xml_node root) {
  std::string out;
  for (pugi::xml_node n = root.first_child(); n;) {
    int depth = 0;
    for (pugi::xml_node p = n.parent(); p != root; p = p.parent()) ++depth;
    out += std::to_string(depth) + " " + std::to_string(n.type()) + " [" + n.name() + "] [" + n.value() + "]";
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
      out += std::string(" @") + a.name() + "=[" + a.value() + "]";
    out += "\n";
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
  return out;
}

// Reads Text into Store with the reader of LoadFromFile.
void ReadText(TOrvaneStore& Store, const std::string& Text) {
  const std::optional<TXmlFault> fault = ReadXmlDocument(Text, Store.MainDB());
  ASSERT_FALSE(fault.has_value()) << fault->Line << ":" << fault->Column << " " << fault->Description << "\n"
                                  << Text;
}

// Every name the check lets into the document is read back from the written
// file: element and attribute names alike, with the names of the fifth
// edition that the parser underneath does not take.
TEST(OrvaneStoreFileTest, NamesTheCheckTakesLoadAgain) {
  const char* names[] = {"a",
                         "\xC3\xA9t\xC3\xA9",
                         "a\xC2\xB7",
                         "\xE4\xB8\x80",
                         "a\xD9\xA0",
                         ("ce\xE2\x82\xAC"
                          "f"),
                         "a\xE2\x80\xBF",
                         "a\xF0\x90\x80\x80",
                         "x\xE2\x81\xB0"};
  for (const char* name : names) {
    ASSERT_TRUE(IsXmlName(name)) << name;
    TempFolder dir;
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("base");
    root.append_child(name).append_attribute(name).set_value("v");
    const std::string file = dir.File("globaldb.xml");
    {
      TOrvaneStore store;
      store.MainDB().reset(doc);
      store.SaveToFile(file);
    }
    TOrvaneStore loaded;
    EXPECT_NO_THROW(loaded.LoadFromFile(file)) << name;
    EXPECT_EQ(Outline(loaded.MainDB()), Outline(doc)) << name;
  }
}

TEST(OrvaneStoreFileTest, Layout) {
  TempFolder dir;
  TOrvaneStore store;
  LoadText(store, kTwoArticles);
  store.SaveToFile(dir.File("globaldb.xml"));
  EXPECT_EQ(ReadFile(dir.File("globaldb.xml")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<base>\n"
            "  <articles>\n"
            "    <article cip=\"123\">\n"
            "      <cip>123</cip>\n"
            "      <designation>ASPIRINE</designation>\n"
            "      <prix_vente>2,50</prix_vente>\n"
            "    </article>\n"
            "    <article cip=\"456\">\n"
            "      <cip>456</cip>\n"
            "      <designation>DOLIPRANE</designation>\n"
            "    </article>\n"
            "  </articles>\n"
            "</base>\n");
}

TEST(OrvaneStoreFileTest, LayoutOfMixedContentCommentsAndEmptyElements) {
  TOrvaneStore store;
  LoadText(store, "<base><!--c--><a>x<b><c/></b>y</a><e/><?p d?></base>");
  std::string text;
  WriteXmlDocument(store.MainDB(), [&](std::string_view s) { text.append(s); });
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<base>\n"
            "  <!--c-->\n"
            "  <a>x<b>\n"
            "      <c/>\n"
            "    </b>y</a>\n"
            "  <e/>\n"
            "  <?p d?>\n"
            "</base>\n");
}

TEST(OrvaneStoreFileTest, IndentationIsCapped) {
  TOrvaneStore store;
  LoadText(store, "<base/>");
  std::string path;
  for (int i = 0; i < 40; ++i) path += "a.";
  path += "v=1";
  store.Put(store.StartNode(), path);
  std::string text;
  WriteXmlDocument(store.MainDB(), [&](std::string_view s) { text.append(s); });
  const std::string capped(2 * CONST_XML_INDENT_MAX_LEVELS, ' ');
  EXPECT_NE(text.find("\n" + capped + "<v>1</v>\n"), std::string::npos);
  EXPECT_EQ(text.find("\n" + capped + " "), std::string::npos) << "no line is indented past the cap";
}

TEST(OrvaneStoreFileTest, ValuesReadBackUnchanged) {
  const std::vector<std::string> values = {
      "a\r\nb", "\r\n",     "  lead",       "trail  ", " ",         "\t",     "\n",
      "\r",     " \t\r\n ", "a&b<c>d",      "]]>",     "\"quote' ", "x\n\ny", "\xE9t\xE9 \x80",
      "a\\;b",  "&#13;",    "\x7F\x81\x9D",
  };
  TempFolder dir;
  for (const std::string& value : values) {
    TOrvaneStore store;
    LoadText(store, "<base/>");
    const std::string escaped = EscapeRequestChars(value);
    // As the only child, beside an element, and as an attribute value.
    store.Put(store.StartNode(), "only=" + escaped);
    store.Put(store.StartNode(), "mixed=" + escaped);
    store.Put(store.StartNode(), "mixed.b=1");
    store.Put(store.StartNode(), "key-k=" + escaped + ".v=1");
    store.SaveToFile(dir.File("v.xml"));
    TOrvaneStore back;
    back.LoadFromFile(dir.File("v.xml"));
    EXPECT_EQ(back.Get(back.StartNode(), "only"), ";" + value) << "value [" << value << "]";
    EXPECT_EQ(back.Get(back.StartNode(), "key-k=" + escaped + ".v"), ";1") << "attribute [" << value << "]";
    EXPECT_EQ(Outline(back.MainDB()), Outline(store.MainDB())) << "value [" << value << "]";
  }
}

// The writer hands the file on in pieces of about a megabyte: values longer
// than a piece, and escapes on either side of a piece's end, come back whole.
TEST(OrvaneStoreFileTest, ValuesLongerThanTheWritersPiecesReadBackUnchanged) {
  std::string text(1'500'000, 'a');
  for (size_t i = 0; i < text.size(); i += 99'991) text[i] = "&<>\r"[(i / 99'991) % 4];
  const std::string comment(1'200'000, 'c');
  TempFolder dir;
  TOrvaneStore store;
  LoadText(store, "<base><!--" + comment + "--></base>");
  const std::string escaped = EscapeRequestChars(text);
  store.Put(store.StartNode(), "t=" + escaped);
  store.Put(store.StartNode(), "k-a=" + escaped + ".v=1");
  store.SaveToFile(dir.File("long.xml"));
  TOrvaneStore back;
  back.LoadFromFile(dir.File("long.xml"));
  EXPECT_TRUE(back.Get(back.StartNode(), "t") == ";" + text);
  EXPECT_EQ(back.Get(back.StartNode(), "k-a=" + escaped + ".v"), ";1");
  EXPECT_TRUE(std::string(back.StartNode().first_child().value()) == comment);
  EXPECT_EQ(Outline(back.MainDB()), Outline(store.MainDB()));
}

TEST(OrvaneStoreFileTest, CDataThatCannotStayASectionIsWrittenAsText) {
  TempFolder dir;
  TOrvaneStore store;
  LoadText(store, "<base><a><![CDATA[x]]></a><b><![CDATA[y]]></b><c><![CDATA[z]]></c></base>");
  store.Put(store.StartNode(), "a=1\r\n2");
  store.Put(store.StartNode(), "b=p]]>q");
  store.SaveToFile(dir.File("c.xml"));
  TOrvaneStore back;
  back.LoadFromFile(dir.File("c.xml"));
  EXPECT_EQ(back.Get(back.StartNode(), "a"), ";1\r\n2");
  EXPECT_EQ(back.Get(back.StartNode(), "b"), ";p]]>q");
  EXPECT_EQ(back.StartNode().child("c").first_child().type(), pugi::node_cdata);
  EXPECT_EQ(back.Get(back.StartNode(), "c"), ";z");
}

// What a file cannot tell apart is written the way it is read back, so that
// writing what was read gives the same bytes: texts side by side (left by a
// Delete, or by a declaration the reader skips inside an element) are one
// text, kept by a character reference when it is white space only; an empty
// text (a Put with an empty value, "&#0;" in a file) is left out, layout
// included.
TEST(OrvaneStoreFileTest, WritingWhatWasReadGivesTheSameBytes) {
  // The children of <a>: "<b>" is an empty element b, anything else a text.
  struct Case {
    std::vector<std::string> children;
    const char* written;  // <a> as the file holds it
  } cases[] = {
      {{" ", "x"}, "<a>&#32;x</a>"},  // the reader skips white space after a start tag
      {{"x", " "}, "<a>x </a>"},
      {{" ", "\t"}, "<a>&#32;\t</a>"},
      {{"", " "}, "<a>&#32;</a>"},
      {{" ", ""}, "<a>&#32;</a>"},
      {{"\n", "\r", " "}, "<a>&#10;&#13; </a>"},
      {{""}, "<a/>"},
      {{"", ""}, "<a/>"},
      {{"", "<b>"}, "<a>\n    <b/>\n  </a>"},
      {{"<b>", ""}, "<a>\n    <b/>\n  </a>"},
      {{"<b>", "", " "}, "<a><b/>&#32;</a>"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& child : c.children) label += "[" + child + "]";
    TOrvaneStore store;
    pugi::xml_node a = store.MainDB().append_child("base").append_child("a");
    for (const std::string& child : c.children) {
      if (child == "<b>")
        a.append_child("b");
      else
        a.append_child(pugi::node_pcdata).set_value(child.c_str());
    }
    std::string first, second;
    WriteXmlDocument(store.MainDB(), [&](std::string_view s) { first.append(s); });
    EXPECT_NE(first.find(std::string("\n  ") + c.written + "\n"), std::string::npos) << label << "\n"
                                                                                     << first;
    TOrvaneStore back;
    ReadText(back, first);
    WriteXmlDocument(back.MainDB(), [&](std::string_view s) { second.append(s); });
    EXPECT_EQ(second, first) << label;
  }
}

// Random small trees: elements with attributes, texts (never empty, never two
// side by side, since the reader would merge them), comments, CDATA and
// processing instructions, written and read back.
TEST(OrvaneStoreFileTest, RandomTreesRoundTrip) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> names = {"a", "b", "article", "caf\xC3\xA9", "x-y", "n.1", "_z", "p:q"};
  const std::vector<std::string> pieces = {"a", "b", " ",  "\t", "\r",       "\n",          "&",
                                           "<", ">", "\"", "'",  ";",        "]",           "=",
                                           "-", ".", "\\", "#",  "\xC3\xA9", "\xE2\x82\xAC"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](bool allowEmpty) {
    std::string s;
    for (size_t len = pick(6) + (allowEmpty ? 0 : 1); len > 0; --len) s += pieces[pick(pieces.size())];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    TOrvaneStore store;
    pugi::xml_node root = store.MainDB().append_child("base");
    std::vector<pugi::xml_node> open = {root};
    const int count = 1 + static_cast<int>(pick(30));
    for (int i = 0; i < count; ++i) {
      pugi::xml_node parent = open[pick(open.size())];
      const bool afterText = parent.last_child().type() == pugi::node_pcdata;
      switch (pick(afterText ? 4 : 5)) {
        case 0:
        case 1: {
          pugi::xml_node e = parent.append_child(names[pick(names.size())].c_str());
          for (size_t a = pick(3); a > 0; --a) {
            const std::string an = "k" + std::to_string(a);
            e.append_attribute(an.c_str()).set_value(text(true).c_str());
          }
          open.push_back(e);
          break;
        }
        case 2: parent.append_child(pugi::node_comment).set_value("c m"); break;
        case 3:
          parent.append_child(pugi::node_pi).set_value("pi data");
          parent.last_child().set_name("tgt");
          break;
        default: parent.append_child(pugi::node_pcdata).set_value(text(false).c_str()); break;
      }
    }
    if (pick(4) == 0) root.append_child(pugi::node_cdata).set_value("cd<&>");
    // The text SaveToFile writes, read as LoadFromFile reads it.
    std::string written;
    WriteXmlDocument(store.MainDB(), [&](std::string_view s) { written.append(s); });
    TOrvaneStore back;
    ReadText(back, written);
    ASSERT_EQ(Outline(back.MainDB()), Outline(store.MainDB())) << "round " << round << "\n" << written;
  }
}

TEST(OrvaneStoreFileTest, ReplacesTheFileAndKeepsItsMode) {
  TempFolder dir;
  const std::string file = dir.File("globaldb.xml");
  WriteFile(file, "<old/>");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  TOrvaneStore store;
  LoadText(store, kTwoArticles);
  store.SaveToFile(file);
  TOrvaneStore back;
  back.LoadFromFile(file);
  EXPECT_EQ(back.Get(back.StartNode(), "articles.article.designation"), ";ASPIRINE;DOLIPRANE");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"globaldb.xml"}) << "no temporary file is left";
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t Mask) : fOld(umask(Mask)) {}
  ~ScopedUmask() { umask(fOld); }

 private:
  mode_t fOld;
};

mode_t ModeOf(const std::string& Path) {
  struct stat st;
  return stat(Path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A document file that is a symbolic link stays one: the file it leads to
// (in another folder, through a chain of links, or not there yet) is
// replaced, with its temporary file in its own folder.
TEST(OrvaneStoreFileTest, ASymbolicLinkIsWrittenThrough) {
  TempFolder dir;
  fs::create_directory(dir.File("Data"));
  fs::create_directory(dir.File("store"));
  WriteFile(dir.File("store/real.xml"), "<old/>");
  fs::create_symlink("../store/real.xml", dir.File("Data/globaldb.xml"));
  fs::create_symlink(dir.File("Data/globaldb.xml"), dir.File("Data/chain.xml"));
  const auto entries = [&](const char* Folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.File(Folder)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const char* link : {"Data/globaldb.xml", "Data/chain.xml"}) {
    TOrvaneStore store;
    LoadText(store, std::string("<base><via>") + link + "</via></base>");
    store.SaveToFile(dir.File(link));
    EXPECT_TRUE(fs::is_symlink(dir.File("Data/globaldb.xml"))) << link;
    EXPECT_TRUE(fs::is_symlink(dir.File("Data/chain.xml"))) << link;
    EXPECT_NE(ReadFile(dir.File("store/real.xml")).find(std::string("<via>") + link + "</via>"),
              std::string::npos)
        << link;
    EXPECT_EQ(entries("Data"), (std::vector<std::string>{"chain.xml", "globaldb.xml"})) << link;
    EXPECT_EQ(entries("store"), std::vector<std::string>{"real.xml"}) << link;
  }
  // A link to a file not there yet: the file is made where the link points.
  fs::create_symlink("../store/new.xml", dir.File("Data/dangling.xml"));
  TOrvaneStore store;
  LoadText(store, "<base/>");
  store.SaveToFile(dir.File("Data/dangling.xml"));
  EXPECT_TRUE(fs::is_symlink(dir.File("Data/dangling.xml")));
  EXPECT_NE(ReadFile(dir.File("store/new.xml")).find("<base/>"), std::string::npos);
  // A loop of links is refused and leaves nothing behind.
  fs::create_symlink("loop2.xml", dir.File("Data/loop1.xml"));
  fs::create_symlink("loop1.xml", dir.File("Data/loop2.xml"));
  EXPECT_THROW(store.SaveToFile(dir.File("Data/loop1.xml")), EXmlError);
  EXPECT_EQ(entries("Data").size(), 5u);
}

// A file made by a write is for its owner and group only (less the umask);
// a file replaced keeps its permission bits, but never set-user-ID,
// set-group-ID or sticky.
TEST(OrvaneStoreFileTest, PermissionsOfTheWrittenFile) {
  TempFolder dir;
  TOrvaneStore store;
  LoadText(store, "<base/>");
  {
    const ScopedUmask mask(0);
    store.SaveToFile(dir.File("new0.xml"));
    EXPECT_EQ(ModeOf(dir.File("new0.xml")), mode_t{CONST_NEW_DOCUMENT_FILE_MODE});
    EXPECT_EQ(ModeOf(dir.File("new0.xml")), 0660u);
  }
  {
    const ScopedUmask mask(027);
    store.SaveToFile(dir.File("new027.xml"));
    EXPECT_EQ(ModeOf(dir.File("new027.xml")), 0640u);
  }
  const struct {
    mode_t before, after;
  } cases[] = {{0640, 0640}, {0604, 0604}, {04755, 0755}, {02770, 0770}, {06777, 0777}, {01666, 0666}};
  for (const auto& c : cases) {
    WriteFile(dir.File("old.xml"), "<old/>");
    ASSERT_EQ(chmod(dir.File("old.xml").c_str(), c.before), 0);
    ASSERT_EQ(ModeOf(dir.File("old.xml")), c.before);
    store.SaveToFile(dir.File("old.xml"));
    EXPECT_EQ(ModeOf(dir.File("old.xml")), c.after) << std::oct << c.before;
  }
}

TEST(OrvaneStoreFileTest, RefusalsLeaveTheFileAsItWas) {
  TempFolder dir;
  const std::string file = dir.File("globaldb.xml");
  WriteFile(file, "<old/>");
  // No document element: the file would not load again.
  TOrvaneStore empty;
  EXPECT_THROW(empty.SaveToFile(file), EXmlError);
  TOrvaneStore removed;
  LoadText(removed, "<base><v>1</v></base>");
  removed.MainDB().remove_child(removed.StartNode());
  EXPECT_THROW(removed.SaveToFile(file), EXmlError);
  TOrvaneStore onlyComment;
  onlyComment.MainDB().append_child(pugi::node_comment).set_value("c");
  EXPECT_THROW(onlyComment.SaveToFile(file), EXmlError);
  EXPECT_EQ(ReadFile(file), "<old/>");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"globaldb.xml"});
  // A folder that does not exist.
  TOrvaneStore store;
  LoadText(store, kTwoArticles);
  EXPECT_THROW(store.SaveToFile(dir.File("missing/globaldb.xml")), EXmlError);
}

TEST(OrvaneStoreFileTest, LoadFailures) {
  TempFolder dir;
  TOrvaneStore store;
  EXPECT_THROW(store.LoadFromFile(dir.File("none.xml")), EXmlError);
  WriteFile(dir.File("bad.xml"), "<a><b></a>");
  LoadText(store, kTwoArticles);
  EXPECT_THROW(store.LoadFromFile(dir.File("bad.xml")), EXmlError);
  EXPECT_FALSE(store.StartNode());
}

// Writes Bytes to File and loads it into Store: false when it is refused.
bool LoadsFrom(TOrvaneStore& Store, const std::string& File, const std::string& Bytes) {
  WriteFile(File, Bytes);
  try {
    Store.LoadFromFile(File);
  } catch (const EXmlError&) {
    return false;
  }
  return true;
}

// White space is not kept on reading: what directly follows a start tag is
// skipped, and a text of white space only is no node. White space written as
// a character reference is text like any other; elsewhere a text keeps its
// white space.
TEST(OrvaneStoreFileTest, WhiteSpaceAfterAStartTagAndBlankTextsAreNotRead) {
  TempFolder dir;
  TOrvaneStore store;
  ASSERT_TRUE(LoadsFrom(store, dir.File("doc.xml"),
                        "<r>\n  <a>  x</a>\n  <e> \t\r\n</e><f>\n  z\n  </f><g><b/>  y</g>"
                        "<h>&#32; v</h><i x=\"1\"\n>\n w</i><j>\n<!--c--> k</j><l> <![CDATA[ m]]></l></r>"));
  const pugi::xml_node r = store.MainDB().document_element();
  EXPECT_EQ(Outline(r),
            "0 2 [a] []\n1 3 [] [x]\n"
            "0 2 [e] []\n"
            "0 2 [f] []\n1 3 [] [z\n  ]\n"
            "0 2 [g] []\n1 2 [b] []\n1 3 [] [  y]\n"
            "0 2 [h] []\n1 3 [] [  v]\n"
            "0 2 [i] [] @x=[1]\n1 3 [] [w]\n"
            "0 2 [j] []\n1 5 [] [c]\n1 3 [] [ k]\n"
            "0 2 [l] []\n1 4 [] [ m]\n");
  // Written and read back, every value is the value read.
  store.SaveToFile(dir.File("back.xml"));
  TOrvaneStore back;
  back.LoadFromFile(dir.File("back.xml"));
  EXPECT_EQ(Outline(back.MainDB().document_element()), Outline(r));
}

// The reader refuses what is not well-formed XML, even where pugixml alone
// would read something, and takes what is, however it is written.
TEST(OrvaneStoreFileTest, OnlyWellFormedFilesLoad) {
  std::string manyAttributes = "<r";
  for (int i = 0; i < 20; ++i) manyAttributes += " a" + std::to_string(i) + "=\"\"";
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {"<r/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\" b='2'>x &lt; &amp; "
       "&#233;&#xE9; <![CDATA[a<&]]b]]></r>\n",
       true},
      {"<?xml version='1.0'?><!-- c --><?pi x?><!DOCTYPE r [<!ENTITY e \"v\"> <!-- ]> -->]>"
       "<r>&e;</r><!-- after --><?after?> \n",
       true},
      {"<r><a:b x-y.z=\"\xC3\xA9\" \t/>\t<c ></c >]] ]></r>", true},
      {"<?xml-stylesheet href=\"a\"?><r/>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>", true},  // read as Latin-1
      {manyAttributes + "/>", true},
      {"<!DOCTYPE r [<?pi don't [?><?pi ]>?><!-- ' -->]><r/>", true},
      {"<!DOCTYPE r SYSTEM \"a.dtd\"><r/>", true},
      {"<!DOCTYPE r PUBLIC \"-//x//EN\" 'a' [ ] ><r/>", true},
      {"<?xml version=\"1.1\" encoding='utf-8' standalone='no' ?><r/>", true},
      {"<?xml version=\"1.0\" encoding='x-y_z.1'?><r/>", false},  // an encoding not known
      {"", false},
      {"<r/><r2/>", false},  // two document elements
      {"<r/>junk", false},   // text after the document element
      {"junk<r/>", false},
      {"<r>a & b</r>", false},                  // a bare ampersand
      {"<r>&foo;</r>", false},                  // no document type declares it
      {"<r k=\"1\" k=\"2\"/>", false},          // duplicate attribute
      {manyAttributes + " a17=\"\"/>", false},  // duplicate past the first few
      {"<r k=\"<\"/>", false},
      {"<r k=1/>", false},             // unquoted
      {"<r a=\"1\"b=\"2\"/>", false},  // no white space between
      {"<r>\xFF</r>", false},          // not UTF-8
      {"<r>a\x01b</r>", false},        // not an XML character
      {std::string("<r>a\0b</r>", 8), false},
      {"<r>a&#0;b</r>", false},
      {"<r>&#xD800;</r>", false},
      {"<r>&#x;</r>", false},
      {"<r>a]]>b</r>", false},
      {"<r/><?xml version=\"1.0\"?>", false},  // a declaration after the start
      {" <?xml version=\"1.0\"?><r/>", false},
      {"<?xml?><r/>", false},
      {"<?xml version?><r/>", false},
      {"<?xml version=\"1.0'?><r/>", false},
      {"<?xml version=\"2.0\"?><r/>", false},
      {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><r/>", false},
      {"<?xml version=\"1.0\" encoding=\"-x\"?><r/>", false},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><r/>", false},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><r/>", false},
      {"<?xml version=\"1.0\" foo=\"bar\"?><r/>", false},
      {"<!DOCTYPE><r/>", false},
      {"<!DOCTYPEr><r/>", false},
      {"<!DOCTYPE r junk><r/>", false},
      {"<!DOCTYPE r SYSTEM><r/>", false},
      {"<!DOCTYPE r PUBLIC \"{\" \"a\"><r/>", false},
      {"<!DOCTYPE r ]><r/>", false},
      {"<!DOCTYPE r [][]><r/>", false},
      {"<r><!-- a -- b --></r>", false},
      {"<r><!-- a ---></r>", false},
      {"<r></s>", false},
      {"<r><s></r></s>", false},
      {"<r>", false},
      {"<r><![CDATA[x</r>", false},
      {"<!DOCTYPE r><!DOCTYPE r><r/>", false},
      {"<r/><!DOCTYPE r>", false},
      {"< r/>", false},
      {"<1r/>", false},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    TOrvaneStore store;
    EXPECT_EQ(LoadsFrom(store, dir.File("doc.xml"), c.text), c.loads) << c.text;
    EXPECT_EQ(store.DocumentRead(), c.loads) << c.text;
    EXPECT_EQ(static_cast<bool>(store.StartNode()), c.loads) << c.text;
  }
}

// A refusal says where the fault is; a document as deep as one request can
// make is checked without a stack that grows with it.
TEST(OrvaneStoreFileTest, WellFormednessFaultsAreLocatedAndDepthCostsNoStack) {
  TempFolder dir;
  TOrvaneStore store;
  WriteFile(dir.File("doc.xml"), "<r><x>1</x></r>junk");
  try {
    store.LoadFromFile(dir.File("doc.xml"));
    ADD_FAILURE() << "loaded";
  } catch (const EXmlError& e) {
    EXPECT_NE(std::string(e.what()).find("' (line 1, column 16): junk after document element"),
              std::string::npos)
        << e.what();
  }

  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  std::string closing;
  for (int i = 0; i < 200000; ++i) closing += "</a>";
  pugi::xml_document doc;
  EXPECT_FALSE(ReadXmlDocument(deep + closing, doc).has_value());
  const std::optional<TXmlFault> fault = ReadXmlDocument(deep + closing.substr(4), doc);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->Line, 1u);
  EXPECT_EQ(fault->Column, deep.size() + closing.size() - 4 + 1);
  EXPECT_EQ(fault->Description, "no element found");
}

// The bytes of Text in UTF-16 or UTF-32, little or big endian, each unit
// given as code points (surrogates as they are).
std::string Encode(const std::u32string& Text, size_t Unit, bool Little) {
  std::string out;
  for (char32_t c : Text) {
    std::vector<char32_t> units{c};
    if (Unit == 2 && c >= 0x10000) units = {0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)};
    for (char32_t u : units)
      for (size_t k = 0; k < Unit; ++k)
        out += static_cast<char>((u >> (8 * (Little ? k : Unit - 1 - k))) & 0xFF);
  }
  return out;
}

// Text is refused on line Line (and at Column when given) for Reason, and
// the document it was read into is left empty.
void ExpectRefused(const std::string& Text, size_t Line, std::optional<size_t> Column,
                   const std::string& Reason) {
  pugi::xml_document doc;
  const std::optional<TXmlFault> fault = ReadXmlDocument(Text, doc);
  ASSERT_TRUE(fault.has_value()) << Text;
  EXPECT_EQ(fault->Line, Line) << Text;
  if (Column) {
    EXPECT_EQ(fault->Column, *Column) << Text;
  }
  EXPECT_EQ(fault->Description, Reason) << Text;
  EXPECT_FALSE(doc.first_child()) << "a refused document leaves nothing: " << Text;
}

// What is not well-formed is refused at its place, with the parser's reason:
// one document of each family of faults in a document type declaration
// (entity, attribute-list, element and notation declarations, parameter
// entity references in the internal subset), references to what the file
// does not declare or the reader never fetches, and an encoding that the
// byte order mark contradicts. Every fault is on the line given.
TEST(OrvaneStoreFileTest, NotWellFormedDocumentsAreRefusedAtTheirLine) {
  const struct {
    std::string text;
    size_t line;
    const char* reason;
  } cases[] = {
      {"<!DOCTYPE r [\n<!ENTITY e \"v\" junk>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ENTITY e v>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ENTITY e PUBLIC \"x\">\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ENTITY e \"a%b\">\n]><r/>", 2, "not well-formed (invalid token)"},
      {"<!DOCTYPE r [\n<!ENTITY e \"<a>\">\n]>\n<r>&e;</r>", 4, "asynchronous entity"},
      {"<!DOCTYPE r [\n<!ENTITY e \"&undeclared;\">\n]>\n<r>&e;</r>", 4, "undefined entity"},
      {"<!DOCTYPE r [\n<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">\n]>\n<r>&a;</r>", 4,
       "recursive entity reference"},
      {"<!DOCTYPE r [\n<!ENTITY e SYSTEM \"x\" NDATA n>\n]>\n<r>&e;</r>", 4, "reference to binary entity"},
      {"<!DOCTYPE r [\n<!ATTLIST r a CDAT \"x\">\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ATTLIST r a CDATA>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ATTLIST r a CDATA \"<\">\n]><r/>", 2, "not well-formed (invalid token)"},
      {"<!DOCTYPE r [\n<!ELEMENT r (a,|b)>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ELEMENT r EMPTYY>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ELEMENT r (#PCDATA|a)>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!NOTATION n>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!NOTATION n SYSTEM>\n]><r/>", 2, "syntax error"},
      {"<!DOCTYPE r [\n<!ENTITY % p \"x\">\n<!ELEMENT r %p;>\n]><r/>", 3,
       "illegal parameter entity reference"},
      {"<!DOCTYPE r [\n<!ENTITY % p \"<!ELEMENT r ANY\">\n%p;\n]><r/>", 3,
       "incomplete markup in parameter entity"},
      {"<!DOCTYPE r [\n<!ENTITY % p \"&#37;p;\">\n%p;\n]><r/>", 3, "recursive entity reference"},
      {"<!DOCTYPE r [\n<!ENTITY % p \"<!ELEMENT r ANY>\">\n%p\n]><r/>", 3, "not well-formed (invalid token)"},
      {"<!DOCTYPE r [\n<!ELEMENT r ANY>\n<!-- a -- b -->\n]><r/>", 3, "not well-formed (invalid token)"},
      {"<!DOCTYPE r [\n<!ENTITY e \"v\">\n]><r>\n&f;</r>", 4, "undefined entity"},
      {"<!DOCTYPE r [\n<!ENTITY e SYSTEM \"e.xml\">\n]>\n<r>&e;</r>", 4,
       "reference to external entity \"e.xml\" (external entities are never fetched)"},
      {"<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>\n&e;</r>", 3,
       "reference to entity \"e\" whose declaration is not read (external declarations are never fetched)"},
      {"\n<?xml version=\"1.0\"?><r/>", 2, "XML or text declaration not at start of entity"},
      {"<?xml version=\"2.0\"?>\n<r/>", 1, "unsupported XML version"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r/>", 1,
       "encoding declaration contradicts the byte order mark"},
      {Encode(U"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>", 2, true), 1,
       "encoding specified in XML declaration is incorrect"},
      {"<?xml version=\"1.0\" encoding=\"EBCDIC-FR\"?>\n<r/>", 1, "unknown encoding"},
      {"<r>\n<a>\n</r>", 3, "mismatched tag"},
      // Entities that expand a thousand million times: the parser's guard
      // stops them long before.
      {"<!DOCTYPE r [\n<!ENTITY a \"lol\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
       "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
       "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\"><!ENTITY j \"&i;&i;&i;&i;&i;&i;&i;&i;&i;&i;\">\n]>\n"
       "<r>&j;</r>",
       9, "limit on input amplification factor (from DTD and entities) breached"},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.line, std::nullopt, c.reason);
}

// The UTF-8 bytes of Text.
std::string Utf8(const std::u32string& Text) {
  std::string out;
  for (char32_t c : Text) orvane::AppendUtf8(out, c);
  return out;
}

// Names may hold every name character of the fifth edition of XML 1.0,
// those the fourth lacks (U+20AC, U+2070, U+203F, U+0346, U+10000, U+0E31 at
// a name's start) included: in element, attribute, processing instruction
// and entity names, and the same characters in texts, values, comments and
// CDATA sections read as they are. Characters that the reader uses in the
// parser's place for them read as they are too, whether the file holds them
// or refers to them.
TEST(OrvaneStoreFileTest, NamesOfTheFifthEditionLoad) {
  const struct {
    std::u32string text;
    std::u32string outline;
  } cases[] = {
      {U"<ce\u20ACf a\u2070=\"\u20AC\u203F\">x\u20ACy</ce\u20ACf>",
       U"0 2 [ce\u20ACf] [] @a\u2070=[\u20AC\u203F]\n1 3 [] [x\u20ACy]\n"},
      {U"<a\u203Fb\u2040 \U00010000b='1'/>", U"0 2 [a\u203Fb\u2040] [] @\U00010000b=[1]\n"},
      {U"<\u0E31\u0346/>", U"0 2 [\u0E31\u0346] []\n"},
      {U"<?p\u20AC d\u20AC\u203F?><r\u20AC/>", U"0 6 [p\u20AC] [d\u20AC\u203F]\n0 2 [r\u20AC] []\n"},
      {U"<!DOCTYPE r [<!ENTITY e\u20AC \"v\u20AC\"><!ATTLIST r\u20AC k\u203F CDATA \"\u2040\">]>"
       U"<r\u20AC>&e\u20AC;</r\u20AC>",
       U"0 2 [r\u20AC] [] @k\u203F=[\u2040]\n1 3 [] [v\u20AC]\n"},
      {U"<r\u20AC><!--\u20AC--><![CDATA[\u203F<]]></r\u20AC>",
       U"0 2 [r\u20AC] []\n1 5 [] [\u20AC]\n1 4 [] [\u203F<]\n"},
      {U"<a>\n<b\u2070>\n</b\u2070>\n</a>", U"0 2 [a] []\n1 2 [b\u2070] []\n"},
      {U"<!DOCTYPE r [<!ENTITY e \"<a\u20AC/>\">]><r>&e;</r>", U"0 2 [r] []\n1 2 [a\u20AC] []\n"},
      {U"<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e\u203F\u20AC 'v'>\">%p;]><r>&e\u203F\u20AC;</r>",
       U"0 2 [r] []\n1 3 [] [v]\n"},
      // The characters that would stand in for the others.
      {U"<r\u20AC a=\"\u4E00\u0300\" b\u203F=\"\">&#x4E01;&#19970;\u4E03</r\u20AC>",
       U"0 2 [r\u20AC] [] @a=[\u4E00\u0300] @b\u203F=[]\n1 3 [] [\u4E01\u4E02\u4E03]\n"},
      {U"<!DOCTYPE r [<!ENTITY x \"&#38;#x4E00;&#38;#x&#52;E01;\">]><r\u20AC>&x;</r\u20AC>",
       U"0 2 [r\u20AC] []\n1 3 [] [\u4E00\u4E01]\n"},
      {U"<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x '&#38;#38;#x4E00;'>\">%p;]><r\u20AC>&x;</r\u20AC>",
       U"0 2 [r\u20AC] []\n1 3 [] [\u4E00]\n"},
      {U"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-8\"?><r\u20AC\uFEFF a=\"\uFEFF\"/>",
       U"0 2 [r\u20AC\uFEFF] [] @a=[\uFEFF]\n"},
      // From a character reference inside an entity's value, which the
      // parser replaces when it reads the declaration and then reads as a
      // name: in hexadecimal or decimal, with zeros before the digits,
      // through a parameter entity, beside the characters that stand in for
      // the others (U+00C0 in the text, U+00C1 referred to).
      {U"<!DOCTYPE doc [<!ENTITY e \"<&#x309a;></&#x309a;>\">]><doc>&e;</doc>",
       U"0 2 [doc] []\n1 2 [\u309A] []\n"},
      {U"<!DOCTYPE doc [<!ENTITY e \"<&#xe5c;></&#3676;>\">]><doc>&e;</doc>",
       U"0 2 [doc] []\n1 2 [\u0E5C] []\n"},
      {U"<!DOCTYPE r [<!ENTITY e '<a&#3676; b&#x0000309A;=\"&#x309a;&#3676;\">&#x309a;</a&#x0e5c;>'>]>"
       U"<r>&e;&#x309a;</r>",
       U"0 2 [r] []\n1 2 [a\u0E5C] [] @b\u309A=[\u309A\u0E5C]\n2 3 [] [\u309A]\n1 3 [] [\u309A]\n"},
      {U"<!DOCTYPE r [<!ENTITY % p '<!ENTITY e \"<&#x309A;>\u00C0&#193;</&#12442;>\">'>%p;]><r>&e;</r>",
       U"0 2 [r] []\n1 2 [\u309A] []\n2 3 [] [\u00C0\u00C1]\n"},
      // Where a reference is no reference it stays as the file holds it: in
      // a comment, an external identifier, a default attribute value (as
      // any value).
      {U"<!--&#x309a;--><!DOCTYPE r [<!ENTITY x SYSTEM \"&#x309a;\"><!ATTLIST r a CDATA \"&#x309a;\">"
       U"<!-- &#x309a; --><?p &#x309a;?><!ENTITY e \"<&#x309a;/>\">]><r>&e;<![CDATA[&#x309a;]]></r>",
       U"0 5 [] [&#x309a;]\n0 2 [r] [] @a=[\u309A]\n1 2 [\u309A] []\n1 4 [] [&#x309a;]\n"},
  };
  for (const auto& c : cases) {
    const std::string text = Utf8(c.text);
    pugi::xml_document doc;
    const std::optional<TXmlFault> fault = ReadXmlDocument(text, doc);
    EXPECT_FALSE(fault.has_value()) << fault->Line << ":" << fault->Column << " " << fault->Description
                                    << "\n"
                                    << text;
    EXPECT_EQ(Outline(doc), Utf8(c.outline)) << text;
    // The same in UTF-32 (which no declaration of UTF-8 fits).
    if (c.text.find(U"UTF-8") != std::u32string::npos) continue;
    pugi::xml_document wide;
    EXPECT_FALSE(ReadXmlDocument(Encode(c.text, 4, true), wide).has_value()) << text;
    EXPECT_EQ(Outline(wide), Utf8(c.outline)) << text;
  }
  // From a file, with such a name past the first piece the parser reads.
  TempFolder dir;
  const std::string value(CONST_XML_READ_PIECE + 100, 'v');
  TOrvaneStore store;
  ASSERT_TRUE(LoadsFrom(store, dir.File("doc.xml"), "<r><v>" + value + "</v>" + Utf8(U"<c\u20AC/></r>")));
  EXPECT_STREQ(store.StartNode().last_child().name(), Utf8(U"c\u20AC").c_str());
}

// Where no name may hold a character, it stays refused at its place: a
// character that may only follow a name's first, one that is no name
// character at all. A document with names of the fifth edition is refused at
// its own fault. UTF-16 files keep the parser's character classes.
TEST(OrvaneStoreFileTest, NamesOfTheFifthEditionDoNotHideFaults) {
  const struct {
    std::string text;
    size_t line;
    size_t column;
    const char* reason;
  } cases[] = {
      {Utf8(U"<\u203Fa/>"), 1, 2, "not well-formed (invalid token)"},
      {Utf8(U"<\u2040a/>"), 1, 2, "not well-formed (invalid token)"},
      {Utf8(U"<\u0346a/>"), 1, 2, "not well-formed (invalid token)"},
      {Utf8(U"<\u0300a/>"), 1, 2, "not well-formed (invalid token)"},
      {Utf8(U"<a\u00D7/>"), 1, 3, "not well-formed (invalid token)"},
      {Utf8(U"<r\u20AC>\n<a \u203Fk='1'/></r\u20AC>"), 2, 4, "not well-formed (invalid token)"},
      {Utf8(U"<r\u20AC>&\u203F;</r\u20AC>"), 1, 6, "not well-formed (invalid token)"},
      {Utf8(U"<?\u203Fp?><r\u20AC/>"), 1, 3, "not well-formed (invalid token)"},
      {Utf8(U"<r\u20AC>\n<a\u203Fb x='1' x='2'/>\n</r\u20AC>"), 2, 12, "duplicate attribute"},
      {Utf8(U"<r\u20AC>\n\u20AC\U00010000<b =/></r\u20AC>"), 2, 6, "not well-formed (invalid token)"},
      {Utf8(U"<a\u20AC>\n</a\u20ACb>"), 2, 3, "mismatched tag"},
      {Utf8(U"<!DOCTYPE r [<!ENTITY e \"<a\u00D7/>\">]>\n<r\u20AC>&e;</r\u20AC>"), 2, 5,
       "not well-formed (invalid token)"},
      {Utf8(U"<r>\n a & b</r>"), 2, 5, "not well-formed (invalid token)"},
      {Utf8(U"<r\u20AC>\n\u4E00<a\u00D7/></r\u20AC>"), 2, 4, "not well-formed (invalid token)"},
      {Encode(U"\uFEFF<r\u20AC/>", 2, true), 1, 4, "not well-formed (invalid token)"},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.line, c.column, c.reason);
}

// Declared entities are replaced by their text, which is then a value like
// any other: read, served and written back as the characters it stands for.
// What the internal subset declares through a parameter entity counts, and
// so does a default attribute value.
TEST(OrvaneStoreFileTest, DeclaredEntitiesReadAsTheirText) {
  const struct {
    std::string text;
    const char* outline;  // of the document element's children and attributes
  } cases[] = {
      {"<!DOCTYPE d [<!ENTITY eacute \"&#233;\">]><d>Cr&eacute;me</d>", "0 3 [] [Cr\xC3\xA9me]\n"},
      {"<!DOCTYPE d [<!ENTITY a \"x&b;z\"><!ENTITY b \"&#38;#60;y>\">]><d><v>&a;</v></d>",
       "0 2 [v] []\n1 3 [] [x<y>z]\n"},
      {"<!DOCTYPE d [<!ENTITY e \"<b>1</b><b>2</b>\">]><d>&e;</d>",
       "0 2 [b] []\n1 3 [] [1]\n0 2 [b] []\n1 3 [] [2]\n"},
      {"<!DOCTYPE d [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]><d>&x;</d>", "0 3 [] [y]\n"},
      {"<!DOCTYPE d [<!ENTITY sp \" \">]><d><v>&sp;</v></d>", "0 2 [v] []\n1 3 [] [ ]\n"},
      {"<!DOCTYPE d [<!ATTLIST d k CDATA \"def\" m CDATA #IMPLIED>]><d/>", ""},
      {"<!DOCTYPE d SYSTEM \"d.dtd\" [<!ENTITY e \"v\">]><d>&e;</d>", "0 3 [] [v]\n"},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    TOrvaneStore store;
    ASSERT_TRUE(LoadsFrom(store, dir.File("doc.xml"), c.text)) << c.text;
    EXPECT_EQ(Outline(store.StartNode()), c.outline) << c.text;
    // Written back, the document holds the characters and no declaration,
    // and reads back the same.
    store.SaveToFile(dir.File("back.xml"));
    const std::string written = ReadFile(dir.File("back.xml"));
    EXPECT_EQ(written.find("DOCTYPE"), std::string::npos) << written;
    TOrvaneStore back;
    back.LoadFromFile(dir.File("back.xml"));
    EXPECT_EQ(Outline(back.MainDB()), Outline(store.MainDB())) << c.text;
  }
  TOrvaneStore store;
  ASSERT_TRUE(LoadsFrom(store, dir.File("doc.xml"), cases[0].text));
  EXPECT_EQ(store.Get(store.DocumentNode(), "d"), ";Cr\xE9me");
  store.SaveToFile(dir.File("back.xml"));
  EXPECT_NE(ReadFile(dir.File("back.xml")).find("<d>Cr\xC3\xA9me</d>"), std::string::npos);
  TOrvaneStore defaults;
  ASSERT_TRUE(LoadsFrom(defaults, dir.File("doc.xml"), cases[5].text));
  EXPECT_STREQ(defaults.StartNode().attribute("k").value(), "def");
  EXPECT_FALSE(defaults.StartNode().attribute("m"));
}

// Files in UTF-16, UTF-32 and Latin-1 read as their text, checked as any
// other; a file that names an encoding the reader does not know, or one that
// its byte order mark or first bytes contradict, is refused.
TEST(OrvaneStoreFileTest, FilesInOtherEncodingsReadAsTheirText) {
  const std::u32string text = U"<?xml version=\"1.0\"?><r a=\"\u00E9\">Cr\u00E8me \U0001D11E</r>";
  const std::string crème = "Cr\xC3\xA8me \xF0\x9D\x84\x9E";
  const struct {
    std::string name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"utf-16 le", Encode(U"\uFEFF" + text, 2, true), true},
      {"utf-16 be", Encode(U"\uFEFF" + text, 2, false), true},
      {"utf-16 le, no mark", Encode(text, 2, true), true},
      {"utf-32 le", Encode(U"\uFEFF" + text, 4, true), true},
      {"utf-32 be, no mark", Encode(text, 4, false), true},
      {"utf-16, lone surrogate",
       Encode(U"\uFEFF<r>", 2, true) + Encode(U"\xD800", 2, true) + Encode(U"</r>", 2, true), false},
      {"utf-16, odd length", Encode(U"\uFEFF<r/>", 2, true) + " ", false},
      {"utf-16, control character", Encode(U"\uFEFF<r>\x01</r>", 2, false), false},
      {"latin-1",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r a=\"\xE9\">Cr\xE8me \xF0\x9D\x84\x9E</r>", true},
      {"latin-1, control character", "<?xml version=\"1.0\" encoding=\"latin1\"?><r>\x01</r>", false},
      {"latin-1 by another name",
       "<?xml version=\"1.0\" encoding=\"ISO_8859-1\"?><r a=\"\xE9\">Cr\xE8me \xF0\x9D\x84\x9E</r>", true},
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"Windows-1252\"?><r a=\"\xE9\">Cr\xE8me \x80</r>",
       true},
      {"utf-16, two byte order marks", Encode(U"\uFEFF\uFEFF<r/>", 2, true), false},
      {"windows-1252 as cp1252", "<?xml version=\"1.0\" encoding=\"cp1252\"?><r a=\"\xE9\">Cr\xE8me \x80</r>",
       true},
      {"us-ascii, byte past ascii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r>\xE9</r>", false},
      {"utf-8 mark, latin-1 declared", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r/>",
       false},
      {"utf-8 mark, utf-8 declared",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xC3\xA9\">Cr\xC3\xA8me "
       "\xF0\x9D\x84\x9E</r>",
       true},
      {"utf-16 mark, utf-8 declared",
       Encode(U"\uFEFF<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>", 2, true), false},
      {"utf-16 without mark, latin-1 declared",
       Encode(U"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", 2, false), false},
      {"utf-16 declared",
       Encode(U"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\u00E9\">Cr\u00E8me \U0001D11E</r>",
              2, false),
       true},
      {"utf-32 declared",
       Encode(U"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-32\"?><r a=\"\u00E9\">Cr\u00E8me \U0001D11E</r>",
              4, true),
       true},
      {"utf-32, utf-8 declared", Encode(U"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", 4, false), false},
      {"unknown encoding, not utf-8", "<?xml version=\"1.0\" encoding=\"ISO-0936-1\"?><r>Cr\xE8me</r>",
       false},
      {"unknown encoding, text in utf-8",
       "<?xml version=\"1.0\" encoding=\"ISO-0936-1\"?><r a=\"\xC3\xA9\">Cr\xC3\xA8me \xF0\x9D\x84\x9E</r>",
       false},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    TOrvaneStore store;
    ASSERT_EQ(LoadsFrom(store, dir.File("doc.xml"), c.bytes), c.loads) << c.name;
    if (!c.loads) continue;
    const pugi::xml_node r = store.MainDB().document_element();
    EXPECT_EQ(store.StartNode(), r) << c.name;  // a byte order mark is no node
    if (c.name.starts_with("latin-1")) {
      EXPECT_STREQ(r.child_value(), "Cr\xC3\xA8me \xC3\xB0\xC2\x9D\xC2\x84\xC2\x9E") << c.name;
    } else if (c.name.starts_with("windows-1252")) {
      EXPECT_STREQ(r.child_value(), "Cr\xC3\xA8me \xE2\x82\xAC") << c.name;
    } else {
      EXPECT_EQ(r.child_value(), crème) << c.name;
    }
    EXPECT_STREQ(r.attribute("a").value(), "\xC3\xA9") << c.name;
    // What is written is UTF-8, and loads again.
    store.SaveToFile(dir.File("back.xml"));
    TOrvaneStore back;
    EXPECT_NO_THROW(back.LoadFromFile(dir.File("back.xml"))) << c.name;
  }
}

// Requests and imports start at the document element, also when a comment
// or a processing instruction comes before it; what comes before it stays
// where it is.
TEST(OrvaneStoreFileTest, TheStartNodeIsTheDocumentElement) {
  const std::string text =
      "<?xml version=\"1.0\"?><!-- export du 12/03 --><?app v2?>\n"
      "<base><articles><article cip=\"123\"><designation>ASPIRINE</designation></article></articles></base>";
  TempFolder dir;
  TOrvaneStore store;
  ASSERT_TRUE(LoadsFrom(store, dir.File("doc.xml"), text));
  ASSERT_EQ(store.StartNode(), store.MainDB().document_element());
  EXPECT_STREQ(store.StartNode().name(), "base");
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article-cip=123.designation"), ";ASPIRINE");
  EXPECT_EQ(store.Put(store.StartNode(), "articles.article-cip=123.designation=ASPRO"), "ok");
  store.Put(store.StartNode(), "articles.article-cip=456.designation=DOLIPRANE");
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation"), ";ASPRO;DOLIPRANE");
  EXPECT_EQ(store.Delete(store.StartNode(), "articles.article-cip=456.designation"), "");
  EXPECT_EQ(store.Get(store.StartNode(), "articles.article.designation"), ";ASPRO");
  store.SaveToFile(dir.File("back.xml"));
  EXPECT_EQ(ReadFile(dir.File("back.xml")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<!-- export du 12/03 -->\n"
            "<?app v2?>\n"
            "<base>\n"
            "  <articles>\n"
            "    <article cip=\"123\">\n"
            "      <designation>ASPRO</designation>\n"
            "    </article>\n"
            "    <article cip=\"456\"/>\n"
            "  </articles>\n"
            "</base>\n");
  // Without a document element, there is no start node.
  TOrvaneStore onlyComment;
  onlyComment.MainDB().append_child(pugi::node_comment).set_value("c");
  EXPECT_FALSE(onlyComment.StartNode());
  EXPECT_EQ(onlyComment.Put(onlyComment.StartNode(), "a=1"), "");
  EXPECT_EQ(Outline(onlyComment.MainDB()), "0 5 [] [c]\n");
}

// The file reaches the parser, and the quick reader before it, in pieces:
// however it is cut (a byte at a time, across a start tag's white space, a
// reference or a UTF-16 character), the document read and any fault are the
// same, by the full reader alone and by the two in turn.
TEST(OrvaneStoreFileTest, ThePiecesTheFileComesInChangeNothing) {
  const std::string wide = std::string(CONST_XML_READ_PIECE - 5, ' ');
  const std::vector<std::string> documents = {
      "<r>\n  <a>  x</a>\n  <e> \t\r\n</e><f>\n  z\n  </f><g><b/>  y</g>"
      "<h>&#32; v</h><i x=\"1\"\n>\n w</i><j>\n<!--c--> k</j><l> <![CDATA[ m]]></l></r>",
      "<!DOCTYPE d [<!ENTITY sp \" \"><!ENTITY e \"<b> 1</b>\">]><d> &sp;x<a/>&sp;<c> &e; </c>\r\n</d>",
      Encode(U"\uFEFF<r>\n <a> x&#32;</a>\n</r>", 2, true),
      Encode(U"<r>\n <a> x&#32;</a>\n</r>", 2, false),
      Encode(U"\uFEFF<r>\n <a> \u00E9</a>\n</r>", 4, true),
      "<r>\n<a>\n</r>",
      "<r><a>" + wide + "x</a><b>" + wide + "</b><c>y" + wide + "</c>" + wide + "</r>",
  };
  const auto describe = [](const std::optional<TXmlFault>& Fault, const pugi::xml_document& Doc) {
    return Fault
               ? std::to_string(Fault->Line) + ":" + std::to_string(Fault->Column) + " " + Fault->Description
               : Outline(Doc);
  };
  for (const std::string& text : documents) {
    pugi::xml_document whole;
    const std::string expected = describe(ReadXmlDocument(text, whole), whole);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      std::string_view rest = text;
      const TXmlSource source = [&](char* Buffer, size_t Capacity) {
        const size_t n = std::min({piece, Capacity, rest.size()});
        std::memcpy(Buffer, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      };
      const TXmlRewind rewind = [&] { rest = text; };
      pugi::xml_document cut;
      EXPECT_EQ(describe(ReadExpatXmlDocument(source, cut, rewind), cut), expected)
          << "full reader, pieces of " << piece << ": " << text.substr(0, 60);
      rest = text;
      EXPECT_EQ(describe(ReadXmlDocument(source, cut, rewind), cut), expected)
          << "both readers, pieces of " << piece << ": " << text.substr(0, 60);
    }
  }
  // What the whole document reads as, for the last one: layout white space
  // across the parser's pieces is still layout.
  pugi::xml_document doc;
  ASSERT_FALSE(ReadXmlDocument(documents.back(), doc).has_value());
  EXPECT_EQ(Outline(doc),
            "0 2 [r] []\n1 2 [a] []\n2 3 [] [x]\n1 2 [b] []\n1 2 [c] []\n2 3 [] [y" + wide + "]\n");
}

// A source that fails ends the read with its exception and no document, in
// the full reader and in the two in turn, whether it fails in the middle of
// the file or when it is set back to its start.
TEST(OrvaneStoreFileTest, ASourceThatFailsLeavesNoDocument) {
  const std::string_view plain = "<r><b>1</b><b>2</b><b>3</b></r>";
  const std::string_view wide = "<!DOCTYPE r><r><b>1</b></r>";  // left to the full reader
  for (const bool both : {false, true})
    for (const std::string_view text : {plain, wide})
      for (const int failing : {1, 3, -1}) {  // the call that fails; -1: the rewind
        SCOPED_TRACE(std::string(both ? "both readers, " : "full reader, ") + std::string(text) + ", call " +
                     std::to_string(failing));
        std::string_view rest = text;
        int calls = 0;
        const TXmlSource source = [&](char* Buffer, size_t Capacity) -> size_t {
          if (++calls == failing) throw std::runtime_error("read failed");
          const size_t n = std::min({Capacity, size_t{6}, rest.size()});
          std::memcpy(Buffer, rest.data(), n);
          rest.remove_prefix(n);
          return n;
        };
        const TXmlRewind rewind = [&] {
          if (failing == -1) throw std::runtime_error("rewind failed");
          rest = text;
        };
        pugi::xml_document doc;
        doc.append_child("left");
        const bool rewinds = both && text == wide;  // the quick reader declines it
        if (failing == -1 && !rewinds) {
          // Nothing makes this reader set the source back: it reads the file.
          const std::optional<TXmlFault> fault =
              both ? ReadXmlDocument(source, doc, rewind) : ReadExpatXmlDocument(source, doc, rewind);
          EXPECT_FALSE(fault.has_value());
          EXPECT_TRUE(doc.child("r"));
          continue;
        }
        if (both)
          EXPECT_THROW(ReadXmlDocument(source, doc, rewind), std::runtime_error);
        else
          EXPECT_THROW(ReadExpatXmlDocument(source, doc, rewind), std::runtime_error);
        EXPECT_FALSE(doc.first_child());
      }
}

// A folder or a file that cannot be read is refused with the reason.
TEST(OrvaneStoreFileTest, AFolderIsNoDocument) {
  TempFolder dir;
  fs::create_directory(dir.File("doc.xml"));
  TOrvaneStore store;
  try {
    store.LoadFromFile(dir.File("doc.xml"));
    ADD_FAILURE() << "loaded";
  } catch (const EXmlError& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(store.DocumentRead());
}

}  // namespace
}  // namespace orvane
