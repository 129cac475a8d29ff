#include "core/orvaneimport_unit.h"

#include "common/ltrace_unit.h"

namespace orvane {

void ImportTable(TOrvaneStore& Store, TMyDatabase& Table, const TImportPlan& Plan,
                 const TImportProgress& Progress, const std::string& DocFileName) {
  Table.QueryAll(Plan.OrderField);
  const int32_t n = Table.QueryGetResultCount();
  std::string path;
  for (int32_t i = 0; i < n; ++i) {
    if (Progress) Progress(i + 1, n);
    Table.QueryPrefetchResult(i + 1);  // rows come in the order of a field, not of storage
    const std::string code = Table.QueryGetResultString("Code", i);
    if (code.ends_with('\\')) {
      M.Error(std::string(CONST_IMPORT_BACKSLASH_CODE_ERROR), code, i + 1);
      continue;
    }
    std::string prefix(Plan.RowPrefix);
    prefix += TOrvaneStore::EscapeRequestChars(code);
    for (const TImportPath& p : Plan.Paths) {
      path = prefix;
      path += p.Segment;
      path += TOrvaneStore::EscapeRequestChars(Table.QueryGetResultString(p.Column, i));
      Store.Put(Store.StartNode(), path);
    }
  }
  Store.SaveToFile(DocFileName);
}

}  // namespace orvane
