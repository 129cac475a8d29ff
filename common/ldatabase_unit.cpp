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
// fields than a table may have (CONST_MAX_TABLE_FIELDS).
bool TooManyFields(std::string_view Header, const char* Origin, const std::string& FileName) {
  const int32_t count = SM.FieldCount(Header, CONST_USUAL_LIST_SEPARATOR);
  if (count <= CONST_MAX_TABLE_FIELDS) return false;
  M.Error(std::string(Origin) + CONST_TOO_MANY_FIELDS_ERROR, count, FileName);
  return true;
}

// The first Count pieces of Line cut at every ";" (fewer when the line has
// fewer): piece k is SM.GetField(Line, k + 1, ';'), found in one pass over
// the line. Pieces is filled anew.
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
}

// The end of the ";"-piece of Line that begins at Start.
size_t PieceEnd(std::string_view Line, size_t Start) {
  const size_t end = Line.find(CONST_USUAL_LIST_SEPARATOR, Start);
  return end == std::string_view::npos ? Line.size() : end;
}

// The text of a cell that a row does not hold.
// Its bytes point somewhere, as every cell's do, so that copying none of them
// is never a copy from a null pointer.
constexpr std::string_view kNoValue = "";  // NOLINT(readability-redundant-string-init)

}  // namespace

void TMyDatabase::TCells::Reset(size_t Fields) {
  fFields.assign(Fields, TField());
  fRowStart.assign(1, 0);
  fCells = std::vector<TCell>();
  fHeld = std::vector<int32_t>();
  fSetCells = std::unordered_map<uint64_t, TCell>();
}

void TMyDatabase::TCells::FillFromFile(std::span<const std::string_view> Lines) {
  const size_t fields = fFields.size();
  Reset(fields);
  if (fields == 0) return;  // no field holds no row either
  // First where everything goes: each row's held cells (up to its last
  // value that is not empty) and each field's bytes, so that each is
  // reserved at its size (a value is never longer in the table than in
  // the file): filled by doubling, and shrunk, they would pass through
  // about twice their size.
  std::vector<size_t> bytes(fields, 0);
  std::vector<size_t> widths(fields + 1, 0);  // how many rows hold each number of cells
  fRowStart.reserve(Lines.size() + 1);
  for (const std::string_view line : Lines) {
    size_t width = 0;
    for (size_t J = 0, start = 0; J < fields && start <= line.size(); ++J) {
      const size_t end = PieceEnd(line, start);
      if (end > start) {
        bytes[J] += end - start;
        width = J + 1;
      }
      start = end + 1;
    }
    fRowStart.push_back(fRowStart.back() + width);
    ++widths[width];
  }
  size_t widest = fields;
  while (widest > 0 && widths[widest] == 0) --widest;
  fHeld.assign(widest, 0);
  for (size_t w = widest, rows = 0; w > 0; --w) {
    rows += widths[w];
    fHeld[w - 1] = static_cast<int32_t>(rows);
  }
  fCells.resize(fRowStart.back());
  for (size_t J = 0; J < fields; ++J) fFields[J].Bytes.reserve(bytes[J]);

  for (size_t I = 0; I < Lines.size(); ++I) {
    const std::string_view line = Lines[I];
    TCell* cell = fCells.data() + fRowStart[I];
    for (size_t J = 0, start = 0, width = fRowStart[I + 1] - fRowStart[I]; J < width; ++J, ++cell) {
      const size_t end = PieceEnd(line, start);
      const std::string_view value = line.substr(start, end - start);
      start = end + 1;
      // The same bytes as SM.SlashNToCR(value), written in place: each "\n"
      // becomes CR LF, as long.
      Reserve(J, value.size());
      TField& field = fFields[J];
      cell->Offset = static_cast<uint32_t>(field.Bytes.size());
      size_t from = 0;
      for (size_t p = value.find("\\n"); p != std::string_view::npos; p = value.find("\\n", from)) {
        field.Bytes.append(value.substr(from, p - from));
        field.Bytes.append("\r\n");
        from = p + 2;
      }
      field.Bytes.append(value.substr(from));
      cell->Length = static_cast<uint32_t>(value.size());
      field.LiveBytes += value.size();
    }
  }
  for (TField& field : fFields) field.Bytes.shrink_to_fit();
}

