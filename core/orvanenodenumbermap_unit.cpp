/*
 * Maps addresses to numbers by probing onward from a hashed home position. Find, Set and Erase
 * follow the same run up to its first empty entry, so Erase must leave no gap that would hide a
 * later key.
 */
#include "core/orvanenodenumbermap_unit.h"

#include <algorithm>

namespace orvane {

size_t TNodeNumberMap::Home(const void* Key) const {
  // Node addresses are aligned; a multiplicative hash spreads their high bits.
  const uint64_t h = reinterpret_cast<uintptr_t>(Key) * 0x9E3779B97F4A7C15ull;
  // The low bits of the product depend only on the low address bits, which alignment makes alike,
  // so they are shifted out.
  return static_cast<size_t>(h >> 17) & (fTable.size() - 1);
}

uint32_t TNodeNumberMap::Find(const void* Key) const {
  if (fTable.empty()) return kNone;
  for (size_t i = Home(Key);; i = (i + 1) & (fTable.size() - 1)) {
    if (fTable[i].Key == Key) return fTable[i].Number;
    if (!fTable[i].Key) return kNone;
  }
}

void TNodeNumberMap::Set(const void* Key, uint32_t Number) {
  // Tested before the key is looked for, so with 48 of 64 entries in use even a replacement grows
  // the table.
  if ((fCount + 1) * 4 > fTable.size() * 3) Grow();
  for (size_t i = Home(Key);; i = (i + 1) & (fTable.size() - 1)) {
    if (fTable[i].Key == Key) {
      fTable[i].Number = Number;
      return;
    }
    if (!fTable[i].Key) {
      fTable[i] = {Key, Number};
      ++fCount;
      return;
    }
  }
}

void TNodeNumberMap::Erase(const void* Key) {
  if (fTable.empty()) return;
  const size_t mask = fTable.size() - 1;
  size_t i = Home(Key);
  while (fTable[i].Key != Key) {
    if (!fTable[i].Key) return;
    i = (i + 1) & mask;
  }
  // Backward shift: pull later entries of the run into the hole when their
  // home does not lie between the hole and them.
  for (size_t j = (i + 1) & mask; fTable[j].Key; j = (j + 1) & mask) {
    const size_t home = Home(fTable[j].Key);
    // The second form serves a run that wraps: with the hole at 62 and j at 1, homes 63, 0 and 1
    // stay, while home 62 moves back.
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!between) {
      fTable[i] = fTable[j];
      i = j;
    }
  }
  fTable[i] = TEntry{};
  --fCount;
}

void TNodeNumberMap::Clear() {
  if (fCount) std::fill(fTable.begin(), fTable.end(), TEntry{});
  fCount = 0;
}

void TNodeNumberMap::Grow() {
  std::vector<TEntry> old;
  old.swap(fTable);
  fTable.assign(old.empty() ? 64 : old.size() * 2, TEntry{});
  // Set counts each entry again as it is refiled.
  fCount = 0;
  for (const TEntry& e : old)
    if (e.Key) Set(e.Key, e.Number);
}

}  // namespace orvane
