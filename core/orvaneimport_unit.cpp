#include "core/orvaneimport_unit.h"

#include <vector>

#include "common/ltrace_unit.h"

namespace orvane {

namespace {

// Appends Value to Out as TOrvaneStore::EscapeRequestChars gives it.
void AppendEscaped(std::string& Out, std::string_view Value) {
  size_t from = 0;  // the bytes from here on are still to be appended
  for (size_t i = 0; i < Value.size(); ++i) {
    const char c = Value[i];
    if (c != '.' && c != '-' && c != '=') continue;
    Out.append(Value.data() + from, i - from);
    Out += '\\';
    from = i;
  }
  Out.append(Value.data() + from, Value.size() - from);
}

}  // namespace

void ImportTable(TOrvaneStore& Store, TMyDatabase& Table, const TImportPlan& Plan,
                 const TImportProgress& Progress, const std::string& DocFileName) {
  Table.QueryAll(Plan.OrderField);
  const int32_t n = Table.QueryGetResultCount();
  // Each column's field number, found once (-1: the table has no such field;
  // its value is then asked by name for every row, with the warning that gives).
  const auto fieldOf = [&](std::string_view Column) {
    return !Column.empty() && Table.FieldExist(Column) ? Table.GetFieldPos(Column) : -1;
  };
  const int32_t codeField = fieldOf("Code");
  std::vector<int32_t> fields;
  fields.reserve(Plan.Paths.size());
  for (const TImportPath& p : Plan.Paths) fields.push_back(fieldOf(p.Column));
  const auto appendValue = [&](std::string& Out, std::string_view Column, int32_t Field, int32_t Row) {
    std::string_view value;
    if (Table.QueryResultView(Field, Row, value))
      AppendEscaped(Out, value);
    else
      AppendEscaped(Out, Table.QueryGetResultString(Column, Row));
  };

  std::string prefix;
  std::vector<std::string> rests(Plan.Paths.size());
  for (int32_t i = 0; i < n; ++i) {
    if (Progress) Progress(i + 1, n);
    Table.QueryPrefetchResult(i + 1);  // rows come in the order of a field, not of storage
    prefix.assign(Plan.RowPrefix);
    appendValue(prefix, "Code", codeField, i);
    // Escaping adds nothing after a value's last byte: the row's Code ends
    // with a backslash exactly when its escaped form does.
    if (prefix.size() > Plan.RowPrefix.size() && prefix.back() == '\\') {
      M.Error(std::string(CONST_IMPORT_BACKSLASH_CODE_ERROR), Table.QueryGetResultString("Code", i),
              i + 1);
      continue;
    }
    for (size_t k = 0; k < Plan.Paths.size(); ++k) {
      const TImportPath& p = Plan.Paths[k];
      rests[k].assign(p.Segment);
      appendValue(rests[k], p.Column, fields[k], i);
    }
    Store.PutRow(Store.StartNode(), prefix, rests);
  }
  Store.SaveToFile(DocFileName);
}

}  // namespace orvane
