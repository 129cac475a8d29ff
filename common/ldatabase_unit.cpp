#include "common/ldatabase_unit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "common/lstring_manager_unit.h"
#include "common/ltrace_unit.h"
#include "common/lvaluetypes_unit.h"

namespace orvane {

namespace {

// A file exists for the table when it is there and is not a directory.
bool FileExists(const std::string& AFileName) {
  std::error_code ec;
  const auto status = std::filesystem::status(AFileName, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The whole file as bytes.
std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in.is_open()) throw EDatabaseFileError("Cannot open file " + AFileName + ": " + std::strerror(errno));
  // Read straight into a string of the file's size (it is held next to the
  // whole document at start-up: no doubling as it grows, no second copy).
  std::string content;
  std::error_code ec;
  const uintmax_t expected = std::filesystem::file_size(AFileName, ec);
  if (!ec && expected < std::numeric_limits<size_t>::max() / 2) {
    // The size it has now, read in one go; a file that grows meanwhile is
    // read on to its end all the same.
    content.resize(static_cast<size_t>(expected));
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) throw EDatabaseFileError("Cannot read file " + AFileName);
    if (!in) return content;  // its end came first
  }
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    content.append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw EDatabaseFileError("Cannot read file " + AFileName);
  return content;
}

// Cuts Text into lines at CR LF, LF or a lone CR. A last line without
// terminator counts; a terminator at the very end starts no further line.
std::vector<std::string_view> SplitLines(std::string_view Text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(Text.begin(), Text.end(), '\n')) + 1);
  if (Text.empty()) return lines;
  const char* const end = Text.data() + Text.size();
  const char* start = Text.data();
  const auto nextLf = [&] {
    return static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
  };
  // The next LF at or after start (null: none is left), kept while lines that
  // a lone CR ends come before it, so that no byte is searched for it twice.
  const char* lf = nextLf();
  while (start < end) {
    if (lf && lf < start) lf = nextLf();
    const char* const stop = lf ? lf : end;
    // The line ends at its first CR or LF: a CR before the LF ends it there.
    const char* const cr =
        static_cast<const char*>(std::memchr(start, '\r', static_cast<size_t>(stop - start)));
    if (cr) {
      lines.emplace_back(start, static_cast<size_t>(cr - start));
      start = cr + 1 < end && cr[1] == '\n' ? cr + 2 : cr + 1;
    } else if (lf) {
      lines.emplace_back(start, static_cast<size_t>(lf - start));
      start = lf + 1;
    } else {
      lines.emplace_back(start, static_cast<size_t>(end - start));
      break;
    }
  }
  return lines;
}

// True, after a report that begins with Origin, when Header names more
// fields than a table may have (CONST_MAX_TABLE_FIELDS). Every row holds a
// cell per field, so a short file whose header has tens of thousands of
// fields would take gigabytes.
bool TooManyFields(std::string_view Header, const char* Origin, const std::string& FileName) {
  const int32_t count = SM.FieldCount(Header, CONST_USUAL_LIST_SEPARATOR);
  if (count <= CONST_MAX_TABLE_FIELDS) return false;
  M.Error(std::string(Origin) + CONST_TOO_MANY_FIELDS_ERROR, count, FileName);
  return true;
}

// The first Count pieces of Line cut at every ";", missing ones empty: piece
// k is SM.GetField(Line, k + 1, ';'), found in one pass over the line.
// Pieces is filled anew (a caller cutting many lines keeps one vector).
void SplitPieces(std::string_view Line, int32_t Count, std::vector<std::string_view>& Pieces) {
  Pieces.clear();
  Pieces.reserve(static_cast<size_t>(std::max(Count, 0)));
  size_t start = 0;
  while (static_cast<int32_t>(Pieces.size()) < Count && start <= Line.size()) {
    size_t end = Line.find(CONST_USUAL_LIST_SEPARATOR, start);
    if (end == std::string_view::npos) end = Line.size();
    Pieces.push_back(Line.substr(start, end - start));
    start = end + 1;
  }
  Pieces.resize(static_cast<size_t>(std::max(Count, 0)));
}

