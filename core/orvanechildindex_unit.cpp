/*
 * Gives each child of one parent a slot number and answers lookups with ascending lists of slots,
 * which NextAt turns back into current children and positions. ByName, ByAttribute and ByValue
 * build their lookup from fChildren on first use, and Append, Remove and Refile then keep up the
 * lookups that exist. Removal leaves list entries where they are; NextAt passes over them by
 * asking Valid. Remove has to run while the node still exists, because its slot is found through
 * the node.
 */
#include "core/orvanechildindex_unit.h"

#include <algorithm>

#include "core/orvanexml_names.h"

namespace orvane {

namespace {

// The value a child is filed under: its only child's node value, when it has
// exactly one child and that value is not empty (a value test never looks for
// an empty value). Null otherwise.
const char* FiledValue(pugi::xml_node Child) {
  const pugi::xml_node first = Child.first_child();
  if (!first || first.next_sibling()) return nullptr;
  const char* v = DomNodeValue(first);
  return *v ? v : nullptr;
}

// MakeKey joins name and value with a NUL, so a NUL inside a part would make keys ambiguous:
// "a\0b" with "c" and "a" with "b\0c" would give the same bytes.
bool HoldsNul(std::string_view Text) { return Text.find('\0') != std::string_view::npos; }

uint64_t AttributeCount(const pugi::xml_node_struct* Child) {
  uint64_t n = 0;
  for (pugi::xml_attribute a = pugi::xml_node(const_cast<pugi::xml_node_struct*>(Child)).first_attribute(); a;
       a = a.next_attribute())
    ++n;
  return n;
}

}  // namespace

TChildIndex::TChildIndex(pugi::xml_node Parent) : fParent(Parent) {
  for (pugi::xml_node c = Parent.first_child(); c; c = c.next_sibling())
    fChildren.push_back(c.internal_object());
  fLive = static_cast<uint32_t>(fChildren.size());
}

uint32_t TChildIndex::SlotOf(pugi::xml_node Child) {
  if (!fSlotsMapped) {
    fSlotsMapped = true;
    for (uint32_t s = 0; s < fChildren.size(); ++s)
      if (Live(s)) fSlotOf.Set(fChildren[s], s);
  }
  return fSlotOf.Find(Child.internal_object());
}

bool TChildIndex::MakeKey(std::string_view Name, std::string_view Value) {
  if (HoldsNul(Name) || HoldsNul(Value)) return false;
  // With the name "art" and the value "12" the key is six bytes: art, NUL, 12. fKey is shared
  // scratch, so a caller uses it before the next key is made.
  fKey.assign(Name);
  fKey += '\0';
  fKey.append(Value);
  return true;
}

// On false, fKey may still hold an earlier key, so callers test the result before they read it.
bool TChildIndex::MakeValueKey(pugi::xml_node Child) {
  const char* v = FiledValue(Child);
  return v && MakeKey(DomNodeName(Child), v);
}

void TChildIndex::FileAttribute(TAttributeFamily& Family, const std::string& Attribute, pugi::xml_node Child,
                                uint32_t Slot) {
  if (Child.type() != pugi::node_element) return;
  for (pugi::xml_attribute a = Child.first_attribute(); a; a = a.next_attribute())
    if (SameText(a.name(), Attribute)) {
      // Stops at the first attribute that matches: a repeated one further on is not filed. Callers
      // pass slots in ascending order, so adding at the end keeps the list sorted.
      TSlotList& list = Family[DomNodeName(Child)][a.value()];
      if (list.Slots.empty()) list.Hint = Child.internal_object();
      list.Slots.push_back(Slot);
      return;
    }
}

TSlotList* TChildIndex::ByName(std::string_view Name) {
  if (HoldsNul(Name)) return nullptr;
  if (!fNamesBuilt) {
    fNamesBuilt = true;
    // Going through the slots upwards gives ascending lists, which the binary search in NextAt
    // relies on.
    for (uint32_t s = 0; s < fChildren.size(); ++s)
      if (Live(s)) fNames[DomNodeName(pugi::xml_node(fChildren[s]))].Slots.push_back(s);
  }
  return fNames.Find(Name);
}

TChildIndex::TAttributeFamily& TChildIndex::AttributeFamily(std::string_view Attribute) {
  // Lookups by one attribute come in runs (every article by its cip).
  if (fLastFamily && fLastAttribute == Attribute) return *fLastFamily;
  fLastAttribute.assign(Attribute);
  // The family is made even when no child bears the attribute, so asking again does not scan the
  // children again; it still counts towards Crowded.
  auto [it, added] = fAttributes.try_emplace(fLastAttribute);
  if (added) {
    for (uint32_t s = 0; s < fChildren.size(); ++s)
      if (Live(s)) FileAttribute(it->second, fLastAttribute, pugi::xml_node(fChildren[s]), s);
  }
  // Elements of an unordered_map keep their address when it rehashes, so this pointer holds until
  // DropAttributeLookups clears the map.
  fLastFamily = &it->second;
  return it->second;
}

void TChildIndex::DropAttributeLookups() {
  fAttributes.clear();
  // Has to go with the clear: the shortcut in AttributeFamily would otherwise follow a pointer to
  // a destroyed family.
  fLastFamily = nullptr;
  fLastAttribute.clear();
}

const TKeyLists* TChildIndex::AheadAttributeLists(std::string_view Name, std::string_view Attribute) const {
  const TAttributeFamily* family = nullptr;
  if (fLastFamily && fLastAttribute == Attribute) {
    family = fLastFamily;
  } else {
    const auto it = fAttributes.find(std::string(Attribute));
    if (it == fAttributes.end()) return nullptr;
    family = &it->second;
  }
  const auto named = family->find(std::string(Name));
  return named == family->end() ? nullptr : &named->second;
}

void TChildIndex::AheadSlot(const TSlotList& List) const {
  if (List.First < List.Slots.size()) {
    const uint32_t slot = List.Slots[List.First];
    if (slot < fChildren.size()) __builtin_prefetch(&fChildren[slot]);
    // A walk over an attribute test counts the attributes before the child.
    if (slot + 1 < fAttributesBefore.size()) __builtin_prefetch(&fAttributesBefore[slot + 1]);
  }
}

pugi::xml_node TChildIndex::AheadChild(const TSlotList& List) const {
  // First may still point at a dead slot, since only NextAt moves it forward; fChildren then
  // yields a null node.
  if (List.First >= List.Slots.size()) return pugi::xml_node();
  const uint32_t slot = List.Slots[List.First];
  return slot < fChildren.size() ? pugi::xml_node(fChildren[slot]) : pugi::xml_node();
}

TSlotList* TChildIndex::ByAttribute(std::string_view Name, std::string_view Attribute,
                                    std::string_view Value) {
  if (HoldsNul(Attribute)) return nullptr;
  TAttributeFamily& family = AttributeFamily(Attribute);
  if (HoldsNul(Name) || HoldsNul(Value)) return nullptr;
  fKey.assign(Name);
  const auto named = family.find(fKey);
  if (named == family.end()) return nullptr;
  return named->second.Find(Value);
}

void TChildIndex::BuildValues() {
  fValuesBuilt = true;
  // One entry for each slot, dead ones included, so that Valid and Refile can index it by slot
  // directly.
  fValueListOf.assign(fChildren.size(), nullptr);
  for (uint32_t s = 0; s < fChildren.size(); ++s) {
    if (!Live(s) || !MakeValueKey(pugi::xml_node(fChildren[s]))) continue;
    TSlotList& list = fValues[fKey];
    list.Slots.push_back(s);
    fValueListOf[s] = &list;
  }
}

TSlotList* TChildIndex::ByValue(std::string_view Name, std::string_view Value) {
  // Children with an empty value are never filed, so this is answered without building the lookup.
  if (Value.empty()) return nullptr;
  if (!fValuesBuilt) BuildValues();
  if (!MakeKey(Name, Value)) return nullptr;
  return fValues.Find(fKey);
}

bool TChildIndex::Valid(const TSlotList* List, TKeyKind Kind, uint32_t Slot) const {
  if (!Live(Slot)) return false;
  // Entries by name or attribute go stale only when the child is removed. An entry by value also
  // goes stale when Refile moves the child, so its slot must still point to this very list.
  return Kind != TKeyKind::Value || fValueListOf[Slot] == List;
}

bool TChildIndex::NextAt(TSlotList* List, TKeyKind Kind, uint32_t Pos, pugi::xml_node& Child,
                         uint32_t& ChildPos) {
  // SlotAt needs a position below fLive; beyond that there is no live slot to return.
  if (!List || Pos >= fLive) return false;
  TSlots& v = List->Slots;
  while (List->First < v.size() && !Valid(List, Kind, v[List->First])) ++List->First;
  // The list holds slots and the caller counts positions. With slots 0 to 4 and slot 1 removed,
  // position 2 is slot 3, so the search starts at 3.
  const uint32_t from = SlotAt(Pos);
  const auto first = v.begin() + List->First;
  for (auto it = std::lower_bound(first, v.end(), from); it != v.end(); ++it) {
    // The walk that asks counts the attributes up to the child it finds: the
    // count is fetched while the child is checked.
    if (Kind == TKeyKind::Attribute && *it + 1 < fAttributesBefore.size())
      __builtin_prefetch(&fAttributesBefore[*it + 1]);
    if (!Valid(List, Kind, *it)) continue;
    if (it == first) List->Hint = fChildren[*it];
    Child = pugi::xml_node(fChildren[*it]);
    ChildPos = Position(*it);
    return true;
  }
  return false;
}

void TChildIndex::Append(pugi::xml_node Child) {
  const uint32_t slot = static_cast<uint32_t>(fChildren.size());
  if (!fTree.empty()) {
    // Fenwick node slot + 1 covers the slots (slot + 1 - lowbit, slot].
    const uint32_t i = slot + 1;
    const uint32_t low = i & (~i + 1);
    // Counts the new child plus the live slots its node covers. For slot 5, i is 6 and low is 2:
    // the node covers slots 4 and 5, so it gets 1 plus the live count of slot 4.
    fTree.push_back(static_cast<int32_t>(1 + TreePrefix(slot) - TreePrefix(i - low)));
  }
  if (!fRemovedAttributes.empty()) {
    const uint32_t i = slot + 1;
    const uint32_t low = i & (~i + 1);
    // The new slot has no removed attributes, so its node takes just the sum of the older slots it
    // covers.
    fRemovedAttributes.push_back(RemovedAttributesBefore(slot) - RemovedAttributesBefore(i - low));
  }
  if (!fAttributesBefore.empty())
    fAttributesBefore.push_back(fAttributesBefore.back() + AttributeCount(Child.internal_object()));
  fChildren.push_back(Child.internal_object());
  if (fSlotsMapped) fSlotOf.Set(Child.internal_object(), slot);
  ++fLive;
  if (fNamesBuilt) fNames[DomNodeName(Child)].Slots.push_back(slot);
  for (auto& [attribute, family] : fAttributes) FileAttribute(family, attribute, Child, slot);
  if (fValuesBuilt) {
    TSlotList* list = nullptr;
    if (MakeValueKey(Child)) {
      list = &fValues[fKey];
      list->Slots.push_back(slot);
    }
    // Pushed even when null, to keep one entry per slot.
    fValueListOf.push_back(list);
  }
}

void TChildIndex::Remove(pugi::xml_node Child) {
  const uint32_t slot = SlotOf(Child);
  if (slot == TNodeNumberMap::kNone) return;
  fSlotOf.Erase(Child.internal_object());
  // Built while the slot still counts as live, so that the -1 below takes it out exactly once.
  if (fTree.empty()) BuildTree();
  TreeAdd(slot, -1);
  // If attributes were not counted yet, nothing is noted here: the later count takes this slot as
  // zero.
  if (!fAttributesBefore.empty()) {
    if (fRemovedAttributes.empty()) fRemovedAttributes.assign(fChildren.size() + 1, 0);
    const uint64_t count = fAttributesBefore[slot + 1] - fAttributesBefore[slot];
    for (uint32_t i = slot + 1; i < fRemovedAttributes.size(); i += i & (~i + 1))
      fRemovedAttributes[i] += count;
  }
  fChildren[slot] = nullptr;
  if (fValuesBuilt) fValueListOf[slot] = nullptr;
  --fLive;
  ++fDead;
  ++fStale;
}

void TChildIndex::Refile(pugi::xml_node Child) {
  if (!fValuesBuilt) return;
  const uint32_t slot = SlotOf(Child);
  if (slot == TNodeNumberMap::kNone) return;
  TSlotList* list = MakeValueKey(Child) ? &fValues[fKey] : nullptr;
  if (list == fValueListOf[slot]) return;
  if (fValueListOf[slot]) ++fStale;  // its entry in the old list is stale now
  fValueListOf[slot] = list;
  if (!list) return;
  // The slot may still have an entry here from an earlier time: it is valid
  // again. Otherwise it goes in at its place in document order.
  TSlots& v = list->Slots;
  const auto it = std::lower_bound(v.begin(), v.end(), slot);
  const uint32_t at = static_cast<uint32_t>(it - v.begin());
  if (it == v.end() || *it != slot) v.insert(it, slot);
  // NextAt starts at First, so a slot placed before it would be missed. With First at 3 and the
  // slot going in at 1, First falls back to 1, and stale entries after it are skipped again.
  if (at < list->First) list->First = at;
}

uint64_t TChildIndex::RemovedAttributesBefore(uint32_t Slot) const {
  uint64_t sum = 0;
  for (uint32_t i = Slot; i > 0; i -= i & (~i + 1)) sum += fRemovedAttributes[i];
  return sum;
}

uint64_t TChildIndex::AttributesBetweenSlots(uint32_t From, uint32_t To) {
  if (From >= To) return 0;
  if (fAttributesBefore.empty()) {
    // Counted with the removed slots as zero: their nodes are gone.
    fAttributesBefore.reserve(fChildren.size() + 1);
    fAttributesBefore.push_back(0);
    for (const pugi::xml_node_struct* c : fChildren)
      fAttributesBefore.push_back(fAttributesBefore.back() + (c ? AttributeCount(c) : 0));
  }
  const uint32_t slots = static_cast<uint32_t>(fChildren.size());
  // A position at or past the live count stands for the end of all slots.
  const uint32_t from = From < fLive ? SlotAt(From) : slots;
  const uint32_t to = To < fLive ? SlotAt(To) : slots;
  uint64_t sum = AttributesBefore(to) - AttributesBefore(from);
  // With 2, 3 and 1 attributes counted and the middle child then removed, positions 0 to 2 give 6
  // less 3, which is 3.
  if (!fRemovedAttributes.empty()) sum -= RemovedAttributesBefore(to) - RemovedAttributesBefore(from);
  return sum;
}

uint32_t TChildIndex::Position(uint32_t Slot) const { return fTree.empty() ? Slot : TreePrefix(Slot); }

uint32_t TChildIndex::SlotAt(uint32_t Pos) const {
  if (fTree.empty()) return Pos;
  // Binary lifting: the largest prefix of slots holding at most Pos live ones.
  const uint32_t n = static_cast<uint32_t>(fTree.size()) - 1;
  uint32_t at = 0;
  uint32_t rest = Pos;
  uint32_t step = 1;
  while (step * 2 <= n) step *= 2;
  for (; step; step /= 2) {
    // Using <= steps over dead slots too. With five slots and slot 1 dead, position 2 goes: node 4
    // holds 3, too many; node 2 holds 1, leaving 1; node 3 holds 1, leaving 0; the result is slot
    // 3.
    if (at + step <= n && static_cast<uint32_t>(fTree[at + step]) <= rest) {
      at += step;
      rest -= fTree[at];
    }
  }
  return at;  // 1-based prefix length = 0-based slot of the next live child
}

void TChildIndex::BuildTree() {
  const uint32_t n = static_cast<uint32_t>(fChildren.size());
  fTree.assign(n + 1, 0);
  for (uint32_t i = 1; i <= n; ++i) {
    fTree[i] += Live(i - 1) ? 1 : 0;
    // Each node hands its finished sum to the next node that covers it, so one pass is enough.
    // Four live slots give 1, 2, 1, 4.
    const uint32_t up = i + (i & (~i + 1));
    if (up <= n) fTree[up] += fTree[i];
  }
}

void TChildIndex::TreeAdd(uint32_t Slot, int32_t Delta) {
  for (uint32_t i = Slot + 1; i < fTree.size(); i += i & (~i + 1)) fTree[i] += Delta;
}

uint32_t TChildIndex::TreePrefix(uint32_t Slot) const {
  int32_t sum = 0;
  // Clearing the lowest set bit moves to the range just before: for Slot 6 it adds nodes 6 and 4,
  // which cover slots 0 to 5.
  for (uint32_t i = Slot; i > 0; i -= i & (~i + 1)) sum += fTree[i];
  return static_cast<uint32_t>(sum);
}

}  // namespace orvane
