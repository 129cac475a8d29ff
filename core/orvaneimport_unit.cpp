#include "core/orvaneimport_unit.h"

#include <fstream>
#include <vector>

#include "common/ltrace_unit.h"

namespace orvane {

namespace {

// The row key of both imports.
constexpr std::string_view kCodeField = "Code";
// The most bytes of a header's first field that a report shows.
constexpr size_t kReportedFieldBytes = 256;

// The first field of the header line of FileName as the file holds it (up to
// the first ";" or line end, at most kReportedFieldBytes bytes), quoted.
std::string QuotedFirstField(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  std::string field;
  char c;
  while (field.size() < kReportedFieldBytes && in.get(c) && c != ';' && c != '\r' && c != '\n') field += c;
  return '"' + field + '"';
}

}  // namespace

void ImportTable(TOrvaneStore& Store, TMyDatabase& Table, const TImportPlan& Plan,
                 const TImportProgress& Progress, const std::string& DocFileName,
                 const TOrvaneStore::TSaveOptions& Save) {
  if (Table.DataFieldCount() > 0 && !Table.FieldExist(kCodeField)) {
    M.Error(std::string(CONST_IMPORT_NO_CODE_FIELD_ERROR), Table.FileName(),
            QuotedFirstField(Table.FileName()));
    return;
  }
  Table.QueryAll(Plan.OrderField);
  const int32_t n = Table.QueryGetResultCount();
  // Each column's field number, found once (-1: the table has no such field;
  // its value is then asked by name for every row, with the warning that gives).
  const auto fieldOf = [&](std::string_view Column) {
    return !Column.empty() && Table.FieldExist(Column) ? Table.GetFieldPos(Column) : -1;
  };
  const int32_t codeField = fieldOf(kCodeField);
  std::vector<int32_t> fields;
  fields.reserve(Plan.Paths.size());
  for (const TImportPath& p : Plan.Paths) fields.push_back(fieldOf(p.Column));
  // A value as a view of its cell; a column the table lacks gives its text
  // (and its warning) through QueryGetResultString, kept here for the row.
  std::vector<std::string> asked(Plan.Paths.size());
  const auto valueOf = [&](std::string_view Column, int32_t Field, int32_t Row, std::string& Kept) {
    std::string_view value;
    if (Table.QueryResultView(Field, Row, value)) return value;
    Kept = Table.QueryGetResultString(Column, Row);
    return std::string_view(Kept);
  };

  std::string prefix, code;
  std::vector<TOrvaneStore::TRowPath> paths(Plan.Paths.size());
  for (int32_t i = 0; i < n; ++i) {
    if (Progress) Progress(i + 1, n);
    Table.QueryPrefetchResult(i + 1);  // rows come in the order of a field, not of storage
    prefix.assign(Plan.RowPrefix);
    AppendEscapedRequestChars(prefix, valueOf(kCodeField, codeField, i, code));
    // Escaping adds nothing after a value's last byte: the row's Code ends
    // with a backslash exactly when its escaped form does.
    if (prefix.size() > Plan.RowPrefix.size() && prefix.back() == '\\') {
      M.Error(std::string(CONST_IMPORT_BACKSLASH_CODE_ERROR), Table.QueryGetResultString("Code", i), i + 1);
      continue;
    }
    for (size_t k = 0; k < Plan.Paths.size(); ++k) {
      const TImportPath& p = Plan.Paths[k];
      paths[k] = {p.Segment, valueOf(p.Column, fields[k], i, asked[k])};
    }
    Store.PutRow(Store.StartNode(), prefix, paths);
  }
  Store.SaveToFile(DocFileName, Save);
}

}  // namespace orvane
