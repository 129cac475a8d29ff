// The index of one parent's children: which of them bear a name, a name and
// the value of one attribute, or a name and a value (the node value of an
// element's only child), and where each one stands among all the children.
//
// Invariants:
// - An index mirrors its parent's children as long as every change to them,
//   to the first attribute of a given name of a child, or to a child's value
//   is told to it (Append, Remove, Refile) as TKeyedIndexes does.
// - Children are numbered by slots in document order; a slot is never reused.
//   A removed child leaves a dead slot, so positions come from a Fenwick tree
//   once a slot has died (slot = position before that).
// - The lists of slots are ascending and may hold stale entries (a removed
//   child, a child whose value moved to another key); readers skip them. An
//   index whose stale entries outnumber its live children is Worn: its
//   owner drops it and builds it again when next needed.
// - Each kind of lookup is built on its first use, and from then on kept up
//   by Append, Remove and Refile; a list, once made, never moves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "core/orvanekeylists_unit.h"
#include "core/orvanenodenumbermap_unit.h"
#include "core/orvaneslots_unit.h"

namespace orvane {

// An index keeps the lookups by at most this many attribute names (each one
// asked for, whether children bear it or not); past it, they are dropped
// between operations and built again when next needed.
inline constexpr size_t CONST_KEYED_MAX_ATTRIBUTE_NAMES = 16;

// What a list was found by: NextAt needs it to tell which entries of a
// list by value are stale.
enum class TKeyKind { Name, Attribute, Value };

class TChildIndex {
 public:
  explicit TChildIndex(pugi::xml_node Parent);
  TChildIndex(const TChildIndex&) = delete;
  TChildIndex& operator=(const TChildIndex&) = delete;

  // The number of children now.
  uint32_t Count() const { return fLive; }

  // The candidates of a key: the children whose DOM node name is Name and,
  // for ByAttribute, that are elements whose first attribute named Attribute
  // has the value Value; for ByValue, that have exactly one child whose node
  // value is Value (never empty). Null when no child ever had the key. A text
  // holding NUL is never a name, attribute name or value: null.
  TSlotList* ByName(std::string_view Name);
  TSlotList* ByAttribute(std::string_view Name, std::string_view Attribute, std::string_view Value);
  TSlotList* ByValue(std::string_view Name, std::string_view Value);

  // The first child now at position Pos or later (0-based among all current
  // children) that List holds, with its position. False when there is none.
  bool NextAt(TSlotList* List, TKeyKind Kind, uint32_t Pos, pugi::xml_node& Child, uint32_t& ChildPos);

  // The attributes that the children at positions From to To (excluded)
  // have, all together. Counted for each child on the first call, then kept
  // up by Append and Remove (a child's attributes do not change while it is
  // indexed: it is appended complete).
  uint64_t AttributesBetween(uint32_t From, uint32_t To) {
    // While no child was removed, positions are slots: two reads.
    if (fDead == 0 && !fAttributesBefore.empty() && From < To)
      return fAttributesBefore[std::min(To, fLive)] - fAttributesBefore[std::min(From, fLive)];
    return AttributesBetweenSlots(From, To);
  }

  // Reading ahead for ByAttribute (see TKeyLists::AheadStart): the lists of
  // Name's children by Attribute, when the index has them (nothing is
  // built); the fetch of the first child's place in a list; that child (a
  // null node when it was removed).
  const TKeyLists* AheadAttributeLists(std::string_view Name, std::string_view Attribute) const;
  void AheadSlot(const TSlotList& List) const;
  pugi::xml_node AheadChild(const TSlotList& List) const;