std::string_view TMyDatabase::TCells::GetSet(size_t Row, size_t Field) const {
  const auto found = fSetCells.find(SetKey(Row, Field));
  if (found == fSetCells.end()) return kNoValue;
  return std::string_view(fFields[Field].Bytes.data() + found->second.Offset, found->second.Length);
}

TMyDatabase::TCells::TCell* TMyDatabase::TCells::Find(size_t Row, size_t Field) {
  const size_t at = fRowStart[Row] + Field;
  if (at < fRowStart[Row + 1]) return &fCells[at];
  const auto found = fSetCells.find(SetKey(Row, Field));
  return found == fSetCells.end() ? nullptr : &found->second;
}

void TMyDatabase::TCells::Set(size_t Row, size_t Field, std::string_view Value) {
  TCell* cell = Find(Row, Field);
  if (!cell) {
    if (Value.empty()) return;  // it reads as the empty text already
    cell = &fSetCells[SetKey(Row, Field)];
  }
  Reserve(Field, Value.size());
  TField& field = fFields[Field];
  field.LiveBytes -= cell->Length;
  cell->Offset = static_cast<uint32_t>(field.Bytes.size());
  cell->Length = static_cast<uint32_t>(Value.size());
  field.Bytes.append(Value);
  field.LiveBytes += Value.size();
}

void TMyDatabase::TCells::Reserve(size_t Field, size_t More) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (fFields[Field].Bytes.size() + More <= kMax) return;
  Compact(Field);
  if (fFields[Field].Bytes.size() + More > kMax)
    throw EDatabaseFileError("Too large for one table: the values of a field pass 4 GiB");
}

void TMyDatabase::TCells::Compact(size_t Field) {
  TField& field = fFields[Field];
  std::string bytes;
  bytes.reserve(field.LiveBytes);
  const auto keep = [&](TCell& c) {
    const size_t at = bytes.size();
    bytes.append(field.Bytes, c.Offset, c.Length);
    c.Offset = static_cast<uint32_t>(at);
  };
  for (size_t r = 0; r < Rows(); ++r)
    if (fRowStart[r] + Field < fRowStart[r + 1]) keep(fCells[fRowStart[r] + Field]);
  for (auto& [key, cell] : fSetCells)
    if (key % fFields.size() == Field) keep(cell);
  field.Bytes = std::move(bytes);
}

size_t TMyDatabase::TCells::HeldBytes() const {
  size_t held = fFields.capacity() * sizeof(TField) + fRowStart.capacity() * sizeof(size_t) +
                fCells.capacity() * sizeof(TCell) + fHeld.capacity() * sizeof(int32_t) +
                fSetCells.bucket_count() * sizeof(void*) +
                fSetCells.size() * (sizeof(std::pair<const uint64_t, TCell>) + 2 * sizeof(void*));
  for (const TField& field : fFields) held += field.Bytes.capacity();
  return held;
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
  fDatas.Reset(0);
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
  fDeletedFlag.assign(TheStringList.size() - 1, false);
  fIndexIsUpdated.assign(static_cast<size_t>(NbField), false);
  fDatas.Reset(static_cast<size_t>(NbField));
  fDatas.FillFromFile(std::span<const std::string_view>(TheStringList).subspan(1));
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
      static_cast<size_t>(Field) < fDatas.Fields() && static_cast<size_t>(Field) < fIndexIsUpdated.size() &&
      static_cast<size_t>(Pos) < fDatas.Rows() && static_cast<size_t>(Pos) < fDeletedFlag.size();
  if (!inRange) {
    M.Error("TMyDatabase.SetData: Bad Field / pos : ", Field, Pos);
    return;
  }
  if (fDeletedFlag[Pos]) {
    // A row that comes back belongs in every field's index, not only this one's.
    fDeletedFlag[Pos] = false;
    std::fill(fIndexIsUpdated.begin(), fIndexIsUpdated.end(), false);
  }
  fDatas.Set(static_cast<size_t>(Pos), static_cast<size_t>(Field), Val);
  fIndexIsUpdated[Field] = false;
}

