// Any bytes as a flat-table file: load it, then query it every way.
//
// The bytes go to a file of this process and the table is created from that
// file, as the imports do. EConvertError (a date its month does not have, met
// while sorting an index) is an allowed outcome of loading; nothing else may
// escape. Once loaded:
// - the table has one field per ";"-piece of line 1 and one row per further
//   line, and each cell is its piece of the line (SM.GetField) with backslash-n
//   turned into CR LF;
// - QueryAll(-1) gives every row in storage order, and QueryGetResultString
//   gives each cell (the empty text for a field with an empty name);
// - QueryAll on each field name gives every row once, in the order of a
//   stable sort of every row's (value, row) pair by ComparePairsStringInt
//   (missing and empty cells alike hold the empty text): at each position
//   the result row holds the cells of the reference's row;
// - no query on a valid name reports an error.
//
// A file of a few kilobytes can hold millions of cells (a long header and
// many empty lines); inputs past a few thousand cells are skipped, since they
// only measure the loader's speed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ldatabase_unit.h"
#include "common/lstring_manager_unit.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane;

constexpr size_t kMaxFields = 256;
constexpr size_t kMaxCells = 4096;

// The lines of the file: cut at CR LF, LF or a lone CR; a last line without
// terminator counts, a terminator at the very end starts no further line.
std::vector<std::string_view> Lines(std::string_view Text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] == '\n' || Text[i] == '\r') {
      lines.push_back(Text.substr(start, i - start));
      i += Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n' ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < Text.size()) lines.push_back(Text.substr(start));
  return lines;
}

std::string Row(int32_t R) { return " row " + std::to_string(R); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  orvane::fuzz::TDroppingSink& sink = orvane::fuzz::DroppingSink();
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  // A final 0x1A is the DOS end-of-file mark, no part of the table.
  const std::string_view table = text.ends_with('\x1A') ? text.substr(0, text.size() - 1) : text;
  const std::vector<std::string_view> lines = Lines(table);
  const size_t fields = lines.empty() ? 0 : static_cast<size_t>(SM.FieldCount(lines[0], ';'));
  const size_t rows = lines.empty() ? 0 : lines.size() - 1;
  if (fields > kMaxFields || fields * rows > kMaxCells) return 0;

  const std::string file = orvane::fuzz::TempFile("table.db");
  orvane::fuzz::WriteBytes(file, Data, Size);
  const long boxes = sink.Boxes;
  std::unique_ptr<TMyDatabase> db;
  try {
    db = TMyDatabase::Create(file);
  } catch (const EConvertError&) {
    return 0;
  }

  ORVANE_FUZZ_CHECK(static_cast<size_t>(db->DataFieldCount()) == fields, "field count");
  ORVANE_FUZZ_CHECK(static_cast<size_t>(db->DataCountWithDeleted()) == (fields ? rows : 0), "row count");
  const int32_t rowCount = db->DataCountWithDeleted();

  std::vector<std::string> names;
  for (size_t k = 0; k < fields; ++k) {
    names.push_back(SM.GetField(lines[0], static_cast<int32_t>(k + 1), ';'));
    ORVANE_FUZZ_CHECK(db->FieldExist(names[k]), "field name [" + names[k] + "]");
  }
  for (int32_t r = 0; r < rowCount; ++r) {
    ORVANE_FUZZ_CHECK(!db->IsDeleted(r), "deleted flag" + Row(r));
    for (size_t k = 0; k < fields; ++k) {
      const std::string expected = SM.SlashNToCR(SM.GetField(lines[r + 1], static_cast<int32_t>(k + 1), ';'));
      ORVANE_FUZZ_CHECK(db->DBGetString(static_cast<int32_t>(k), r) == expected,
                        "cell of field " + std::to_string(k) + Row(r));
    }
  }

  // The cell that QueryGetResultString gives for field name Name in row R.
  auto cell = [&](const std::string& Name, int32_t R) {
    return Name.empty() ? std::string() : db->DBGetString(db->GetFieldPos(Name), R);
  };

  db->QueryAll(-1);
  ORVANE_FUZZ_CHECK(db->QueryGetResultCount() == rowCount, "QueryAll(-1) count");
  for (int32_t pos = 0; pos < rowCount; ++pos)
    for (const std::string& name : names)
      ORVANE_FUZZ_CHECK(db->QueryGetResultString(name, pos) == cell(name, pos),
                        "QueryAll(-1) field [" + name + "]" + Row(pos));

  for (size_t k = 0; k < fields; ++k) {
    const std::string& name = names[k];
    if (db->GetFieldPos(name) != static_cast<int32_t>(k))
      continue;  // the first field of that name is queried
    std::vector<TPairOfStringInt> reference(static_cast<size_t>(rowCount));
    for (int32_t r = 0; r < rowCount; ++r) {
      reference[r].Val1 = db->DBGetString(static_cast<int32_t>(k), r);
      reference[r].Val2 = r;
    }
    std::stable_sort(
        reference.begin(), reference.end(),
        [](const TPairOfStringInt& a, const TPairOfStringInt& b) { return ComparePairsStringInt(a, b) < 0; });
    db->QueryAll(name);
    ORVANE_FUZZ_CHECK(db->QueryGetResultCount() == rowCount, "QueryAll(" + name + ") count");
    // The queried field and the first few others tell the rows apart.
    for (int32_t pos = 0; pos < rowCount; ++pos)
      for (size_t o = 0; o < fields; o = o < 7 ? o + 1 : (o < k ? k : fields)) {
        const std::string& other = names[o];
        ORVANE_FUZZ_CHECK(db->QueryGetResultString(other, pos) == cell(other, reference[pos].Val2),
                          "QueryAll(" + name + ") field [" + other + "] position " + std::to_string(pos));
      }
  }
  ORVANE_FUZZ_CHECK(sink.Boxes == boxes, "an error was reported");
  return 0;
}
