// Keys (names, values) to their lists of slots, for the child indexes.
//
// Invariants:
// - Open addressing with linear probing over a table of 8-byte entries, a
//   power of two long and never more than three quarters full. An entry is
//   0 (empty) or the top 32 bits of its key's hash with the key's list
//   number + 1; a find reads one table entry and one list, and compares a
//   key's bytes only where the tag matches.
// - List n, once made, never moves: the lists live in chunks that are never
//   reallocated, so a walk may hold a list while later keys are filed.
// - Only finds and inserts: no key is ever removed, a map is dropped whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/orvaneslots_unit.h"

namespace orvane {

// The children of one parent that bear one key, as ascending slots.
struct TSlotList {
  TSlots Slots;
  // The child the first candidate was when the list was last filed or
  // walked. Reading ahead fetches it before it knows the child still is the
  // first candidate: it is only ever fetched, never followed.
  const pugi::xml_node_struct* Hint = nullptr;
  uint32_t First = 0;  // every entry before First is stale
};

// Keys to their lists. Every GET by key among many children looks its key up
// here, so a find reads one table entry and one list, where a node based map
// would read a bucket, the node before and the node, and divide by a prime.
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

}  // namespace orvane
