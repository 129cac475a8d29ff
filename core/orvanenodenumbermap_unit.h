// A map from node addresses to 32-bit numbers, for the places where a
// request must not allocate per node.
//
// Invariants:
// - Open addressing with linear probing over a table that is empty or a
//   power of two long, never more than three quarters full: every probe run
//   ends at an empty entry.
// - An entry holds a key of the map, or is empty (a null key). Erase closes
//   the hole it leaves by shifting later entries of the run back, so no
//   entry is ever marked deleted and a Find stops at the first empty entry.
// - Once the table has grown to hold the most keys the map will have, Set,
//   Erase and Clear allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

class TNodeNumberMap {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of Key, or kNone.
  uint32_t Find(const void* Key) const;
  // Sets the number of Key (a new entry or a replacement). Key is not null.
  void Set(const void* Key, uint32_t Number);
  // Removes Key when present; an absent key is no error.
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

}  // namespace orvane