// The rows of Column that are not deleted, ascending by the typed comparison
// of their values (ComparePairsStringInt of their (value, row) pairs). Each
// value's kind is decided once (TTypedValue) instead of at every comparison;
// the order and any EConvertError are those of ComparePairsStringInt. The
// typed comparison is no strict weak order across kinds (2 < 10 < 1a < 2),
// so StableSortRows gives the order of a merge sort, which never leaves the
// range whatever the comparison answers.
template <typename TValues>
std::vector<int32_t> SortedRows(const TValues& Column, const std::vector<bool>& Deleted) {
  std::vector<TTypedRow> keyed;
  keyed.reserve(Column.size());
  for (size_t r = 0; r < Column.size() && r < Deleted.size(); ++r)
    if (!Deleted[r]) keyed.push_back({TTypedValue(Column[r]), static_cast<int32_t>(r)});
  return StableSortRows(keyed);
}

}  // namespace

void TMyDatabase::TColumn::Reset(size_t Rows) {
  fBytes.clear();
  fCells.assign(Rows, TCell{});
  fLiveBytes = 0;
}

void TMyDatabase::TColumn::Reserve(size_t More) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (fBytes.size() + More <= kMax) return;
  Compact();
  if (fBytes.size() + More > kMax)
    throw EDatabaseFileError("Too large for one table: the values of a field pass 4 GiB");
}

void TMyDatabase::TColumn::Compact() {
  std::string bytes;
  bytes.reserve(fLiveBytes);
  for (TCell& c : fCells) {
    const size_t at = bytes.size();
    bytes.append(fBytes, c.Offset, c.Length);
    c.Offset = static_cast<uint32_t>(at);
  }
  fBytes = std::move(bytes);
}

void TMyDatabase::TColumn::Claim(size_t Row, size_t At) {
  TCell& c = fCells[Row];
  fLiveBytes -= c.Length;
  c.Offset = static_cast<uint32_t>(At);
  c.Length = static_cast<uint32_t>(fBytes.size() - At);
  fLiveBytes += c.Length;
}

void TMyDatabase::TColumn::Set(size_t Row, std::string_view Value) {
  Reserve(Value.size());
  const size_t at = fBytes.size();
  fBytes.append(Value);
  Claim(Row, at);
}

void TMyDatabase::TColumn::SetFromFile(size_t Row, std::string_view Value) {
  // The same bytes as SM.SlashNToCR(Value), written in place: each "\n"
  // becomes CR LF, one byte longer.
  const size_t first = Value.find("\\n");
  if (first == std::string_view::npos) {  // most values
    Set(Row, Value);
    return;
  }
  size_t count = 0;
  for (size_t p = first; p != std::string_view::npos; p = Value.find("\\n", p + 2)) ++count;
  Reserve(Value.size() + count);
  const size_t at = fBytes.size();
  size_t from = 0;
  for (size_t p = Value.find("\\n"); p != std::string_view::npos; p = Value.find("\\n", from)) {
    fBytes.append(Value.substr(from, p - from));
    fBytes.append("\r\n");
    from = p + 2;
  }
  fBytes.append(Value.substr(from));
  Claim(Row, at);
}

int32_t ComparePairsStringInt(const TPairOfStringInt& Item1, const TPairOfStringInt& Item2) {
  return SM.CompareStringsWithTypeDetection(Item1.Val1, Item2.Val1);
}

TMyDatabase::TMyDatabase() = default;

TMyDatabase::TMyDatabase(const std::string& AFileName) {
  if (FileExists(AFileName)) {
    fFileName = AFileName;
    fNbDeletedDatas = 0;
    LoadFromFile(AFileName);
  } else {
    M.Error("LDatabase_Unit:TMyDatabase.Create : bad filename", AFileName);
  }
}

std::unique_ptr<TMyDatabase> TMyDatabase::Create(const std::string& AFileName) {
  return std::make_unique<TMyDatabase>(AFileName);
}

TMyDatabase::~TMyDatabase() { IndexEmptyAll(); }

void TMyDatabase::Clear() {
  fDatas.clear();
  fFieldNames.clear();
  fDeletedFlag.clear();
  fIndexes.clear();
  fIndexIsUpdated.clear();
  fQueryResults.clear();
  fCurrentQueryResult.clear();
  fNbDeletedDatas = 0;
}

