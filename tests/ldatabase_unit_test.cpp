// The flat-table database: file format, loading, range-tested access with its
// reports, indexes and queries.
#include "common/ldatabase_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/lstring_manager_unit.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// A private folder under /tmp for small table files, removed afterwards.
class DatabaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ldatabase_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fDir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fDir, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (fDir / name).string();
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }
  fs::path fDir;
};

// Every cell, row by row.
Rows Cells(const TMyDatabase& db) {
  Rows rows;
  // The count includes rows marked as deleted, so those would be listed too. DBGetString takes the
  // field first and the row second. A table without rows gives an empty list without one call to
  // DBGetString, and so without its out-of-range reports.
  for (int32_t r = 0; r < db.DataCountWithDeleted(); ++r) {
    std::vector<std::string> row;
    for (int32_t f = 0; f < db.DataFieldCount(); ++f) row.push_back(db.DBGetString(f, r));
    rows.push_back(row);
  }
  return rows;
}

// The row numbers of the last query, in result order.
std::vector<int32_t> ResultRows(TMyDatabase& db, const std::string& keyField) {
  // Works only if keyField holds each row's own number, as the Row column does in the tests below:
  // p is a position in the result, and the cell read there tells which stored row it stands for.
  // std::stoi throws on text that does not start with a number.
  std::vector<int32_t> rows;
  for (int32_t p = 0; p < db.QueryGetResultCount(); ++p)
    rows.push_back(std::stoi(db.QueryGetResultString(keyField, p)));
  return rows;
}

std::vector<std::string> ResultValues(TMyDatabase& db, const std::string& field) {
  std::vector<std::string> values;
  for (int32_t p = 0; p < db.QueryGetResultCount(); ++p) values.push_back(db.QueryGetResultString(field, p));
  return values;
}

TEST_F(DatabaseFileTest, WorkedExample) {
  testing::RecordingSink sink(true);
  // Both rows miss the header's width: the first has a fourth value, which no field takes and the
  // load drops, and the second has no third value, which is filled with an empty string. The
  // backslash and n in the second are two characters in the file and become CR LF in the cell.
  const std::string path = Write("example.db",
                                 "Code;Designation;Prix Achat\r\n"
                                 "1002;Gel douche;3.10;surplus\r\n"
                                 "1001;Savon\\nsurgras\r\n");
  TMyDatabase db(path);
  EXPECT_EQ(db.FileName(), path);
  ASSERT_EQ(db.DataFieldCount(), 3);
  EXPECT_EQ(db.GetFieldPos("Code"), 0);
  EXPECT_EQ(db.GetFieldPos("Designation"), 1);
  EXPECT_EQ(db.GetFieldPos("Prix Achat"), 2);
  EXPECT_EQ(Cells(db), (Rows{{"1002", "Gel douche", "3.10"}, {"1001", "Savon\r\nsurgras", ""}}));
  EXPECT_FALSE(db.IsDeleted(0));
  EXPECT_FALSE(db.IsDeleted(1));
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_TRUE(sink.traces.empty());
  EXPECT_EQ(sink.refreshes, 1);  // IndexesCreate lets the trace repaint

  auto made = TMyDatabase::Create(path);
  EXPECT_EQ(Cells(*made), Cells(db));
}

