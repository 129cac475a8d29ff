// The flat-table database: a whole ";"-separated text file held in memory as
// a table of strings, with one sorted index per field and one query cursor.
//
// File format. The file is cut into lines at CR LF, LF or a lone CR; a last
// line without terminator counts, a terminator at the very end adds no line.
// Bytes are kept as they are (8-bit text, no decoding, no trimming). Line 1
// names the fields (number of ";" plus one; an empty line names none); every
// further line is one row, its k-th piece the value of field k - 1, missing
// pieces empty and extra pieces dropped. In values, never in names, the two
// characters backslash and n become CR LF. A final byte 0x1A (the DOS
// end-of-file mark) ends the file and is not read.
//
// Invariants once loaded: fDatas and fDeletedFlag have one row per data line;
// fIndexes and fIndexIsUpdated have one entry per field; an index holds one
// (value, row) entry per live row, ascending by the typed comparison of the
// values. A table holds what its file holds: a row keeps its cells up to its
// last value that is not empty, every later field reads as the empty text,
// and an index keeps only its rows, not their values, leaving out its
// leading run of rows whose value is empty (see TIndex). A table then takes
// memory in proportion to the bytes of its file and its row count, whatever
// its header names: a short file of empty lines under a wide header would
// otherwise take a cell and an index entry for every field of every row.
// Field and row numbers count from 0; -1 is no field. Every operation tests
// its numbers: a bad one is reported through M and gives a fallback (empty
// text, false, -1), never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ltypes_unit.h"

namespace orvane {

// Raised when a table file that exists cannot be opened or read. Not caught
// here: the table being built is released and the caller gets the error.
class EDatabaseFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Order of two index entries: SM.CompareStringsWithTypeDetection of their
// Val1 texts (negative when Item1 sorts first); row numbers play no part.
// May throw EConvertError (two date texts, one naming a day that its month
// does not have).
int32_t ComparePairsStringInt(const TPairOfStringInt& Item1, const TPairOfStringInt& Item2);

// From this many cells (fields times rows) on, the indexes are sorted by two
// threads, each taking the next field not yet sorted: a table is loaded at
// start-up and by each import while the operator waits, and its fields sort
// independently. Below it, starting the thread costs more than it saves.
inline constexpr size_t CONST_PARALLEL_INDEX_MIN_CELLS = 20000;

// The most fields a table may have. A header with more is refused: the
// report (its origin, "TMyDatabase.LoadFromFile" or
// "TMyDatabase.LoadFromStringList", then CONST_TOO_MANY_FIELDS_ERROR, the
// field count and the file name) goes through M.Error and the table is left
// with no fields and no rows. Each field's index is built over every row, so
// the work of a load grows with fields times rows even where the cells are
// missing.
inline constexpr int32_t CONST_MAX_TABLE_FIELDS = 1024;
inline constexpr const char* CONST_TOO_MANY_FIELDS_ERROR =
    ": table refus\xE9"
    "e, plus de 1024 champs dans l'en-t\xEAte :";

class TMyDatabase {
 public:
  // An empty table: no fields, no rows, no report.
  TMyDatabase();

  // Creates a table and loads AFileName when that file exists; otherwise
  // reports "LDatabase_Unit:TMyDatabase.Create : bad filename" with the name
  // and leaves the table empty. A file that exists but cannot be read, or a
  // column whose index cannot be sorted (EConvertError), throws: nothing of
  // the table is left.
  explicit TMyDatabase(const std::string& AFileName);

  // The same as the constructor, for callers that hold tables by pointer.
  static std::unique_ptr<TMyDatabase> Create(const std::string& AFileName);

  // Destroy: releases the cells, the names, the flags and every index.
  virtual ~TMyDatabase();

  TMyDatabase(const TMyDatabase&) = delete;
  TMyDatabase& operator=(const TMyDatabase&) = delete;

  // Reads AFileName into lines and loads them; a file that does not exist
  // (or is a directory) does nothing and reports nothing. Throws
  // EDatabaseFileError when the file cannot be read, EConvertError when an
  // index cannot be sorted.
  void LoadFromFile(const std::string& AFileName);

  // Replaces the whole table by the header line TheStringList[0] and the data
  // lines after it, then builds every index. No line at all gives an empty
  // table. Throws EConvertError when an index cannot be sorted.
  void LoadFromStringList(const std::vector<std::string>& TheStringList);

  // Sets the field names to the ";"-separated pieces of TheNamesChain,
  // verbatim (no line-break conversion).
  void FillFieldsNames(std::string_view TheNamesChain);

  // Stores Val as field Field of row Pos, clears the row's deleted flag and
  // marks the field's index out of date. Out of range: reports
  // "TMyDatabase.SetData: Bad Field / pos : " with Field and Pos, stores nothing.
  void SetData(int32_t Field, int32_t Pos, const std::string& Val);