void TMyDatabase::LoadFromFile(const std::string& AFileName) {
  if (!FileExists(AFileName)) return;
  fFileName = AFileName;
  bool filled = false;
  {
    const std::string content = ReadWholeFile(AFileName);
    std::string_view text = content;
    // A final 0x1A is the end-of-file mark of DOS and old Windows programs,
    // no part of the table (not a row of its own).
    if (text.ends_with('\x1A')) text.remove_suffix(1);
    const std::vector<std::string_view> lines = SplitLines(text);
    if (!lines.empty() && TooManyFields(lines[0], "TMyDatabase.LoadFromFile", AFileName)) {
      Clear();
      return;
    }
    filled = FillFromLines(lines);
  }  // the file's bytes go before the indexes are built
  if (filled) IndexesCreate();
}

void TMyDatabase::LoadFromStringList(const std::vector<std::string>& TheStringList) {
  if (!TheStringList.empty() && TooManyFields(TheStringList[0], "TMyDatabase.LoadFromStringList", "")) {
    Clear();
    return;
  }
  if (FillFromLines(std::vector<std::string_view>(TheStringList.begin(), TheStringList.end())))
    IndexesCreate();
}

bool TMyDatabase::FillFromLines(const std::vector<std::string_view>& TheStringList) {
  Clear();
  if (TheStringList.empty()) return false;
  // Row numbers are 32-bit: refuse a list that would overflow them.
  if (TheStringList.size() - 1 > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EDatabaseFileError("Too many lines for one table: " + std::to_string(TheStringList.size()));

  const int32_t NbField = SM.FieldCount(TheStringList[0], CONST_USUAL_LIST_SEPARATOR);
  FillFieldsNames(TheStringList[0]);
  const size_t rowCount = TheStringList.size() - 1;
  fDeletedFlag.assign(rowCount, false);
  fDatas.assign(static_cast<size_t>(NbField), TColumn());
  for (TColumn& column : fDatas) column.Reset(rowCount);
  fIndexIsUpdated.assign(static_cast<size_t>(NbField), false);

  // Each column's bytes are reserved at their size first (a value read from
  // the file is never longer there): filled by doubling, and shrunk, the
  // columns would pass through about twice their size.
  std::vector<size_t> bytes(static_cast<size_t>(NbField), 0);
  for (size_t I = 1; I < TheStringList.size(); ++I) {
    const std::string_view line = TheStringList[I];
    size_t start = 0;
    for (size_t J = 0; J < bytes.size() && start <= line.size(); ++J) {
      size_t end = line.find(CONST_USUAL_LIST_SEPARATOR, start);
      if (end == std::string_view::npos) end = line.size();
      bytes[J] += end - start;
      start = end + 1;
    }
  }
  for (int32_t J = 0; J < NbField; ++J) fDatas[J].ReserveBytes(bytes[static_cast<size_t>(J)]);

  std::vector<std::string_view> pieces;
  for (size_t I = 1; I < TheStringList.size(); ++I) {
    SplitPieces(TheStringList[I], NbField, pieces);
    for (int32_t J = 0; J < NbField; ++J) fDatas[J].SetFromFile(I - 1, pieces[static_cast<size_t>(J)]);
  }
  for (TColumn& column : fDatas) column.ShrinkToFit();
  return true;
}

void TMyDatabase::FillFieldsNames(std::string_view TheNamesChain) {
  const int32_t count = SM.FieldCount(TheNamesChain, CONST_USUAL_LIST_SEPARATOR);
  std::vector<std::string_view> pieces;
  SplitPieces(TheNamesChain, count, pieces);
  fFieldNames.assign(pieces.begin(), pieces.end());
}

void TMyDatabase::SetData(int32_t Field, int32_t Pos, const std::string& Val) {
  const bool inRange =
      Field >= 0 && Field < DataFieldCount() && Pos >= 0 && Pos < DataCountWithDeleted() &&
      static_cast<size_t>(Field) < fDatas.size() && static_cast<size_t>(Field) < fIndexIsUpdated.size() &&
      static_cast<size_t>(Pos) < fDatas[Field].size() && static_cast<size_t>(Pos) < fDeletedFlag.size();
  if (!inRange) {
    M.Error("TMyDatabase.SetData: Bad Field / pos : ", Field, Pos);
    return;
  }
  fDeletedFlag[Pos] = false;
  fDatas[Field].Set(static_cast<size_t>(Pos), Val);
  fIndexIsUpdated[Field] = false;
}

std::string TMyDatabase::DBGetString(int32_t Fld, int32_t Idx) const {
  if (Idx >= 0 && Idx < DataCountWithDeleted() && static_cast<size_t>(Idx) < fDeletedFlag.size() &&
      fDeletedFlag[Idx]) {
    M.Error("TMyDatabase.DBGetString:Trying to Get deleted Data at pos " + std::to_string(Idx));
    return std::string();
  }
  if (fDatas.empty()) {
    M.Error("TMyDatabase.DBGetString: fDatas not assigned");
    return std::string();
  }
  if (Fld < 0 || Fld >= DataFieldCount() || static_cast<size_t>(Fld) >= fDatas.size()) {
    M.Error("TMyDatabase.DBGetString: champ hors limites", Fld);
    return std::string();
  }
  const TColumn& column = fDatas[Fld];
  if (column.empty()) {
    M.Error("TMyDatabase.DBGetString: fDatas[" + std::to_string(Fld) + "] not assigned");
    return std::string();
  }
  if (Idx < 0 || static_cast<size_t>(Idx) >= column.size()) {
    M.Error("TMyDatabase.DBGetString: index hors limites ", Idx);
    return std::string();
  }
  return std::string(column[Idx]);
}

bool TMyDatabase::IsDeleted(int32_t Idx) const {
  if (fDeletedFlag.empty()) {
    M.Error("TMyDatabase.IsDeleted:trying to acces a non assigned dynamic array");
    return false;
  }
  if (Idx < 0 || static_cast<size_t>(Idx) >= fDeletedFlag.size()) {
    M.Error("TMyDatabase.IsDeleted:Index " + std::to_string(Idx) + " en dehors des limites du dynamic array");
    return false;
  }
  return fDeletedFlag[Idx];
}

int32_t TMyDatabase::GetFieldPos(std::string_view TheField) const {
  for (size_t i = 0; i < fFieldNames.size(); ++i)
    if (fFieldNames[i] == TheField) return static_cast<int32_t>(i);
  M.Error("TMyDatabase.GetFieldPos:impossible de trouver le champ " + std::string(TheField));
  return -1;
}

bool TMyDatabase::FieldExist(std::string_view TheField) const {
  return std::find(fFieldNames.begin(), fFieldNames.end(), TheField) != fFieldNames.end();
}

int32_t TMyDatabase::DataFieldCount() const { return static_cast<int32_t>(fFieldNames.size()); }

int32_t TMyDatabase::DataCountWithDeleted() const {
  if (fDatas.empty()) return 0;
  return static_cast<int32_t>(fDatas[0].size());
}

// ---- Indexes ----

void TMyDatabase::IndexesCreate() {
  M.Refresh();
  IndexEmptyAll();
  const size_t count = static_cast<size_t>(DataFieldCount());
  fIndexes.resize(count);
  fIndexIsUpdated.resize(count, false);
  // Each field's sort reads cells that nothing changes meanwhile and writes
  // only its own list, so a second thread sorts its share of the fields
  // (reporting nothing: a failed sort is an exception, kept for its field).
  // The lists then go in field by field: the first field whose sort failed
  // throws, leaving the fields before it built and those after it not, as
  // building them in turn would.
  const size_t fields = std::min(count, fDatas.size());
  std::vector<std::vector<int32_t>> lists(fields);
  std::vector<std::exception_ptr> errors(fields);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t f = next++; f < fields; f = next++) {
      try {
        lists[f] = SortedRows(fDatas[f], fDeletedFlag);
      } catch (...) {
        errors[f] = std::current_exception();
      }
    }
  };
  std::thread helper;
  if (fields > 1 && fields * fDeletedFlag.size() >= CONST_PARALLEL_INDEX_MIN_CELLS) {
    try {
      helper = std::thread(work);
    } catch (const std::system_error&) {
      // No thread to be had: this one sorts every field.
    }
  }
  work();
  if (helper.joinable()) helper.join();
  for (size_t f = 0; f < fields; ++f) {
    if (errors[f]) std::rethrow_exception(errors[f]);
    SetIndex(f, std::move(lists[f]));
  }
}