TEST_F(DatabaseFileTest, FileFormat) {
  testing::RecordingSink sink;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    Rows rows;
  } cases[] = {
      {"CR LF", "A;B\r\n1;x\r\n2;y", {"A", "B"}, {{"1", "x"}, {"2", "y"}}},
      {"LF, final LF", "A;B\n1;x\n2;y\n", {"A", "B"}, {{"1", "x"}, {"2", "y"}}},
      {"lone CR, final CR", "A;B\r1;x\r2;y\r", {"A", "B"}, {{"1", "x"}, {"2", "y"}}},
      {"mixed ends", "A;B\r\n1;x\n2;y\r3;z", {"A", "B"}, {{"1", "x"}, {"2", "y"}, {"3", "z"}}},
      {"CR then CR LF", "A;B\r\r\n1", {"A", "B"}, {{"", ""}, {"1", ""}}},
      {"LF CR is two ends", "A;B\n\r1", {"A", "B"}, {{"", ""}, {"1", ""}}},
      {"empty line inside", "A;B\n1;x\n\n2;y\n", {"A", "B"}, {{"1", "x"}, {"", ""}, {"2", "y"}}},
      {"empty last line", "A;B\r\n1;x\r\n\r\n", {"A", "B"}, {{"1", "x"}, {"", ""}}},
      {"header only", "A;B\r\n", {"A", "B"}, {}},
      {"header without end", "A;B", {"A", "B"}, {}},
      {"empty file", "", {}, {}},
      {"empty header", "\n1;2\n3;4\n", {}, {}},
      {"header ending in ;", "A;B;\n1;2;3;4", {"A", "B", ""}, {{"1", "2", "3"}}},
      {"short row", "A;B;C\n1", {"A", "B", "C"}, {{"1", "", ""}}},
      {"names verbatim", " Prix Achat ;a\\nb\nx;y", {" Prix Achat ", "a\\nb"}, {{"x", "y"}}},
      {"backslash n", "A\n1\\n2\\\\n3\\", {"A"}, {{"1\r\n2\\\r\n3\\"}}},
      {"8-bit bytes", "D\xE9sign\nCaf\xE9\x80", {"D\xE9sign"}, {{"Caf\xE9\x80"}}},
      {"value with NUL", std::string("A\nx\0y", 5), {"A"}, {{std::string("x\0y", 3)}}},
      {"DOS end-of-file mark", "A;B\r\n1;x\r\n\x1A", {"A", "B"}, {{"1", "x"}}},
      {"end-of-file mark after a last line", "A;B\r\n1;x\x1A", {"A", "B"}, {{"1", "x"}}},
      {"only a final 0x1A is the mark",
       "A\n1\x1A"
       "2\nx\x1A\x1A",
       {"A"},
       {{"1\x1A"
         "2"},
        {"x\x1A"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("format" + std::to_string(n++) + ".db", c.bytes);
    TMyDatabase db(path);
    ASSERT_EQ(db.DataFieldCount(), static_cast<int32_t>(c.names.size()));
    for (size_t f = 0; f < c.names.size(); ++f) {
      EXPECT_TRUE(db.FieldExist(c.names[f])) << c.names[f];
      // The first field of that name.
      const auto first = std::find(c.names.begin(), c.names.end(), c.names[f]) - c.names.begin();
      EXPECT_EQ(db.GetFieldPos(c.names[f]), first) << c.names[f];
    }
    EXPECT_EQ(db.DataCountWithDeleted(), static_cast<int32_t>(c.rows.size()));
    EXPECT_EQ(Cells(db), c.rows);
    EXPECT_TRUE(sink.boxes.empty());
  }
}

TEST(DatabaseTest, LoadFromStringListAndNames) {
  testing::RecordingSink sink;
  TMyDatabase db;
  EXPECT_EQ(db.DataFieldCount(), 0);
  // The first string is the header and each later one is a row, as the lines of a file would be.
  db.LoadFromStringList({"Code;Nom;Code", "1;a;x", "2;b;y"});
  EXPECT_EQ(db.DataFieldCount(), 3);
  EXPECT_EQ(db.GetFieldPos("Code"), 0);  // two fields of that name: the first
  EXPECT_TRUE(db.FieldExist("Nom"));
  EXPECT_FALSE(db.FieldExist("code"));
  // The empty name is found only if the header really has a nameless field; this one does not.
  EXPECT_FALSE(db.FieldExist(""));
  EXPECT_EQ(Cells(db), (Rows{{"1", "a", "x"}, {"2", "b", "y"}}));
  EXPECT_TRUE(sink.boxes.empty());

  // A new load replaces the whole table, results included.
  db.QueryAll(-1);
  db.LoadFromStringList({"Z", "9"});
  EXPECT_EQ(db.QueryGetResultCount(), 0);
  EXPECT_EQ(Cells(db), (Rows{{"9"}}));
  // An empty list clears the table instead of leaving the previous one in place.
  db.LoadFromStringList({});
  EXPECT_EQ(db.DataFieldCount(), 0);
  EXPECT_EQ(db.DataCountWithDeleted(), 0);
}

// A stored value replaces the old one, verbatim, leaves the other cells as
// they were, and the next query sorts by it.
TEST(DatabaseTest, SetDataReplacesAValue) {
  testing::RecordingSink sink;
  TMyDatabase db;
  db.LoadFromStringList({"Code;Nom", "1;b\\nb", "2;a", "3;c"});
  EXPECT_EQ(Cells(db), (Rows{{"1", "b\r\nb"}, {"2", "a"}, {"3", "c"}}));
  // Arguments are field, row, value. The backslash and n stay two characters here, whereas the
  // same pair in the loaded row 0 became CR LF: the conversion belongs to loading, not to storing.
  db.SetData(1, 0, "z, a longer value than the old one\\n");
  db.SetData(1, 2, "");
  // Stores over a value that has just been emptied. The names are now the long z text, a and 0, so
  // sorting by Nom gives 0, a, z, which is codes 3, 2, 1.
  db.SetData(1, 2, "0");
  EXPECT_EQ(Cells(db), (Rows{{"1", "z, a longer value than the old one\\n"}, {"2", "a"}, {"3", "0"}}));
  db.QueryAll("Nom");
  std::vector<std::string> codes;
  for (int32_t i = 0; i < db.QueryGetResultCount(); ++i) codes.push_back(db.QueryGetResultString("Code", i));
  EXPECT_EQ(codes, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_TRUE(sink.boxes.empty());
}

// Every report of the table, text for text, and the fallback result.
TEST_F(DatabaseFileTest, FailureTable) {
  testing::RecordingSink sink;
  const std::string missing = (fDir / "missing.db").string();
  TMyDatabase loaded;
  loaded.LoadFromStringList({"Code;Designation;Prix", "1;a;x", "2;b;y"});
  TMyDatabase headerOnly;
  headerOnly.LoadFromStringList({"Code;Designation"});
  TMyDatabase empty;

  struct Case {
    const char* what;
    std::function<std::string()> run;  // the operation's result as text
    std::string result;
    std::vector<std::string> boxes;
  } cases[] = {
      {"Create on a missing file",
       [&] { return std::to_string(TMyDatabase(missing).DataFieldCount()); },
       "0",
       {"LDatabase_Unit:TMyDatabase.Create : bad filename " + missing}},
      {"Create on a folder",
       [&] { return std::to_string(TMyDatabase(fDir.string()).DataCountWithDeleted()); },
       "0",
       {"LDatabase_Unit:TMyDatabase.Create : bad filename " + fDir.string()}},
      {"SetData field = count",
       [&] {
         loaded.SetData(3, 0, "z");
         return loaded.DBGetString(2, 0);
       },
       "x",
       {"TMyDatabase.SetData: Bad Field / pos :  3 0"}},
      {"SetData negative row",
       [&] {
         loaded.SetData(0, -1, "z");
         return loaded.DBGetString(0, 0);
       },
       "1",
       {"TMyDatabase.SetData: Bad Field / pos :  0 -1"}},
      {"SetData row = count",
       [&] {
         loaded.SetData(0, 2, "z");
         return std::to_string(loaded.DataCountWithDeleted());
       },
       "2",
       {"TMyDatabase.SetData: Bad Field / pos :  0 2"}},
      {"DBGetString without column",
       [&] { return empty.DBGetString(0, 0); },
       "",
       {"TMyDatabase.DBGetString: fDatas not assigned"}},
      {"DBGetString field = count",
       [&] { return loaded.DBGetString(3, 0); },
       "",
       {"TMyDatabase.DBGetString: champ hors limites 3"}},
      {"DBGetString negative field",
       [&] { return loaded.DBGetString(-1, 0); },
       "",
       {"TMyDatabase.DBGetString: champ hors limites -1"}},
      {"DBGetString column without rows",
       [&] { return headerOnly.DBGetString(1, 0); },
       "",
       {"TMyDatabase.DBGetString: fDatas[1] not assigned"}},
      {"DBGetString row = count",
       [&] { return loaded.DBGetString(0, 2); },
       "",
       {"TMyDatabase.DBGetString: index hors limites  2"}},
      {"DBGetString negative row",
       [&] { return loaded.DBGetString(0, -1); },
       "",
       {"TMyDatabase.DBGetString: index hors limites  -1"}},
      {"IsDeleted without rows",
       [&] { return std::to_string(headerOnly.IsDeleted(0)); },
       "0",
       {"TMyDatabase.IsDeleted:trying to acces a non assigned dynamic array"}},
      {"IsDeleted row = count",
       [&] { return std::to_string(loaded.IsDeleted(2)); },
       "0",
       {"TMyDatabase.IsDeleted:Index 2 en dehors des limites du dynamic array"}},
      {"IsDeleted negative row",
       [&] { return std::to_string(loaded.IsDeleted(-1)); },
       "0",
       {"TMyDatabase.IsDeleted:Index -1 en dehors des limites du dynamic array"}},
      {"GetFieldPos letter case",
       [&] { return std::to_string(loaded.GetFieldPos("code")); },
       "-1",
       {"TMyDatabase.GetFieldPos:impossible de trouver le champ code"}},
      {"GetFieldPos on an empty table",
       [&] { return std::to_string(empty.GetFieldPos("Code")); },
       "-1",
       {"TMyDatabase.GetFieldPos:impossible de trouver le champ Code"}},
      {"FieldExist never reports", [&] { return std::to_string(empty.FieldExist("Code")); }, "0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.Clear();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(sink.boxes, c.boxes);
  }
  // Nothing was stored by the refused SetData calls.
  EXPECT_EQ(Cells(loaded), (Rows{{"1", "a", "x"}, {"2", "b", "y"}}));
}

// Each field's index is built over every row: a header of more than 1,024
// fields is refused with a report, whatever the rows, and the table is left
// empty; a header of 1,024 fields loads.
TEST_F(DatabaseFileTest, AHeaderOfTooManyFieldsIsRefused) {
  const auto header = [](int Fields) {
    std::string h = "f0";
    for (int f = 1; f < Fields; ++f) h += ";f" + std::to_string(f);
    return h;
  };
  testing::RecordingSink sink;
  const std::string largest = Write("largest.db", header(CONST_MAX_TABLE_FIELDS) + "\r\n1\r\n\r\n");
  TMyDatabase db(largest);
  EXPECT_TRUE(sink.boxes.empty());
  EXPECT_EQ(db.DataFieldCount(), 1024);
  EXPECT_EQ(db.DataCountWithDeleted(), 2);
  EXPECT_EQ(db.DBGetString(1023, 0), "");

  const std::string wide = Write("wide.db", header(CONST_MAX_TABLE_FIELDS + 1) + "\r\n1\r\n\r\n");
  db.LoadFromFile(wide);
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"TMyDatabase.LoadFromFile: table refus\xE9"
                                                  "e, plus de 1024 champs dans l'en-t\xEAte : 1025 " +
                                                  wide}));
  EXPECT_EQ(db.DataFieldCount(), 0) << "the table loaded before is gone";
  EXPECT_EQ(db.DataCountWithDeleted(), 0);
  EXPECT_FALSE(db.FieldExist("f0"));

  sink.Clear();
  TMyDatabase created(wide);
  EXPECT_EQ(sink.boxes.size(), 1u);
  EXPECT_EQ(created.DataFieldCount(), 0);

  sink.Clear();
  TMyDatabase list;
  list.LoadFromStringList({header(20000), "", ""});
  EXPECT_EQ(sink.boxes, (std::vector<std::string>{"TMyDatabase.LoadFromStringList: table refus\xE9"
                                                  "e, plus de 1024 champs dans l'en-t\xEAte : 20000"}));
  EXPECT_EQ(list.DataFieldCount(), 0);
  EXPECT_EQ(list.DataCountWithDeleted(), 0);
}

// A row that holds fewer pieces than the header names costs no cell for the
// fields it lacks, nor an index entry for their empty values: what a table
// holds stays in proportion to its file (a few bytes a piece, a few a row,
// a few dozen a field), however many fields the header names. Every missing
// cell still reads as the empty text, and each index is in the order of the
// reference: a stable sort of every row's value, empty ones included.
TEST_F(DatabaseFileTest, ATableHoldsWhatItsFileHolds) {
  testing::RecordingSink sink;
  const auto header = [](int Fields) {
    std::string h = "Row";
    for (int f = 1; f < Fields; ++f) h += ";f" + std::to_string(f);
    return h;
  };
  const auto lines = [](int Count, const std::function<std::string(int)>& Line) {
    std::string text;
    for (int i = 0; i < Count; ++i) text += Line(i) + "\n";
    return text;
  };
  const std::string wide = header(CONST_MAX_TABLE_FIELDS) + "\n";
  const std::string separators(CONST_MAX_TABLE_FIELDS - 1, ';');
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty lines under a wide header", wide + lines(1000, [](int) { return ""; })},
      {"separators only", wide + lines(200, [&](int) { return separators; })},
      {"a value at the end of each row",
       wide + lines(200, [&](int i) { return separators + std::to_string(i); })},
      {"one full row, then empty lines",
       wide + separators + "x\n" + lines(1000, [](int i) { return i % 3 ? "" : std::to_string(i); })},
      {"short rows of mixed kinds", header(8) + "\n" +
                                        lines(1000,
                                              [](int i) {
                                                static const char* const kinds[] = {
                                                    "10",         "2",       "1a",  "",
                                                    "31/12/2013", "FA00012", "abc", "0,5"};
                                                std::string line = std::to_string(i);
                                                for (int f = 1; f < 1 + (i * 7) % 8; ++f)
                                                  line += std::string(";") + kinds[(i + f) % 8];
                                                return line;
                                              })},
      {"a dense table", header(7) + "\n" +
                            lines(1000,
                                  [](int i) {
                                    return std::to_string(i) + ";Savon " + std::to_string(i % 17) +
                                           ";3,10;4,50;1,45;0.250;3400930000" + std::to_string(i % 10);
                                  })},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("held" + std::to_string(n++) + ".db", c.bytes);
    TMyDatabase db(path);
    ASSERT_GT(db.DataFieldCount(), 0);
    const size_t bound = 16 * c.bytes.size() + 128 * static_cast<size_t>(db.DataFieldCount());
    EXPECT_LE(db.HeldBytes(), bound) << db.DataFieldCount() << " fields, " << db.DataCountWithDeleted()
                                     << " rows, " << c.bytes.size() << " bytes of file";

    // Every cell is its piece of the line, missing ones empty.
    std::vector<std::string> fileLines;
    for (size_t at = 0, end; at < c.bytes.size(); at = end + 1) {
      end = c.bytes.find('\n', at);
      fileLines.push_back(c.bytes.substr(at, end - at));
    }
    ASSERT_EQ(db.DataCountWithDeleted(), static_cast<int32_t>(fileLines.size()) - 1);
    for (int32_t r = 0; r < db.DataCountWithDeleted(); ++r)
      for (int32_t f = 0; f < db.DataFieldCount(); f += 1 + f / 8)
        ASSERT_EQ(db.DBGetString(f, r), SM.GetField(fileLines[r + 1], f + 1, ';'))
            << "field " << f << " row " << r;

    // Each index in the order of a stable sort of every row's value.
    for (int32_t f = 0; f < db.DataFieldCount(); f += 1 + f / 4) {
      std::vector<TPairOfStringInt> reference;
      for (int32_t r = 0; r < db.DataCountWithDeleted(); ++r) {
        TPairOfStringInt entry;
        entry.Val1 = db.DBGetString(f, r);
        entry.Val2 = r;
        reference.push_back(entry);
      }
      std::stable_sort(reference.begin(), reference.end(),
                       [](const TPairOfStringInt& a, const TPairOfStringInt& b) {
                         return ComparePairsStringInt(a, b) < 0;
                       });
      db.QueryAll(f);
      ASSERT_EQ(db.QueryGetResultCount(), static_cast<int32_t>(reference.size())) << "field " << f;
      for (int32_t p = 0; p < db.QueryGetResultCount(); ++p) {
        // The rows' own values: the Row field, and the indexed one.
        ASSERT_EQ(db.QueryGetResultString("Row", p), db.DBGetString(0, reference[p].Val2))
            << "field " << f << " position " << p;
        std::string_view view;
        ASSERT_TRUE(db.QueryResultView(f, p, view));
        ASSERT_EQ(view, reference[p].Val1) << "field " << f << " position " << p;
      }
    }
  }
  EXPECT_TRUE(sink.boxes.empty());
}