std::string TMyDatabase::DBGetString(int32_t Fld, int32_t Idx) const {
  if (Idx >= 0 && Idx < DataCountWithDeleted() && static_cast<size_t>(Idx) < fDeletedFlag.size() &&
      fDeletedFlag[Idx]) {
    M.Error("TMyDatabase.DBGetString:Trying to Get deleted Data at pos " + std::to_string(Idx));
    return std::string();
  }
  if (fDatas.Fields() == 0) {
    M.Error("TMyDatabase.DBGetString: fDatas not assigned");
    return std::string();
  }
  if (Fld < 0 || Fld >= DataFieldCount() || static_cast<size_t>(Fld) >= fDatas.Fields()) {
    M.Error("TMyDatabase.DBGetString: champ hors limites", Fld);
    return std::string();
  }
  if (fDatas.Rows() == 0) {
    M.Error("TMyDatabase.DBGetString: fDatas[" + std::to_string(Fld) + "] not assigned");
    return std::string();
  }
  if (Idx < 0 || static_cast<size_t>(Idx) >= fDatas.Rows()) {
    M.Error("TMyDatabase.DBGetString: index hors limites ", Idx);
    return std::string();
  }
  return std::string(fDatas.Get(static_cast<size_t>(Idx), static_cast<size_t>(Fld)));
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
  if (fDatas.Fields() == 0) return 0;
  return static_cast<int32_t>(fDatas.Rows());
}

size_t TMyDatabase::HeldBytes() const {
  size_t held = fDatas.HeldBytes() + fDeletedFlag.capacity() / 8 + fIndexIsUpdated.capacity() / 8 +
                fIndexes.capacity() * sizeof(TIndex);
  for (const TIndex& index : fIndexes) held += index.Rest.capacity() * sizeof(int32_t);
  return held;
}

// ---- Indexes ----

TMyDatabase::TIndex TMyDatabase::SortedIndex(size_t Field) const {
  // The live rows ascending by the typed comparison of their values
  // (ComparePairsStringInt of their (value, row) pairs), in the order of a
  // stable merge sort: the typed comparison is no strict weak order across
  // kinds (2 < 10 < 1a < 2), and a merge sort never leaves the range
  // whatever it answers. Each value's kind is decided once (TTypedValue);
  // the order and any EConvertError are those of ComparePairsStringInt.
  TIndex index;
  const size_t rows = std::min(fDatas.Rows(), fDeletedFlag.size());
  if (fDatas.AllEmpty(Field)) {
    // Equal values all: a stable sort leaves them in row order.
    for (size_t r = 0; r < rows; ++r)
      if (!fDeletedFlag[r]) ++index.LeadingEmpties;
    return index;
  }
  std::vector<TTypedRow> keyed;
  keyed.reserve(std::min(rows, fDatas.Held(Field)));
  int32_t empties = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (fDeletedFlag[r]) continue;
    const std::string_view value = fDatas.Get(r, Field);
    if (value.empty())
      ++empties;
    else
      keyed.push_back({TTypedValue(value), static_cast<int32_t>(r)});
  }
  if (empties == 0 || SortsByOneKey(keyed)) {
    // The order is then total and puts the empty values first: they need
    // not be sorted.
    index.LeadingEmpties = empties;
    index.Rest = StableSortRows(keyed);
    return index;
  }
  // Values of several kinds: where a merge sort puts each one depends on
  // every value it meets on the way, the empty ones included, so all are
  // sorted as they lie.
  keyed.clear();
  for (size_t r = 0; r < rows; ++r)
    if (!fDeletedFlag[r]) keyed.push_back({TTypedValue(fDatas.Get(r, Field)), static_cast<int32_t>(r)});
  std::vector<int32_t> sorted = StableSortRows(keyed);
  // The empty values still come first, in row order (nothing sorts before
  // them); what is kept is only what the cells cannot give again.
  size_t lead = 0;
  while (lead < static_cast<size_t>(empties) && lead < sorted.size() &&
         fDatas.Get(static_cast<size_t>(sorted[lead]), Field).empty() &&
         (lead == 0 || sorted[lead] > sorted[lead - 1]))
    ++lead;
  if (lead == static_cast<size_t>(empties)) {
    sorted.erase(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(lead));
    index.LeadingEmpties = empties;
  }
  index.Rest = std::move(sorted);
  index.Rest.shrink_to_fit();
  return index;
}

