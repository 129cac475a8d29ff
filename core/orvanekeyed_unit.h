// Keyed lookups among the children of one node: by name, by name and the
// value of one attribute, by name and value (the node value of an element's
// only child). They give exactly the children that a scan in document order
// would select, in that order, and where each one stands among all the
// children, so a walk can count and stop as the scan does.
//
// Invariants:
// - A TChildIndex mirrors its parent's children as long as every change to
//   them, to the first attribute of a given name of a child, or to a child's
//   value goes through TKeyedIndexes (Appended, Removing/Removed,
//   ValueChanged). Only the store changes the document that way; a change made
//   behind its back must be followed by Clear().
// - Children are numbered by slots in document order; a slot is never reused.
//   A removed child leaves a dead slot, so positions come from a Fenwick tree
//   once a slot has died (slot = position before that).
// - The lists of slots are ascending and may hold stale entries (a removed
//   child, a child whose value moved to another key); readers skip them. An
//   index whose stale entries outnumber its live children is dropped by
//   Tidy() and built again when next needed.
// - Lists and indexes never move while a walk may hold them: they are only
//   dropped by Tidy() and Clear(), called between operations, and by the
//   removal of the parent itself (the walks on a removed node stop).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace orvane {

// A parent gets an index once a scan of its children reaches this many of
// them; smaller nodes are scanned, which costs less than any lookup. (Nodes
// are not counted beforehand: that would read every child of every small
// node a request passes through.)
inline constexpr uint32_t CONST_KEYED_MIN_CHILDREN = 32;

// An index keeps the lookups by at most this many attribute names (each one
// asked for, whether children bear it or not); past it, they are dropped
// between operations and built again when next needed.
inline constexpr size_t CONST_KEYED_MAX_ATTRIBUTE_NAMES = 16;

// A map from node addresses to 32-bit numbers: open addressing, linear
// probing, no allocation once it has grown. Used where a request must not
// allocate per node.
class TNodeNumberMap {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of Key, or kNone.
  uint32_t Find(const void* Key) const;
  // Sets the number of Key (a new entry or a replacement).
  void Set(const void* Key, uint32_t Number);
  // Removes Key when present.
  void Erase(const void* Key);
  // Removes every entry; keeps the memory.
  void Clear();
  size_t Size() const { return fCount; }

 private:
  struct TEntry {
    const void* Key = nullptr;
    uint32_t Number = 0;
  };
  size_t Home(const void* Key) const;
  void Grow();

  std::vector<TEntry> fTable;  // empty, or a power of two long
  size_t fCount = 0;
};

// A growing array of slots that holds its first slot in place: most keys
// (a code, a value) belong to one child, and their list then needs no
// allocation of its own and no second cache line to read.
class TSlots {
 public:
  TSlots() = default;
  ~TSlots() {
    if (fCapacity > 1) delete[] fHeap;
  }
  TSlots(const TSlots&) = delete;
  TSlots& operator=(const TSlots&) = delete;

  size_t size() const { return fSize; }
  bool empty() const { return fSize == 0; }
  uint32_t* begin() { return Data(); }
  uint32_t* end() { return Data() + fSize; }
  const uint32_t* begin() const { return Data(); }
  const uint32_t* end() const { return Data() + fSize; }
  uint32_t operator[](size_t i) const { return Data()[i]; }

  void push_back(uint32_t Slot) { insert(end(), Slot); }
  // Inserts Slot before At, a position of this array.
  void insert(uint32_t* At, uint32_t Slot);

 private:
  uint32_t* Data() { return fCapacity > 1 ? fHeap : &fOne; }
  const uint32_t* Data() const { return fCapacity > 1 ? fHeap : &fOne; }

  union {
    uint32_t fOne;
    uint32_t* fHeap;
  };
  uint32_t fSize = 0;
  uint32_t fCapacity = 1;
};

// The children of one parent that bear one key, as ascending slots.
struct TSlotList {
  TSlots Slots;
  // The child the first candidate was when the list was last filed or
  // walked. Reading ahead fetches it before it knows the child still is the
  // first candidate: it is only ever fetched, never followed.
  const pugi::xml_node_struct* Hint = nullptr;
  uint32_t First = 0;  // every entry before First is stale
};

// Keys (names, values) to their lists of slots: open addressing over a
// table of 8-byte entries (a tag of the key's hash and the number of its
// list), lists in chunks that never move. Only finds and inserts: a map is
// dropped whole. A find reads one table entry and one list, where a node
// based map reads a bucket, the node before and the node, and divides by a
// prime; a GET by key among 100,000 children spent about 6% of the server's
// time in that lookup.
class TKeyLists {
 public:
  // The list of Key, or null.
  TSlotList* Find(std::string_view Key);
  // The list of Key, a new empty one if Key had none.
  TSlotList& operator[](std::string_view Key);
  size_t Size() const { return fCount; }