void TMyDatabase::IndexCreateField(int32_t TheField) {
  if (TheField < 0 || TheField >= DataFieldCount() || static_cast<size_t>(TheField) >= fDatas.size()) return;
  // May throw: the field then keeps what it had.
  SetIndex(static_cast<size_t>(TheField), SortedRows(fDatas[TheField], fDeletedFlag));
}

void TMyDatabase::SetIndex(size_t Field, std::vector<int32_t> List) {
  const size_t count = static_cast<size_t>(DataFieldCount());
  if (fIndexes.size() < count) fIndexes.resize(count);
  if (fIndexIsUpdated.size() < count) fIndexIsUpdated.resize(count, false);
  fIndexes[Field] = std::move(List);
  fIndexIsUpdated[Field] = true;
}

void TMyDatabase::IndexEmptyAll() {
  fIndexes.clear();
  // Without its index no field is current; the next QueryInit rebuilds it.
  std::fill(fIndexIsUpdated.begin(), fIndexIsUpdated.end(), false);
}

// ---- Queries ----

void TMyDatabase::QueryInit() {
  for (size_t f = 0; f < fIndexIsUpdated.size(); ++f)
    if (!fIndexIsUpdated[f]) IndexCreateField(static_cast<int32_t>(f));
  fQueryResults.clear();
  fCurrentQueryResult.clear();
}