void TMyDatabase::IndexesCreate() {
  M.Refresh();
  IndexEmptyAll();
  const size_t count = static_cast<size_t>(DataFieldCount());
  fIndexes.resize(count);
  fIndexIsUpdated.resize(count, false);
  // Each field's sort reads cells that nothing changes meanwhile and writes
  // only its own index, so a second thread sorts its share of the fields
  // (reporting nothing: a failed sort is an exception, kept for its field).
  // The indexes then go in field by field: the first field whose sort failed
  // throws, leaving the fields before it built and those after it not, as
  // building them in turn would.
  const size_t fields = std::min(count, fDatas.Fields());
  std::vector<TIndex> indexes(fields);
  std::vector<std::exception_ptr> errors(fields);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t f = next++; f < fields; f = next++) {
      try {
        indexes[f] = SortedIndex(f);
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
    SetIndex(f, std::move(indexes[f]));
  }
}

void TMyDatabase::IndexCreateField(int32_t TheField) {
  if (TheField < 0 || TheField >= DataFieldCount() || static_cast<size_t>(TheField) >= fDatas.Fields())
    return;
  // May throw: the field then keeps what it had.
  SetIndex(static_cast<size_t>(TheField), SortedIndex(static_cast<size_t>(TheField)));
}

void TMyDatabase::SetIndex(size_t Field, TIndex Index) {
  const size_t count = static_cast<size_t>(DataFieldCount());
  if (fIndexes.size() < count) fIndexes.resize(count);
  if (fIndexIsUpdated.size() < count) fIndexIsUpdated.resize(count, false);
  fIndexes[Field] = std::move(Index);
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
  if (Index >= 0 && static_cast<size_t>(Index) < fIndexes.size()) {
    // QueryInit made the index current: its leading empty values are those
    // of the cells as they are.
    const TIndex& index = fIndexes[Index];
    fCurrentQueryResult.reserve(static_cast<size_t>(index.LeadingEmpties) + index.Rest.size());
    if (index.LeadingEmpties > 0) {
      const size_t rows = std::min(fDatas.Rows(), fDeletedFlag.size());
      for (size_t r = 0; r < rows; ++r)
        if (!fDeletedFlag[r] && fDatas.Get(r, static_cast<size_t>(Index)).empty())
          fCurrentQueryResult.push_back(static_cast<int32_t>(r));
    }
    fCurrentQueryResult.insert(fCurrentQueryResult.end(), index.Rest.begin(), index.Rest.end());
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
  const int32_t count = QueryGetResultCount();
  if (ThePos < 0 || ThePos >= count) return;
  const auto row = [&](int32_t Pos, size_t& Row) {
    if (Pos >= count || fQueryResults[Pos] < 0 || static_cast<size_t>(fQueryResults[Pos]) >= fDatas.Rows())
      return false;
    Row = static_cast<size_t>(fQueryResults[Pos]);
    return true;
  };
  size_t r = 0;
  if (row(ThePos + 2, r)) fDatas.PrefetchRow(r);
  if (row(ThePos + 1, r)) fDatas.PrefetchCells(r);
  if (row(ThePos, r)) fDatas.PrefetchBytes(r);
}

bool TMyDatabase::QueryResultView(int32_t Field, int32_t ThePos, std::string_view& Out) const {
  if (fQueryResults.empty() || ThePos < 0 || ThePos >= QueryGetResultCount() || Field < 0 ||
      Field >= DataFieldCount() || static_cast<size_t>(Field) >= fDatas.Fields())
    return false;
  const int32_t row = fQueryResults[ThePos];
  if (row < 0 || static_cast<size_t>(row) >= fDatas.Rows()) return false;
  Out = fDatas.Get(static_cast<size_t>(row), static_cast<size_t>(Field));
  return true;
}

std::string TMyDatabase::QueryGetResultString(std::string_view TheField, int32_t ThePos) const {
  const int32_t field = FieldExist(TheField) ? GetFieldPos(TheField) : -1;
  if (!fQueryResults.empty() && ThePos >= 0 && ThePos < QueryGetResultCount() && !TheField.empty() &&
      field != -1 && static_cast<size_t>(field) < fDatas.Fields()) {
    const int32_t row = fQueryResults[ThePos];
    if (row >= 0 && static_cast<size_t>(row) < fDatas.Rows())
      return std::string(fDatas.Get(static_cast<size_t>(row), static_cast<size_t>(field)));
  }
  M.Warning("TMyDatabase.GetQueryResultString: impossible de trouver " + std::string(TheField) + " position ",
            ThePos);
  return std::string();
}

}  // namespace orvane