// A value stored past the cells that a row holds reads back, sorts, and can
// be emptied again; an empty value stored there changes nothing.
TEST(DatabaseTest, SetDataPastTheCellsARowHolds) {
  testing::RecordingSink sink;
  TMyDatabase db;
  db.LoadFromStringList({"Row;Qty;Name", "0;5", "1", "2;3;c", ""});
  EXPECT_EQ(Cells(db), (Rows{{"0", "5", ""}, {"1", "", ""}, {"2", "3", "c"}, {"", "", ""}}));
  db.SetData(2, 1, "b");
  db.SetData(1, 1, "7");
  db.SetData(2, 0, "");
  db.SetData(0, 3, "3");
  db.SetData(2, 3, "a");
  EXPECT_EQ(Cells(db), (Rows{{"0", "5", ""}, {"1", "7", "b"}, {"2", "3", "c"}, {"3", "", "a"}}));
  db.QueryAll("Name");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{0, 3, 1, 2}));
  db.QueryAll("Qty");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{3, 2, 0, 1}));
  db.SetData(2, 3, "");
  db.SetData(1, 1, "");
  EXPECT_EQ(Cells(db), (Rows{{"0", "5", ""}, {"1", "", "b"}, {"2", "3", "c"}, {"3", "", ""}}));
  db.QueryAll("Name");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{0, 3, 1, 2}));
  db.QueryAll("Qty");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{1, 3, 2, 0}));
  EXPECT_TRUE(sink.boxes.empty());
}