  // The value of field Fld in row Idx; the empty text after a report when the
  // row is deleted or either number is out of range.
  std::string DBGetString(int32_t Fld, int32_t Idx) const;

  // The deleted flag of row Idx; false after a report when the table has no
  // row or Idx is out of range.
  bool IsDeleted(int32_t Idx) const;

  // The number of the first field named TheField (exact, case-sensitive), or
  // -1 after the report "TMyDatabase.GetFieldPos:impossible de trouver le champ ".
  int32_t GetFieldPos(std::string_view TheField) const;

  // Whether a field named TheField exists; never reports.
  bool FieldExist(std::string_view TheField) const;

  // The number of fields.
  int32_t DataFieldCount() const;

  // The number of rows, deleted ones included (0 without field or row).
  int32_t DataCountWithDeleted() const;

  // Rebuilds the index of every field; afterwards every index is current.
  // Throws EConvertError when a field's values cannot be sorted: that field
  // and the later ones are then left without an index.
  void IndexesCreate();

  // Builds the index of field TheField from its live rows and marks it
  // current. When the sort throws, the field keeps its previous index, stays
  // out of date, and the exception goes to the caller. A number that is not
  // a field of the table does nothing.
  void IndexCreateField(int32_t TheField);

  // Releases every index; the fields are then out of date.
  void IndexEmptyAll();

  // Rebuilds the indexes that are out of date and empties both results.
  void QueryInit();

  // Queries every live row: in storage order for -1, else in ascending order
  // of field Index. A table without field or row gives an empty result after
  // the trace line "TMyDatabase.QueryAll: Requete sur base vide". A number
  // that is neither -1 nor a field is taken as -1.
  void QueryAll(int32_t Index);

  // QueryAll(GetFieldPos(Field)): an unknown name is reported and queries in
  // storage order.
  void QueryAll(std::string_view Field);

  // The number of rows in the last result.
  int32_t QueryGetResultCount() const;

  // The value of field TheField in the result row at position ThePos (from
  // 0), straight from the cells. An empty result, a position out of range,
  // an empty or unknown name: the warning "TMyDatabase.GetQueryResultString:
  // impossible de trouver " + TheField + " position ", ThePos, and the empty text.
  std::string QueryGetResultString(std::string_view TheField, int32_t ThePos) const;

  // The value of field Field (a field number) in the result row at position
  // ThePos, as a view of the cell (valid until the table changes): what
  // QueryGetResultString gives for that field's name, without looking the
  // name up. False, and no warning, where QueryGetResultString would warn.
  bool QueryResultView(int32_t Field, int32_t ThePos, std::string_view& Out) const;

  // Brings the values of the result row at position ThePos into the
  // processor's cache ahead of their reading, the cells of the row after it
  // and the place of the row after that; changes nothing else, and a
  // position out of range is ignored. A result in the order of some field
  // reads the rows out of storage order, so each one would miss the cache,
  // and a row's place must be read before its cells, a cell before its bytes.
  void QueryPrefetchResult(int32_t ThePos) const;

  // The path of the file the table was loaded from (empty when none).
  const std::string& FileName() const { return fFileName; }

  // Test hook: declared for its test, which bounds it by the size of the
  // file. The bytes that the table holds for its cells, rows and indexes
  // (what their containers have reserved), its names and results left out.
  size_t HeldBytes() const;

 private:
  // One field's index: the live rows in ascending order of their values in
  // that field, as (value, row) entries ordered by ComparePairsStringInt.
  // The value of an entry is the cell itself, so only rows are kept; and
  // when the index begins with every live row whose value is empty, in row
  // order (the empty text sorts before every other value), those rows are
  // left out and counted instead: the index is LeadingEmpties such rows,
  // found again from the cells, then Rest. It is read only while current,
  // that is while the cells and flags are those it was built from.
  struct TIndex {
    int32_t LeadingEmpties = 0;
    std::vector<int32_t> Rest;
  };

