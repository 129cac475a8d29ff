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
// Invariants once loaded: every column of fDatas and fDeletedFlag has one
// entry per data line; fIndexes and fIndexIsUpdated have one entry per field;
// an index holds one (value, row) entry per live row, ascending by the typed
// comparison of the values (only its row is stored: the value is the cell).
// Field and row numbers count from 0; -1 is no field. Every operation tests
// its numbers: a bad one is reported through M and gives a fallback (empty
// text, false, -1), never a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
// with no fields and no rows.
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

  // Brings the cells of the result row at position ThePos into the
  // processor's cache ahead of their reading, and the places of those of the
  // row after it; changes nothing else, and a position out of range is
  // ignored. A result in the order of some field reads the cells out of
  // storage order, so each one would miss the cache, and a cell's place
  // must be read before its bytes can be fetched.
  void QueryPrefetchResult(int32_t ThePos) const;

  // The path of the file the table was loaded from (empty when none).
  const std::string& FileName() const { return fFileName; }

 private:
  // Field's index is now List, and the field up to date.
  void SetIndex(size_t Field, std::vector<int32_t> List);
  // Empties the cells, names, flags, indexes and results.
  void Clear();
  // LoadFromStringList without the indexes, over lines that the caller keeps
  // alive while it runs. False when there was no line (an empty table).
  bool FillFromLines(const std::vector<std::string_view>& TheStringList);

  // The values of one field: their bytes back to back, and where each row's
  // value lies (8 bytes a cell instead of a string object each). A value
  // replaced by SetData leaves its old bytes behind until Compact.
  class TColumn {
   public:
    size_t size() const { return fCells.size(); }
    bool empty() const { return fCells.empty(); }
    std::string_view operator[](size_t Row) const {
      return std::string_view(fBytes.data() + fCells[Row].Offset, fCells[Row].Length);
    }
    void PrefetchPlace(size_t Row) const { __builtin_prefetch(&fCells[Row]); }
    void Prefetch(size_t Row) const {
      const TCell& cell = fCells[Row];
      __builtin_prefetch(fBytes.data() + cell.Offset);
      if (cell.Length > 64) __builtin_prefetch(fBytes.data() + cell.Offset + 64);
    }
    // Empties the column and gives it Rows empty values.
    void Reset(size_t Rows);
    // Sets the value of Row; throws EDatabaseFileError past 4 GiB of bytes.
    void Set(size_t Row, std::string_view Value);
    // Sets the value of Row to Value with every backslash-n made CR LF.
    void SetFromFile(size_t Row, std::string_view Value);
    // Makes room for Bytes bytes of values before the column is filled.
    void ReserveBytes(size_t Bytes) { fBytes.reserve(Bytes); }
    // Gives back unused capacity once the column is filled.
    void ShrinkToFit() { fBytes.shrink_to_fit(); }

   private:
    struct TCell {
      uint32_t Offset = 0;
      uint32_t Length = 0;
    };
    void Reserve(size_t More);
    void Compact();
    // Row's value is now the bytes from At to the end.
    void Claim(size_t Row, size_t At);
    std::string fBytes;
    std::vector<TCell> fCells;
    size_t fLiveBytes = 0;
  };
  std::vector<TColumn> fDatas;  // fDatas[field][row]
  std::vector<std::string> fFieldNames;
  std::vector<bool> fDeletedFlag;
  // fIndexes[field]: the live rows in ascending order of their values in that
  // field. An index entry is the pair (value, row) ordered by
  // ComparePairsStringInt; the value is the cell itself, so only the row is kept.
  std::vector<std::vector<int32_t>> fIndexes;
  int32_t fNbDeletedDatas = 0;
  std::string fFileName;
  std::vector<int32_t> fQueryResults;
  std::vector<int32_t> fCurrentQueryResult;
  std::vector<bool> fIndexIsUpdated;
};

}  // namespace orvane