TEST(DatabaseTest, ErrorGoesToTraceWithPrefix) {
  testing::RecordingSink sink(true);
  TMyDatabase db;
  db.LoadFromStringList({"Code", "1"});
  db.DBGetString(0, 7);
  EXPECT_EQ(sink.traces,
            (std::vector<std::string>{"Error : ", "TMyDatabase.DBGetString: index hors limites  7"}));
}

TEST(DatabaseTest, QueryOrders) {
  testing::RecordingSink sink(true);
  TMyDatabase db;
  // Row numbers in the first column, so results can be read back as rows.
  db.LoadFromStringList({"Row;Qty;Name;Date;Doc", "0;10;Savon;10/01/2014;FA00100",
                         "1;9;Gel douche;09/02/2013;FA00012", "2;100;savon;31/12/2013;FA00050",
                         "3;-5;Gel douche;01/01/2014;FA00012", "4;9;;02/01/2014;FA99999"});
  sink.Clear();
  struct Case {
    int32_t index;  // -1: storage order
    std::vector<int32_t> rows;
  } cases[] = {
      {-1, {0, 1, 2, 3, 4}}, {1, {3, 1, 4, 0, 2}},  // integers by value; the two 9 in either order
      {2, {4, 1, 3, 0, 2}},                         // bytes: empty, Gel douche (twice), Savon, savon
      {3, {1, 2, 3, 4, 0}},                         // dates in calendar order
      {4, {1, 3, 2, 0, 4}},                         // invoice numbers by number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("field " + std::to_string(c.index));
    db.QueryAll(c.index);
    std::vector<int32_t> rows = ResultRows(db, "Row");
    // Equal values may come in any order: compare them as sets.
    if (c.index == 1) std::sort(rows.begin() + 1, rows.begin() + 3);
    if (c.index == 2) std::sort(rows.begin() + 1, rows.begin() + 3);
    if (c.index == 4) std::sort(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(rows, c.rows);
  }
  db.QueryAll("Qty");
  EXPECT_EQ(ResultValues(db, "Qty"), (std::vector<std::string>{"-5", "9", "9", "10", "100"}));
  // A second query replaces the first completely.
  db.QueryAll("Date");
  EXPECT_EQ(ResultValues(db, "Date"),
            (std::vector<std::string>{"09/02/2013", "31/12/2013", "01/01/2014", "02/01/2014", "10/01/2014"}));
  EXPECT_TRUE(sink.traces.empty());
  EXPECT_TRUE(sink.boxes.empty());
}

TEST(DatabaseTest, QueryEdgeCases) {
  testing::RecordingSink sink(true);
  const std::string vide = "TMyDatabase.QueryAll: Requete sur base vide";

  TMyDatabase headerOnly;
  headerOnly.LoadFromStringList({"Code;Nom"});
  sink.Clear();
  headerOnly.QueryAll("Code");  // an empty index: no report
  EXPECT_EQ(headerOnly.QueryGetResultCount(), 0);
  EXPECT_TRUE(sink.traces.empty());
  // Storage order on a table without rows does warn, unlike the sorted query above. The text goes
  // to the trace alone, with no prefix entry and no message box.
  headerOnly.QueryAll(-1);
  EXPECT_EQ(headerOnly.QueryGetResultCount(), 0);
  EXPECT_EQ(sink.traces, std::vector<std::string>{vide});
  EXPECT_TRUE(sink.boxes.empty());

  sink.Clear();
  TMyDatabase empty;
  empty.QueryAll(-1);
  empty.QueryAll(5);  // neither -1 nor a field: as -1
  EXPECT_EQ(empty.QueryGetResultCount(), 0);
  EXPECT_EQ(sink.traces, (std::vector<std::string>{vide, vide}));

  TMyDatabase db;
  // The trailing semicolon gives the table a third field with an empty name, which one of the
  // warning cases below relies on.
  db.LoadFromStringList({"Code;Nom;", "2;b;", "1;;"});
  // An unknown name: one error from GetFieldPos, then storage order.
  sink.Clear();
  db.QueryAll("Nope");
  EXPECT_EQ(sink.boxes,
            std::vector<std::string>{"TMyDatabase.GetFieldPos:impossible de trouver le champ Nope"});
  EXPECT_EQ(ResultValues(db, "Code"), (std::vector<std::string>{"2", "1"}));
  db.QueryAll(7);  // out of range: storage order too
  EXPECT_EQ(ResultValues(db, "Code"), (std::vector<std::string>{"2", "1"}));

  db.QueryAll("Code");
  ASSERT_EQ(db.QueryGetResultCount(), 2);
  sink.Clear();
  // Sorted by Code, position 0 is the stored row 1, whose Nom is empty, and position 1 is the
  // stored row 0 with b. An empty cell and a failed lookup both return an empty string; the
  // warning is what tells them apart.
  EXPECT_EQ(db.QueryGetResultString("Nom", 0), "");  // really empty: no warning
  EXPECT_EQ(db.QueryGetResultString("Nom", 1), "b");
  EXPECT_TRUE(sink.traces.empty());

  // Two cases have a valid field with a position just outside 0 to 1, and two have a valid
  // position with a bad name. The empty name warns although this table has a field called that.
  struct Case {
    std::string field;
    int32_t pos;
    std::string warning;
  } cases[] = {
      {"Code", 2, "TMyDatabase.GetQueryResultString: impossible de trouver Code position  2"},
      {"Code", -1, "TMyDatabase.GetQueryResultString: impossible de trouver Code position  -1"},
      {"", 0, "TMyDatabase.GetQueryResultString: impossible de trouver  position  0"},
      {"Nope", 0, "TMyDatabase.GetQueryResultString: impossible de trouver Nope position  0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " at " + std::to_string(c.pos));
    sink.Clear();
    EXPECT_EQ(db.QueryGetResultString(c.field, c.pos), "");
    EXPECT_EQ(sink.traces, (std::vector<std::string>{"Warning : ", c.warning}));
    EXPECT_TRUE(sink.boxes.empty());  // an unknown name raises no error here
  }
  // After a query of an empty table, position 0 does not exist.
  headerOnly.QueryAll("Code");
  sink.Clear();
  EXPECT_EQ(headerOnly.QueryGetResultString("Code", 0), "");
  // Two entries: the warning prefix and its text.
  EXPECT_EQ(sink.traces.size(), 2u);
}

TEST(DatabaseTest, ChangedCellRebuildsItsIndexAtNextQuery) {
  testing::RecordingSink sink;
  TMyDatabase db;
  db.LoadFromStringList({"Row;Qty", "0;3", "1;1", "2;2"});
  db.QueryAll("Qty");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{1, 2, 0}));
  // Row 0 goes from the largest quantity, 3, to the smallest, 0, so the order must change from 1,
  // 2, 0 to 0, 1, 2. An index kept from the earlier query would still give the old order.
  db.SetData(1, 0, "0");
  db.QueryAll("Qty");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{0, 1, 2}));
  db.IndexEmptyAll();  // released indexes are rebuilt too
  db.QueryAll("Qty");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(sink.boxes.empty());
}

