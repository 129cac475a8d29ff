// The articles and clients imports, on small tables written to a scratch folder.
#include "core/orvaneimport_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/recording_sink.h"

namespace orvane {
namespace {

// Xml with every element that holds nothing ("<a></a>") written as the
// reader gives it back ("<a/>").
std::string EmptyElementsShort(std::string Xml) {
  for (size_t open = Xml.find('<'); open != std::string::npos; open = Xml.find('<', open + 1)) {
    const size_t close = Xml.find('>', open);
    if (close == std::string::npos) break;
    const std::string name = Xml.substr(open + 1, close - open - 1);
    if (name.empty() || name[0] == '/' || name.find_first_of(" /") != std::string::npos) continue;
    const std::string end = "</" + name + ">";
    if (Xml.compare(close + 1, end.size(), end) == 0) Xml.replace(close, 1 + end.size(), "/>");
  }
  return Xml;
}

namespace fs = std::filesystem;

std::string Raw(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = fs::temp_directory_path() / ("orvane_import_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fDir);
    fs::create_directories(fDir);
    fDocFile = (fDir / "globaldb.xml").string();
    Write("globaldb.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<db/>\n");
    fStore.LoadFromFile(fDocFile);
  }
  void TearDown() override { fs::remove_all(fDir); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = fDir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Imports the table file `name` with `plan`; returns the progress texts.
  std::vector<std::string> Import(const std::string& name, const TImportPlan& plan) {
    TMyDatabase table((fDir / name).string());
    std::vector<std::string> progress;
    ImportTable(
        fStore, table, plan,
        [&](int32_t i, int32_t n) { progress.push_back(std::to_string(i) + "/" + std::to_string(n)); },
        fDocFile);
    return progress;
  }

  // The document element as one line without layout.
  std::string Tree() { return Raw(fStore.StartNode()); }

  fs::path fDir;
  std::string fDocFile;
  TOrvaneStore fStore;
};

const char* kArticlesHeader = "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";

TEST_F(ImportTest, ArticlesBuildTheDocumentedTree) {
  testing::RecordingSink sink(true);
  Write("Articles.db", std::string(kArticlesHeader) +
                           "34-01;Cr\xE8me 5.5-10=X;1,5;3.10;2;0.25;3400000000011\r\n"
                           "12;Savon\\nsurgras;;;;;\r\n");
  const auto progress = Import("Articles.db", CONST_ARTICLES_IMPORT);
  EXPECT_EQ(progress, (std::vector<std::string>{"1/2", "2/2"}));
  // Rows come in Designation order: "Cr\xE8me..." sorts before "Savon...".
  EXPECT_EQ(Tree(),
            "<db><articles>"
            "<article cip=\"34-01\"><cip>34-01</cip><designation>Cr\xC3\xA8me 5.5-10=X</designation>"
            "<prix_achat>1,5</prix_achat><prix_vente>3.10</prix_vente><coeff>2</coeff>"
            "<poids>0.25</poids><code_barre>3400000000011</code_barre></article>"
            "<article cip=\"12\"><cip>12</cip><designation>Savon\r\nsurgras</designation>"
            "<prix_achat></prix_achat><prix_vente></prix_vente><coeff></coeff><poids></poids><code_barre></"
            "code_barre></article>"
            "</articles></db>");
  EXPECT_TRUE(sink.boxes.empty());

  // The file holds the same tree, in UTF-8, and loads again; an empty text
  // cannot be told from no text in XML, so those elements come back empty.
  TOrvaneStore reread;
  reread.LoadFromFile(fDocFile);
  EXPECT_EQ(Raw(reread.StartNode()), EmptyElementsShort(Raw(fStore.StartNode())));
  EXPECT_NE(ReadFile(fDocFile).find("Cr\xC3\xA8me"), std::string::npos);

  // A second import of the same file leaves the same document.
  const std::string once = Tree();
  Import("Articles.db", CONST_ARTICLES_IMPORT);
  EXPECT_EQ(Tree(), once);
}

TEST_F(ImportTest, RowOrderFollowsTheTypedComparison) {
  struct Case {
    const char* table;
    const TImportPlan* plan;
    const char* rows;
    std::vector<std::string> keys;  // in document order after the import
  } cases[] = {
      {"Articles.db", &CONST_ARTICLES_IMPORT, "A;10\r\nB;9\r\n", {"B", "A"}},
      {"Clients.db", &CONST_CLIENTS_IMPORT, "12\r\n9\r\n", {"9", "12"}},
      {"Clients.db", &CONST_CLIENTS_IMPORT, "C9\r\nC12\r\n", {"C12", "C9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    fStore.LoadFromFile(Write("globaldb.xml", "<db/>"));
    const bool articles = c.plan == &CONST_ARTICLES_IMPORT;
    Write(c.table, std::string(articles ? "Code;Designation\r\n" : "Code\r\n") + c.rows);
    testing::RecordingSink sink(false);  // missing columns only warn
    Import(c.table, *c.plan);
    std::vector<std::string> keys;
    for (pugi::xml_node n : fStore.StartNode().first_child().children())
      keys.push_back(n.attribute(articles ? "cip" : "code").value());
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(ImportTest, ClientsKeepAddressesAndTelephonesApart) {
  testing::RecordingSink sink(true);
  std::string header;
  for (const TImportPath& p : CONST_CLIENTS_PATHS) header += std::string(p.Column) + ";";
  header.pop_back();
  Write("Clients.db", header +
                          "\r\n"
                          "C1;H\xE9l\xE8ne;h.l-x@ph.fr;FR1;01.23.45.67.89;;06.00;30j;"
                          "Soc;A1;A2;A3;69002;Lyon;France;SocL;L1;L2;L3;69001;Lyon L;France L\r\n"
                          "C2;;;;;;07.11;;;;;;;;;;;;;;;\r\n");
  Import("Clients.db", CONST_CLIENTS_IMPORT);
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_TRUE(sink.traces.empty());
  EXPECT_EQ(
      Tree(),
      "<db><clients>"
      "<client code=\"C1\"><code>C1</code><contact>H\xC3\xA9l\xC3\xA8ne</contact>"
      "<email1>h.l-x@ph.fr</email1><immatriculation_tva>FR1</immatriculation_tva>"
      "<telephone tag=\"pharmacie\"><numero>01.23.45.67.89</numero></telephone><fax></fax>"
      "<telephone tag=\"portable\"><numero>06.00</numero></telephone><echeance>30j</echeance>"
      "<adresse tag=\"facturation\"><societe>Soc</societe><adresse1>A1</adresse1>"
      "<adresse2>A2</adresse2><adresse3>A3</adresse3><code_postal>69002</code_postal>"
      "<ville>Lyon</ville><pays>France</pays></adresse>"
      "<adresse tag=\"livraison\"><societe>SocL</societe><adresse1>L1</adresse1>"
      "<adresse2>L2</adresse2><adresse3>L3</adresse3><code_postal>69001</code_postal>"
      "<ville>Lyon L</ville><pays>France L</pays></adresse></client>"
      "<client "
      "code=\"C2\"><code>C2</code><contact></contact><email1></email1><immatriculation_tva></"
      "immatriculation_tva>"
      "<telephone tag=\"pharmacie\"><numero></numero></telephone><fax></fax>"
      "<telephone tag=\"portable\"><numero>07.11</numero></telephone><echeance></echeance>"
      "<adresse "
      "tag=\"facturation\"><societe></societe><adresse1></adresse1><adresse2></adresse2><adresse3></adresse3>"
      "<code_postal></code_postal><ville></ville><pays></pays></adresse>"
      "<adresse "
      "tag=\"livraison\"><societe></societe><adresse1></adresse1><adresse2></adresse2><adresse3></adresse3>"
      "<code_postal></code_postal><ville></ville><pays></pays></adresse></client>"
      "</clients></db>");
}

TEST_F(ImportTest, MergesIntoExistingDocument) {
  fStore.LoadFromFile(Write("globaldb.xml",
                            "<db><articles><article cip=\"1\"><cip>1</cip><designation>Old</designation>"
                            "<note>kept</note></article><article cip=\"2\"><cip>2</cip></article>"
                            "</articles><clients/></db>"));
  Write("Articles.db", "Code;Designation\r\n3;B\r\n1;New\r\n1;\r\n");
  testing::RecordingSink sink(false);
  Import("Articles.db", CONST_ARTICLES_IMPORT);
  // Article 1 is updated in place (its row with an empty designation comes
  // first and leaves the text alone), missing elements are appended, article 2
  // stays, article 3 follows.
  const std::string tree = Tree();
  EXPECT_EQ(tree.substr(0, tree.find("<article cip=\"3\">")),
            "<db><articles><article cip=\"1\"><cip>1</cip><designation>New</designation>"
            "<note>kept</note><prix_achat></prix_achat><prix_vente></prix_vente><coeff></coeff><poids></"
            "poids><code_barre></code_barre>"
            "</article><article cip=\"2\"><cip>2</cip></article>");
  EXPECT_NE(tree.find("</article></articles><clients/></db>"), std::string::npos);
}

TEST_F(ImportTest, MissingFileAndMissingColumns) {
  const std::string before = ReadFile(fDocFile);
  {
    testing::RecordingSink sink(true);
    const std::string missing = (fDir / "Nope.db").string();
    TMyDatabase table(missing);
    ImportTable(fStore, table, CONST_ARTICLES_IMPORT, nullptr, fDocFile);
    EXPECT_EQ(sink.boxes, (std::vector<std::string>{
                              "LDatabase_Unit:TMyDatabase.Create : bad filename " + missing,
                              "TMyDatabase.GetFieldPos:impossible de trouver le champ Designation"}));
    EXPECT_EQ(sink.traces.back(), "TMyDatabase.QueryAll: Requete sur base vide");
    EXPECT_EQ(Tree(), "<db/>");
    // Written back, unchanged as a document.
    TOrvaneStore reread;
    reread.LoadFromFile(fDocFile);
    EXPECT_EQ(Raw(reread.StartNode()), "<db/>");
  }
  {
    testing::RecordingSink sink(true);
    Write("Articles.db", "Code;Designation;Poids\r\n7;A;1\r\n");
    Import("Articles.db", CONST_ARTICLES_IMPORT);
    std::vector<std::string> warnings;
    for (size_t i = 0; i + 1 < sink.traces.size(); ++i)
      if (sink.traces[i] == "Warning : ") warnings.push_back(sink.traces[i + 1]);
    const std::string w = "TMyDatabase.GetQueryResultString: impossible de trouver ";
    EXPECT_EQ(warnings, (std::vector<std::string>{w + "Prix Achat position  0", w + "Prix Vente position  0",
                                                  w + "Coef position  0", w + "Code Barre position  0"}));
    EXPECT_TRUE(sink.boxes.empty());
    EXPECT_EQ(
        Tree(),
        "<db><articles><article cip=\"7\"><cip>7</cip><designation>A</designation><prix_achat></prix_achat>"
        "<prix_vente></prix_vente><coeff></coeff><poids>1</poids><code_barre></code_barre></article></"
        "articles></db>");
  }
}

// A table whose header names no field "Code" exactly would put every row in
// the one element of an empty key: it is refused before anything changes,
// with one report naming the file and the header's first field, and the
// document and its file stay as they were.
TEST_F(ImportTest, AHeaderWithoutCodeRefusesTheTable) {
  fStore.LoadFromFile(
      Write("globaldb.xml", "<db><articles><article cip=\"1\"><cip>1</cip></article></articles></db>"));
  const std::string before = ReadFile(fDocFile);
  const std::string tree = Tree();
  struct Case {
    const char* table;
    const TImportPlan* plan;
    std::string header;
    const char* first;  // the first field as the report quotes it
  } cases[] = {
      {"Articles.db", &CONST_ARTICLES_IMPORT, "\xEF\xBB\xBF" + std::string(kArticlesHeader),
       "\"\xEF\xBB\xBF"
       "Code\""},
      {"Articles.db", &CONST_ARTICLES_IMPORT, "CODE;Designation\r\n", "\"CODE\""},
      {"Articles.db", &CONST_ARTICLES_IMPORT, " Code;Designation\r\n", "\" Code\""},
      {"Articles.db", &CONST_ARTICLES_IMPORT, "Designation;Poids\r\n", "\"Designation\""},
      {"Clients.db", &CONST_CLIENTS_IMPORT, "code;Contact\r\n", "\"code\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string file = Write(c.table, c.header + "1;A\r\n2;B\r\n");
    testing::RecordingSink sink(true);
    EXPECT_TRUE(Import(c.table, *c.plan).empty());
    EXPECT_EQ(sink.boxes, (std::vector<std::string>{std::string(CONST_IMPORT_NO_CODE_FIELD_ERROR) + " " +
                                                    file + " " + c.first}));
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(ReadFile(fDocFile), before);
  }
}

TEST_F(ImportTest, FailuresStopTheImportOrTheWrite) {
  const std::string before = ReadFile(fDocFile);
  // A control character cannot be stored in XML: the import stops at the row
  // that holds it, with the refusal of its value, and nothing is written. The
  // rows before it stay in memory; that row goes in whole or not at all, so
  // none of its values is in, and a later good import writes no half row.
  Write("Articles.db", std::string(kArticlesHeader) +
                           "4;A;2,0\r\n"
                           "5;bad\x01"
                           "value;1,0\r\n");
  TMyDatabase bad((fDir / "Articles.db").string());
  try {
    ImportTable(fStore, bad, CONST_ARTICLES_IMPORT, nullptr, fDocFile);
    ADD_FAILURE() << "the import went through";
  } catch (const EXmlError& e) {
    EXPECT_EQ(std::string(e.what()),
              "TOrvaneStore.Put: a character of \"bad\x01value\" cannot be held in XML");
  }
  EXPECT_EQ(ReadFile(fDocFile), before);
  EXPECT_EQ(fStore.Get(fStore.StartNode(), "articles.article-cip=4.prix_achat"), ";2,0");
  EXPECT_EQ(fStore.Get(fStore.StartNode(), "articles.article-cip=5.cip"), "");
  EXPECT_EQ(fStore.StartNode().first_child().select_nodes("article").size(), 1u);

  // A write that fails leaves the imported values in memory and no file.
  Write("Articles.db", std::string(kArticlesHeader) + "6;ok\r\n");
  TMyDatabase good((fDir / "Articles.db").string());
  testing::RecordingSink sink(false);
  const std::string unwritable = (fDir / "no-such-folder" / "globaldb.xml").string();
  EXPECT_THROW(ImportTable(fStore, good, CONST_ARTICLES_IMPORT, nullptr, unwritable), EXmlError);
  EXPECT_EQ(fStore.Get(fStore.StartNode(), "articles.article-cip=6.designation"), ";ok");
  EXPECT_FALSE(fs::exists(unwritable));
  EXPECT_EQ(ReadFile(fDocFile), before);
}

// A Put of an import that would take the document past its bound fails as
// any Put there does: the import stops, and nothing is written.
TEST_F(ImportTest, TheDocumentBoundStopsAnImport) {
  const std::string before = ReadFile(fDocFile);
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += std::to_string(i) + ";D" + std::to_string(i) + ";1;2;3;4;5\r\n";
  Write("Articles.db", std::string(kArticlesHeader) + rows);
  fStore.SetDocumentLimit(fStore.DocumentHeld() + 20 * CONST_NODE_HELD_BYTES);
  TMyDatabase table((fDir / "Articles.db").string());
  try {
    ImportTable(fStore, table, CONST_ARTICLES_IMPORT, nullptr, fDocFile);
    ADD_FAILURE() << "the import went through";
  } catch (const ERequestBudget& e) {
    EXPECT_NE(
        std::string(e.what()).find("TOrvaneStore.Put: request abandoned, the document would hold more than"),
        std::string::npos)
        << e.what();
  }
  EXPECT_LE(fStore.DocumentHeld(), fStore.DocumentLimit());
  EXPECT_EQ(ReadFile(fDocFile), before);
}

// A table written by a DOS or old Windows program ends with the end-of-file
// mark 0x1A: the mark is no row (as a row, its designation would hold a
// character XML cannot hold, and the import would stop).
TEST_F(ImportTest, TheDosEndOfFileMarkIsNoRow) {
  testing::RecordingSink sink(false);
  Write("Articles.db", std::string(kArticlesHeader) + "1;A;;;;;\r\n\x1A");
  EXPECT_EQ(Import("Articles.db", CONST_ARTICLES_IMPORT), (std::vector<std::string>{"1/1"}));
  EXPECT_EQ(
      Tree(),
      "<db><articles><article cip=\"1\"><cip>1</cip><designation>A</designation><prix_achat></prix_achat>"
      "<prix_vente></prix_vente><coeff></coeff><poids></poids><code_barre></code_barre></article></"
      "articles></db>");
  EXPECT_TRUE(sink.boxes.empty());
}

// A Code ending with a backslash would escape the "." after it in the row
// prefix, and the row's cells would go to other rows' elements: the row is
// reported and skipped, every other row is imported, and no element but its
// own would have been touched.
TEST_F(ImportTest, ARowWhoseCodeEndsWithABackslashIsReportedAndSkipped) {
  fStore.LoadFromFile(Write("globaldb.xml",
                            "<db><articles><article cip=\"1\"><cip>1</cip><designation>Old</designation>"
                            "</article></articles></db>"));
  Write("Articles.db", std::string(kArticlesHeader) + "C:\\;Disque;;;;;\r\n2;Savon;;;;;C:\\\r\n");
  testing::RecordingSink sink(false);
  EXPECT_EQ(Import("Articles.db", CONST_ARTICLES_IMPORT), (std::vector<std::string>{"1/2", "2/2"}));
  EXPECT_EQ(sink.boxes,
            (std::vector<std::string>{std::string(CONST_IMPORT_BACKSLASH_CODE_ERROR) + " C:\\ 1"}));
  // A value ending with a backslash at the end of its path is stored as it is.
  EXPECT_EQ(Tree(),
            "<db><articles><article cip=\"1\"><cip>1</cip><designation>Old</designation></article>"
            "<article cip=\"2\"><cip>2</cip><designation>Savon</designation><prix_achat></prix_achat>"
            "<prix_vente></prix_vente><coeff></coeff><poids></poids><code_barre>C:\\</code_barre></article>"
            "</articles></db>");
}

TEST_F(ImportTest, HeaderOnlyTableStillWritesTheDocument) {
  fs::remove(fDocFile);
  Write("Articles.db", kArticlesHeader);
  testing::RecordingSink sink(false);
  EXPECT_TRUE(Import("Articles.db", CONST_ARTICLES_IMPORT).empty());
  EXPECT_TRUE(fs::exists(fDocFile));
}

}  // namespace
}  // namespace orvane