  // The cells of the table, row by row. A row holds its values up to its
  // last one that is not empty; every later field of the row reads as the
  // empty text. A held cell is 8 bytes: where its value lies among the
  // bytes of its field's values, which lie back to back. A value that
  // SetData stores past a row's held cells is kept on the side, one entry
  // for each. A value replaced by SetData leaves its old bytes behind until
  // its field's bytes are compacted.
  class TCells {
   public:
    size_t Fields() const { return fFields.size(); }
    size_t Rows() const { return fRowStart.size() - 1; }
    // The value of field Field in row Row (both in range): a view of the
    // bytes, valid until the table changes.
    std::string_view Get(size_t Row, size_t Field) const {
      const size_t at = fRowStart[Row] + Field;
      if (at < fRowStart[Row + 1]) {
        const TCell& cell = fCells[at];
        return std::string_view(fFields[Field].Bytes.data() + cell.Offset, cell.Length);
      }
      return fSetCells.empty() ? std::string_view("") : GetSet(Row, Field);
    }
    // At least as many rows as hold a value for field Field.
    size_t Held(size_t Field) const {
      return (Field < fHeld.size() ? static_cast<size_t>(fHeld[Field]) : 0) + fSetCells.size();
    }
    // Whether field Field of every row reads as the empty text.
    bool AllEmpty(size_t Field) const { return Field >= fHeld.size() && fSetCells.empty(); }
    // Empties the cells and gives them Fields fields and no row.
    void Reset(size_t Fields);
    // Replaces the rows by one row per line of Lines, whose k-th ";"-piece is
    // the value of field k, with every backslash-n made CR LF.
    void FillFromFile(std::span<const std::string_view> Lines);
    // Sets the value of field Field in row Row (both in range); throws
    // EDatabaseFileError past 4 GiB of bytes in one field.
    void Set(size_t Row, size_t Field, std::string_view Value);
    // Brings the place of Row's cells into the cache.
    void PrefetchRow(size_t Row) const { Prefetch(&fRowStart[Row]); }
    // Brings Row's cells into the cache (its place must be there).
    void PrefetchCells(size_t Row) const {
      if (fRowStart[Row] == fRowStart[Row + 1]) return;
      // Every cache line from its first cell to its last.
      const char* last = reinterpret_cast<const char*>(fCells.data() + fRowStart[Row + 1] - 1);
      for (const char* p = reinterpret_cast<const char*>(fCells.data() + fRowStart[Row]); p < last; p += 64)
        Prefetch(p);
      Prefetch(last);
    }
    // Brings the bytes of Row's values into the cache (its cells must be there).
    void PrefetchBytes(size_t Row) const {
      for (size_t at = fRowStart[Row], J = 0; at < fRowStart[Row + 1]; ++at, ++J) {
        const TCell& cell = fCells[at];
        const char* bytes = fFields[J].Bytes.data() + cell.Offset;
        Prefetch(bytes);
        if (cell.Length > 64) Prefetch(bytes + 64);
      }
    }
    // The bytes reserved by the cells.
    size_t HeldBytes() const;

   private:
    // A prefetch that the compiler keeps: one whose address is found in a
    // loop or under a condition changes nothing that it can see, and is
    // dropped with the loads that lead to it unless an instruction it must
    // keep follows.
    static void Prefetch(const void* P) {
      __builtin_prefetch(P);
      asm volatile("");
    }
    struct TCell {
      uint32_t Offset = 0;
      uint32_t Length = 0;
    };
    // The values of one field, back to back, and how many of those bytes
    // are still some cell's.
    struct TField {
      std::string Bytes;
      size_t LiveBytes = 0;
    };
    std::string_view GetSet(size_t Row, size_t Field) const;
    // The cell of field Field in Row, held or kept on the side; null when
    // the row holds no cell there and none was set.
    TCell* Find(size_t Row, size_t Field);
    // Makes room for More bytes in Field's values.
    void Reserve(size_t Field, size_t More);
    void Compact(size_t Field);
    uint64_t SetKey(size_t Row, size_t Field) const { return uint64_t{Row} * fFields.size() + Field; }

    std::vector<TField> fFields;
    // Row r's cells are fCells[fRowStart[r]] up to fCells[fRowStart[r + 1]],
    // one per field from field 0.
    std::vector<size_t> fRowStart = {0};
    std::vector<TCell> fCells;
    // fHeld[f]: how many rows hold a cell for field f (none past the last).
    std::vector<int32_t> fHeld;
    // Values set past a row's held cells, by SetKey.
    std::unordered_map<uint64_t, TCell> fSetCells;
  };

  // Field's index is now Index, and the field up to date.
  void SetIndex(size_t Field, TIndex Index);
  // The index of field Field (a field of the table) over the live rows.
  TIndex SortedIndex(size_t Field) const;
  // Empties the cells, names, flags, indexes and results.
  void Clear();
  // LoadFromStringList without the indexes, over lines that the caller keeps
  // alive while it runs. False when there was no line (an empty table).
  bool FillFromLines(const std::vector<std::string_view>& TheStringList);

  TCells fDatas;  // the value of field f in row r: fDatas.Get(r, f)
  std::vector<std::string> fFieldNames;
  std::vector<bool> fDeletedFlag;
  std::vector<TIndex> fIndexes;
  int32_t fNbDeletedDatas = 0;
  std::string fFileName;
  std::vector<int32_t> fQueryResults;
  std::vector<int32_t> fCurrentQueryResult;
  std::vector<bool> fIndexIsUpdated;
};

}  // namespace orvane