TEST_F(DatabaseFileTest, NonexistentDayFailsTheLoad) {
  testing::RecordingSink sink;
  // April has 30 days. Loading sorts each field for its index, and comparing this value with the
  // valid date in row 0 needs both as dates, so the error comes out of the load itself.
  const std::string bad = Write("bad.db", "Code;Date\n1;01/01/2014\n2;31/04/2014\n");
  EXPECT_THROW(TMyDatabase db(bad), EConvertError);
  EXPECT_THROW(TMyDatabase::Create(bad), EConvertError);
  TMyDatabase list;
  EXPECT_THROW(list.LoadFromStringList({"Date", "01/01/2014", "31/04/2014"}), EConvertError);
  EXPECT_TRUE(sink.boxes.empty());

  // Compared with a word, or only with itself, the same value sorts by bytes.
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> sorted;
  } cases[] = {
      {{"D", "31/04/2014", "Savon"}, {"31/04/2014", "Savon"}},
      {{"D", "31/04/2014", "31/04/2014", "7"}, {"31/04/2014", "31/04/2014", "7"}},
      {{"D", "29/02/2013"}, {"29/02/2013"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[1]);
    TMyDatabase db;
    ASSERT_NO_THROW(db.LoadFromStringList(c.lines));
    db.QueryAll("D");
    EXPECT_EQ(ResultValues(db, "D"), c.sorted);
  }

  // A failing sort reaches the caller of the query; the table stays usable.
  TMyDatabase db;
  db.LoadFromStringList({"Row;Date", "0;02/01/2014", "1;01/01/2014"});
  db.QueryAll("Row");
  // Storing the value raises nothing; the error waits for the next query, which has to sort the
  // changed field again.
  db.SetData(1, 0, "31/04/2014");
  EXPECT_THROW(db.QueryAll("Date"), EConvertError);
  EXPECT_THROW(db.QueryAll("Row"), EConvertError);  // QueryInit retries the stale field
  // With a valid date back in row 0, the retry succeeds and row 1, dated 01/01/2014, comes first.
  db.SetData(1, 0, "03/01/2014");
  db.QueryAll("Date");
  EXPECT_EQ(ResultRows(db, "Row"), (std::vector<int32_t>{1, 0}));
}

