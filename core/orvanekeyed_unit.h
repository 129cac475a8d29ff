// Keyed lookups among the children of one node: by name, by name and the
// value of one attribute, by name and value (the node value of an element's
// only child). They give exactly the children that a scan in document order
// would select, in that order, and where each one stands among all the
// children, so a walk can count and stop as the scan does.
//
// The containers behind them, each a unit of its own: TChildIndex (one
// parent's children, core/orvanechildindex_unit.h), TKeyLists (keys to their
// lists of slots), TSlots (one list), TNodeNumberMap (node to number).
//
// Invariants:
// - The indexes mirror the document as long as every change to a parent's
//   children, to the first attribute of a given name of a child, or to a
//   child's value goes through TKeyedIndexes (Appended, Removing/Removed,
//   ValueChanged). Only the store changes the document that way; a change
//   made behind its back must be followed by Clear().
// - Lists and indexes never move while a walk may hold them: they are only
//   dropped by Tidy() and Clear(), called between operations, and by the
//   removal of the parent itself (the walks on a removed node stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "core/orvanechildindex_unit.h"

namespace orvane {

// A parent gets an index once a scan of its children reaches this many of
// them; smaller nodes are scanned, which costs less than any lookup. (Nodes
// are not counted beforehand: that would read every child of every small
// node a request passes through.)
inline constexpr uint32_t CONST_KEYED_MIN_CHILDREN = 32;

class TKeyedIndexes {
 public:
  // The index of Parent, or null: walks over its children scan them.
  TChildIndex* ForWalk(pugi::xml_node Parent) {
    TChildIndex* index = Find(Parent.internal_object());
    // Lookups by ever new attribute names (which a client chooses) would
    // otherwise grow the index for good.
    if (index && index->Crowded()) NoteCrowded(Parent.internal_object());
    return index;
  }
  // The same for reading ahead, which must not note anything.
  const TChildIndex* ForAhead(pugi::xml_node Parent) const { return Find(Parent.internal_object()); }
  // A scan over Parent's children has reached CONST_KEYED_MIN_CHILDREN of
  // them: Parent gets an index now, if it has none. Indexes already built do
  // not move.
  void ScannedMany(pugi::xml_node Parent);

  // Child, complete with its attributes and content, was appended to Parent.
  void Appended(pugi::xml_node Parent, pugi::xml_node Child);
  // Child of Parent is about to be removed; its subtree's own indexes are
  // dropped one by one with Forget as the nodes go.
  void Removing(pugi::xml_node Parent, pugi::xml_node Child);
  // A child of Parent was removed.
  void Removed(pugi::xml_node Parent) { ValueChanged(Parent); }
  // Drops the index of Node, a node being removed.
  void Forget(const pugi::xml_node_struct* Node) {
    if (fIndexes.empty()) return;
    fIndexes.erase(Node);
    if (fIndexes.empty()) fHave = 0;
  }
  // Node's value (its only child's node value, or its child count) changed.
  void ValueChanged(pugi::xml_node Node);

  // Drops the worn indexes, and the attribute lookups of crowded ones. Only
  // between operations.
  void Tidy();
  // Drops every index.
  void Clear() {
    fIndexes.clear();
    fHave = 0;
    fWorn.clear();
    fCrowded.clear();
  }
  bool Empty() const { return fIndexes.empty(); }
  // Test hook: the number of nodes that have an index.
  size_t IndexCount() const { return fIndexes.size(); }
  // Test hook: the attribute names that the indexes keep lookups by, all
  // together.
  size_t AttributeLookupCount() const;

 private:
  // One of 64 bits, chosen by Node's address.
  static uint64_t HaveBit(const pugi::xml_node_struct* Node) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(Node) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  // Most nodes a walk passes through have no index: their bit, clear in
  // fHave, tells so without searching the map.
  TChildIndex* Find(const pugi::xml_node_struct* Node) const {
    return (fHave & HaveBit(Node)) ? Search(Node) : nullptr;
  }
  TChildIndex* Search(const pugi::xml_node_struct* Node) const;
  void NoteCrowded(const pugi::xml_node_struct* Node);
  void NoteWear(const pugi::xml_node_struct* Node, const TChildIndex& Index);

  std::unordered_map<const pugi::xml_node_struct*, std::unique_ptr<TChildIndex>> fIndexes;
  // The bits (HaveBit) of every node in fIndexes, and maybe of nodes whose
  // index was dropped: a clear bit means no index, a set one means search.
  uint64_t fHave = 0;
  std::vector<const pugi::xml_node_struct*> fWorn;
  std::vector<const pugi::xml_node_struct*> fCrowded;
};

}  // namespace orvane
