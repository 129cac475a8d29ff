// Stand-ins for the document store's path operations, compiled only while
// core/ does not define them yet (app/CMakeLists.txt checks), so that the
// window, the endpoint and their tests build on their own. Each one changes
// nothing and returns the empty result. Remove this file once the store's
// operations are in core/.
#include "core/orvanestore_unit.h"

namespace orvane {

#ifdef ORVANE_STANDIN_GET
std::string TOrvaneStore::Get(pugi::xml_node, std::string_view) { return {}; }
#endif
#ifdef ORVANE_STANDIN_PUT
std::string TOrvaneStore::Put(pugi::xml_node, std::string_view) { return {}; }
#endif
#ifdef ORVANE_STANDIN_DELETE
std::string TOrvaneStore::Delete(pugi::xml_node, std::string_view) { return {}; }
#endif
#ifdef ORVANE_STANDIN_GETMAXCHILDS
int32_t TOrvaneStore::GetMaxChilds(pugi::xml_node) const { return 0; }
#endif

}  // namespace orvane
