#include "core/orvaneimport_unit.h"

namespace orvane {

void ImportTable(TOrvaneStore& Store, TMyDatabase& Table, const TImportPlan& Plan,
                 const TImportProgress& Progress, const std::string& DocFileName) {
  Table.QueryAll(Plan.OrderField);
  const int32_t n = Table.QueryGetResultCount();
  std::string path;
  for (int32_t i = 0; i < n; ++i) {
    if (Progress) Progress(i + 1, n);
    Table.QueryPrefetchResult(i + 1);  // rows come in the order of a field, not of storage
    std::string prefix(Plan.RowPrefix);
    prefix += TOrvaneStore::EscapeRequestChars(Table.QueryGetResultString("Code", i));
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
