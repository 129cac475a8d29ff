/*
 * Keeps one index per parent node in step with edits to the document. Lookups test a bit of fHave
 * before searching the map; edits refile or drop a child in its parent's index. Wear and crowding
 * noticed on the way are only queued, and Tidy works off both queues later, when no walk holds an
 * index.
 */
#include "core/orvanekeyed_unit.h"

#include <algorithm>

namespace orvane {

namespace {

void AddOnce(std::vector<const pugi::xml_node_struct*>& Nodes, const pugi::xml_node_struct* Node) {
  if (std::find(Nodes.begin(), Nodes.end(), Node) == Nodes.end()) Nodes.push_back(Node);
}

}  // namespace

TChildIndex* TKeyedIndexes::Search(const pugi::xml_node_struct* Node) const {
  const auto it = fIndexes.find(Node);
  return it == fIndexes.end() ? nullptr : it->second.get();
}

void TKeyedIndexes::NoteCrowded(const pugi::xml_node_struct* Node) { AddOnce(fCrowded, Node); }

void TKeyedIndexes::ScannedMany(pugi::xml_node Parent) {
  // The map owns each index through a pointer, so a rehash on this insert moves none of them.
  std::unique_ptr<TChildIndex>& slot = fIndexes[Parent.internal_object()];
  if (!slot) slot = std::make_unique<TChildIndex>(Parent);
  fHave |= HaveBit(Parent.internal_object());
}

void TKeyedIndexes::NoteWear(const pugi::xml_node_struct* Node, const TChildIndex& Index) {
  if (Index.Worn()) AddOnce(fWorn, Node);
}

void TKeyedIndexes::Appended(pugi::xml_node Parent, pugi::xml_node Child) {
  if (fIndexes.empty()) return;
  if (TChildIndex* index = Find(Parent.internal_object())) index->Append(Child);
  // A new child can change Parent's own value, under which Parent's own parent may have filed it.
  ValueChanged(Parent);
}

void TKeyedIndexes::Removing(pugi::xml_node Parent, pugi::xml_node Child) {
  if (TChildIndex* index = Find(Parent.internal_object())) {
    index->Remove(Child);
    NoteWear(Parent.internal_object(), *index);
  }
}

void TKeyedIndexes::ValueChanged(pugi::xml_node Node) {
  if (fIndexes.empty()) return;
  const pugi::xml_node parent = Node.parent();
  if (TChildIndex* index = parent ? Find(parent.internal_object()) : nullptr) {
    index->Refile(Node);
    NoteWear(parent.internal_object(), *index);
  }
}

size_t TKeyedIndexes::AttributeLookupCount() const {
  size_t total = 0;
  for (const auto& [node, index] : fIndexes) total += index->AttributeLookups();
  return total;
}

void TKeyedIndexes::Tidy() {
  if (!fWorn.empty()) {
    for (const pugi::xml_node_struct* node : fWorn) fIndexes.erase(node);
    fWorn.clear();
    // Several nodes can share a bit, so bits are reset only once no index is left.
    if (fIndexes.empty()) fHave = 0;
  }
  // A node whose index was just dropped as worn is not found here and is skipped.
  for (const pugi::xml_node_struct* node : fCrowded)
    if (TChildIndex* index = Find(node)) index->DropAttributeLookups();
  fCrowded.clear();
}

}  // namespace orvane