// A table large enough for its indexes to be sorted by two threads: each
// field's order is that of a stable sort by the typed comparison, and when
// two fields cannot be sorted the error is that of the first of them, as if
// the fields were sorted in turn, whichever thread finishes first.
TEST(DatabaseTest, LargeTablesSortEveryFieldAndFailOnTheFirstBadField) {
  testing::RecordingSink sink;
  constexpr int32_t kRows = 4000;
  std::vector<std::string> lines = {"Row;Qty;Date;Name;Price;Late"};
  for (int32_t r = 0; r < kRows; ++r) {
    const int32_t k = (r * 7919) % kRows;
    const std::string date = (k % 28 + 1 < 10 ? "0" : "") + std::to_string(k % 28 + 1) + "/0" +
                             std::to_string(k % 9 + 1) + "/20" + std::to_string(10 + k % 15);
    lines.push_back(std::to_string(r) + ";" + std::to_string(k % 97) + ";" + date + ";art" +
                    std::to_string(k % 503) + ";" + std::to_string(k % 89) + "," + std::to_string(k % 10) +
                    ";" + date);
  }
  ASSERT_GE(static_cast<size_t>(6 * kRows), CONST_PARALLEL_INDEX_MIN_CELLS);
  TMyDatabase db;
  ASSERT_NO_THROW(db.LoadFromStringList(lines));
  for (const std::string field : {"Qty", "Date", "Name", "Price", "Late"}) {
    SCOPED_TRACE(field);
    std::vector<int32_t> expected(kRows);
    for (int32_t r = 0; r < kRows; ++r) expected[r] = r;
    const int32_t f = db.GetFieldPos(field);
    std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      return SM.CompareStringsWithTypeDetection(db.DBGetString(f, a), db.DBGetString(f, b)) < 0;
    });
    db.QueryAll(field);
    EXPECT_EQ(ResultRows(db, "Row"), expected);
  }

  // The error of the first field that cannot be sorted: its text names the month.
  const auto expectError = [&](const std::string& month) {
    try {
      db.IndexesCreate();
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(month), std::string::npos) << e.what();
    }
  };
  db.SetData(db.GetFieldPos("Late"), kRows - 1, "30/02/2016");
  db.SetData(db.GetFieldPos("Date"), kRows - 1, "31/04/2014");
  expectError("month 4");
  db.SetData(db.GetFieldPos("Date"), kRows - 1, "01/01/2014");
  expectError("month 2");
  db.SetData(db.GetFieldPos("Late"), kRows - 1, "01/01/2014");
  ASSERT_NO_THROW(db.IndexesCreate());
  db.QueryAll("Date");
  EXPECT_EQ(db.QueryGetResultCount(), kRows);
  EXPECT_TRUE(sink.boxes.empty());
}