  // Upkeep, called by TKeyedIndexes.
  // Child, complete with its attributes and content, was appended to the
  // parent: it gets the next slot.
  void Append(pugi::xml_node Child);
  // Child is about to be removed from the parent: its slot dies. A node that
  // is no live child of the parent changes nothing.
  void Remove(pugi::xml_node Child);
  // Child's value may have changed (its only child's value, or its number of
  // children): it is filed under its value now. Nothing before the lookups
  // by value are first used.
  void Refile(pugi::xml_node Child);
  // The stale entries outnumber the live children by more than 64 (the
  // margin keeps a small index from being built again after a few
  // removals): the owner should drop the index between operations.
  bool Worn() const { return fStale > fLive + 64; }
  // Test hook: the attribute names that lookups have been made by, children
  // bearing them or not.
  size_t AttributeLookups() const { return fAttributes.size(); }
  // More attribute names than CONST_KEYED_MAX_ATTRIBUTE_NAMES: the owner
  // should drop the lookups by attribute between operations.
  bool Crowded() const { return fAttributes.size() > CONST_KEYED_MAX_ATTRIBUTE_NAMES; }
  // Drops every lookup by attribute, and the lists they held: only between
  // operations. The next lookup by an attribute builds its lookups again.
  void DropAttributeLookups();

 private:
  using TFamily = TKeyLists;
  // The lookups by one attribute: name -> the attribute's value -> children.
  // (Keys of the value alone mostly fit in a string's own bytes: a key of
  // name and value would take an allocation of its own for each child.)
  using TAttributeFamily = std::unordered_map<std::string, TFamily>;

  bool Live(uint32_t Slot) const { return fChildren[Slot] != nullptr; }
  bool Valid(const TSlotList* List, TKeyKind Kind, uint32_t Slot) const;
  uint32_t Position(uint32_t Slot) const;  // live slots before Slot
  uint32_t SlotAt(uint32_t Pos) const;     // the live slot at position Pos
  void BuildTree();
  void TreeAdd(uint32_t Slot, int32_t Delta);
  uint32_t TreePrefix(uint32_t Slot) const;
  uint64_t AttributesBetweenSlots(uint32_t From, uint32_t To);
  // The attributes of the slots before Slot, the removed ones included, and
  // those of the removed ones alone.
  uint64_t AttributesBefore(uint32_t Slot) const { return fAttributesBefore[Slot]; }
  uint64_t RemovedAttributesBefore(uint32_t Slot) const;

  // Builds fKey = Name, NUL, Value; false when a part holds NUL.
  bool MakeKey(std::string_view Name, std::string_view Value);
  bool MakeValueKey(pugi::xml_node Child);  // false: Child has no value to file
  TAttributeFamily& AttributeFamily(std::string_view Attribute);
  // Files the child at Slot in Family when it bears Attribute.
  static void FileAttribute(TAttributeFamily& Family, const std::string& Attribute, pugi::xml_node Child,
                            uint32_t Slot);
  // The slot of Child, a live child, or TNodeNumberMap::kNone. The map behind
  // it is only made once a child is removed or refiled (its 16 bytes a child
  // are then worth it).
  uint32_t SlotOf(pugi::xml_node Child);
  void BuildValues();

  pugi::xml_node fParent;
  std::vector<pugi::xml_node_struct*> fChildren;  // by slot; null once removed
  TNodeNumberMap fSlotOf;                         // child -> slot (live children), once fSlotsMapped
  bool fSlotsMapped = false;
  uint32_t fLive = 0;
  uint32_t fDead = 0;
  uint32_t fStale = 0;         // dead slots plus list entries left by refiling
  std::vector<int32_t> fTree;  // Fenwick tree of live slots, 1-based; empty while fDead == 0
  // By slot: the attributes of the slots before it (one more entry than
  // slots); empty until AttributesBetween is first called.
  std::vector<uint64_t> fAttributesBefore;
  // Fenwick tree of the attributes of removed slots, 1-based; empty while
  // none of them was removed.
  std::vector<uint64_t> fRemovedAttributes;
  bool fNamesBuilt = false;
  TFamily fNames;                                                 // name -> children
  std::unordered_map<std::string, TAttributeFamily> fAttributes;  // attribute -> name -> value -> children
  TAttributeFamily* fLastFamily = nullptr;                        // the family of fLastAttribute
  std::string fLastAttribute;
  bool fValuesBuilt = false;
  TFamily fValues;                       // (name, value) -> children
  std::vector<TSlotList*> fValueListOf;  // by slot: the value list the child is filed in
  std::string fKey;                      // scratch for keys
};

}  // namespace orvane