void TMyDatabase::QueryAll(int32_t Index) {
  QueryInit();
  if (Index != -1 && Index >= 0 && static_cast<size_t>(Index) < fIndexes.size()) {
    fCurrentQueryResult = fIndexes[Index];
  } else if (DataFieldCount() > 0 && DataCountWithDeleted() > 0) {
    const int32_t rowCount = DataCountWithDeleted();
    fCurrentQueryResult.reserve(static_cast<size_t>(rowCount));
    for (int32_t r = 0; r < rowCount; ++r)
      if (!IsDeleted(r)) fCurrentQueryResult.push_back(r);
  } else {
    M.Mess("TMyDatabase.QueryAll: Requete sur base vide");
  }
  fQueryResults = fCurrentQueryResult;
}

void TMyDatabase::QueryAll(std::string_view Field) { QueryAll(GetFieldPos(Field)); }

int32_t TMyDatabase::QueryGetResultCount() const { return static_cast<int32_t>(fQueryResults.size()); }

void TMyDatabase::QueryPrefetchResult(int32_t ThePos) const {
  if (ThePos < 0 || ThePos >= QueryGetResultCount()) return;
  if (ThePos + 1 < QueryGetResultCount()) {
    const int32_t next = fQueryResults[ThePos + 1];
    for (const TColumn& column : fDatas)
      if (next >= 0 && static_cast<size_t>(next) < column.size()) column.PrefetchPlace(next);
  }
  const int32_t row = fQueryResults[ThePos];
  for (const TColumn& column : fDatas)
    if (row >= 0 && static_cast<size_t>(row) < column.size()) column.Prefetch(row);
}

bool TMyDatabase::QueryResultView(int32_t Field, int32_t ThePos, std::string_view& Out) const {
  if (fQueryResults.empty() || ThePos < 0 || ThePos >= QueryGetResultCount() || Field < 0 ||
      Field >= DataFieldCount() || static_cast<size_t>(Field) >= fDatas.size())
    return false;
  const int32_t row = fQueryResults[ThePos];
  const TColumn& column = fDatas[Field];
  if (row < 0 || static_cast<size_t>(row) >= column.size()) return false;
  Out = column[row];
  return true;
}

std::string TMyDatabase::QueryGetResultString(std::string_view TheField, int32_t ThePos) const {
  const int32_t field = FieldExist(TheField) ? GetFieldPos(TheField) : -1;
  if (!fQueryResults.empty() && ThePos >= 0 && ThePos < QueryGetResultCount() && !TheField.empty() &&
      field != -1 && static_cast<size_t>(field) < fDatas.size()) {
    const int32_t row = fQueryResults[ThePos];
    const TColumn& column = fDatas[field];
    if (row >= 0 && static_cast<size_t>(row) < column.size()) return std::string(column[row]);
  }
  M.Warning("TMyDatabase.GetQueryResultString: impossible de trouver " + std::string(TheField) + " position ",
            ThePos);
  return std::string();
}

}  // namespace orvane