// Columns that mix kinds make the typed comparison cyclic (2 < 10 < 1a < 2).
// The sort must stay in range (run under AddressSanitizer too) and give the
// order that a stable merge sort with the reference comparison gives.
TEST(DatabaseTest, MixedKindColumnsSortLikeTheReference) {
  testing::RecordingSink sink;
  const std::vector<std::string> pool = {
      "2",          "10",         "1a",         "-5",      "0",
      "007",        "1,5",        "1.50",       "9.99",    "12345678901234567890",
      "abc",        "ABC",        "",           " ",       "31/12/2013",
      "01/01/2014", "45/13/2014", "00/00/0000", "AV123",   "AV1000",
      "DE1234",     "DE12345",    "FA00012",    "FA00100", "fa00012",
      "\xE9t\xE9",  "10/01/2014x"};
  std::mt19937 random(20140101);
  for (int round = 0; round < 4; ++round) {
    const int rows = round == 0 ? 17 : 1500;
    std::vector<std::string> lines = {"Row;Mixed;Plus"};
    std::vector<TPairOfStringInt> reference;
    for (int r = 0; r < rows; ++r) {
      const std::string& value = pool[random() % pool.size()];
      // The third column adds a nonexistent day among values of other kinds.
      const std::string plus = (r % 7 == 0) ? "31/04/2014" : pool[random() % 14];
      lines.push_back(std::to_string(r) + ";" + value + ";" + plus);
      TPairOfStringInt entry;
      entry.Val1 = value;
      entry.Val2 = r;
      reference.push_back(entry);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    TMyDatabase db;
    ASSERT_NO_THROW(db.LoadFromStringList(lines));
    std::stable_sort(
        reference.begin(), reference.end(),
        [](const TPairOfStringInt& a, const TPairOfStringInt& b) { return ComparePairsStringInt(a, b) < 0; });
    std::vector<int32_t> expected;
    for (const TPairOfStringInt& e : reference) expected.push_back(e.Val2);
    db.QueryAll("Mixed");
    EXPECT_EQ(ResultRows(db, "Row"), expected);
    db.QueryAll("Plus");
    EXPECT_EQ(db.QueryGetResultCount(), rows);
  }
  EXPECT_TRUE(sink.boxes.empty());
}

TEST(DatabaseTest, ComparePairsIgnoresRowNumbers) {
  TPairOfStringInt a, b;
  EXPECT_EQ(a.Val2, 0);
  EXPECT_EQ(a.Val1, "");
  a.Val1 = "10";
  a.Val2 = 1;
  b.Val1 = "9";
  b.Val2 = 0;
  // As numbers 10 is above 9, though as text it would come before it.
  EXPECT_GT(ComparePairsStringInt(a, b), 0);
  // The texts are now equal and the row numbers still differ, 1 against 0. A result of 0 is what
  // lets a stable sort leave such rows in storage order.
  b.Val1 = "10";
  EXPECT_EQ(ComparePairsStringInt(a, b), 0);
}

}  // namespace
}  // namespace orvane