  // Find in steps, for reading several keys ahead at once: each step reads
  // only what the step before has asked the processor to fetch, so that the
  // lookups of a batch of keys wait for memory together rather than one after
  // the other. Hints only: they change nothing, and a key whose entry is not
  // the first one probed is not followed.
  // The key's hash; fetches its first table entry.
  uint64_t AheadStart(std::string_view Key) const;
  // Fetches the list of the key that hashes to Hash, when its first table
  // entry bears the key's tag.
  void AheadEntry(uint64_t Hash) const;
  // The list of Key (of hash Hash) when its first table entry holds it; null
  // otherwise.
  const TSlotList* AheadList(std::string_view Key, uint64_t Hash) const;

 private:
  // One cache line each: a lookup reads its key and its list together.
  struct alignas(64) TEntry {
    std::string Key;
    TSlotList List;
  };
  // Chunk k holds 16 << k lists (a map with few keys stays small): list n is
  // at n + 16 - (16 << k) of chunk k, for the k where n + 16 < 32 << k.
  static constexpr uint32_t kFirstChunkBits = 4;
  static uint32_t ChunkOf(uint32_t Number) {
    return static_cast<uint32_t>(std::bit_width(Number + (1u << kFirstChunkBits))) - kFirstChunkBits - 1;
  }
  TEntry& At(uint32_t Number) const {
    const uint32_t k = ChunkOf(Number);
    return fChunks[k][Number + (1u << kFirstChunkBits) - (1u << (k + kFirstChunkBits))];
  }
  // The list number of the table entry at I when it bears Hash's tag, else 0
  // (numbers here count from 1).
  uint32_t TaggedEntry(size_t I, uint64_t Hash) const {
    const uint64_t e = fTable[I];
    return e != 0 && (e >> 32) == (Hash >> 32) ? static_cast<uint32_t>(e) : 0;
  }
  // The table index where Key is, or the empty one where it would go.
  size_t Probe(std::string_view Key, uint64_t Hash);
  void Grow();

  std::vector<uint64_t> fTable;  // 0: empty; else tag << 32 | (list number + 1)
  std::vector<std::unique_ptr<TEntry[]>> fChunks;
  uint32_t fCount = 0;
};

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

  // Reading ahead for ByAttribute (see TKeyLists::AheadStart): the lists of
  // Name's children by Attribute, when the index has them (nothing is
  // built); the fetch of the first child's place in a list; that child (a
  // null node when it was removed).
  const TKeyLists* AheadAttributeLists(std::string_view Name, std::string_view Attribute) const;
  void AheadSlot(const TSlotList& List) const;
  pugi::xml_node AheadChild(const TSlotList& List) const;

  // Upkeep, called by TKeyedIndexes.
  void Append(pugi::xml_node Child);
  void Remove(pugi::xml_node Child);
  void Refile(pugi::xml_node Child);  // Child's value may have changed
  bool Worn() const { return fStale > fLive + 64; }
  size_t AttributeLookups() const { return fAttributes.size(); }
  bool Crowded() const { return fAttributes.size() > CONST_KEYED_MAX_ATTRIBUTE_NAMES; }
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

class TKeyedIndexes {
 public:
  // The index of Parent, or null: walks over its children scan them.
  TChildIndex* ForWalk(pugi::xml_node Parent);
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
    if (!fIndexes.empty()) fIndexes.erase(Node);
  }
  // Node's value (its only child's node value, or its child count) changed.
  void ValueChanged(pugi::xml_node Node);

  // Drops the worn indexes, and the attribute lookups of crowded ones. Only
  // between operations.
  void Tidy();
  // Drops every index.
  void Clear() {
    fIndexes.clear();
    fWorn.clear();
    fCrowded.clear();
  }
  bool Empty() const { return fIndexes.empty(); }
  size_t IndexCount() const { return fIndexes.size(); }
  // The attribute names that the indexes keep lookups by, all together.
  size_t AttributeLookupCount() const;

 private:
  TChildIndex* Find(const pugi::xml_node_struct* Node) const;
  void NoteWear(const pugi::xml_node_struct* Node, const TChildIndex& Index);

  std::unordered_map<const pugi::xml_node_struct*, std::unique_ptr<TChildIndex>> fIndexes;
  std::vector<const pugi::xml_node_struct*> fWorn;
  std::vector<const pugi::xml_node_struct*> fCrowded;
};

}  // namespace orvane
