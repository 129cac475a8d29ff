/*
 * Files keys in a hash table whose entries lead, by list number, to lists kept in chunks. Find and
 * operator[] share Probe, while the three Ahead steps look only at the first entry probed and pass
 * the hash from one to the next.
 */
#include "core/orvanekeylists_unit.h"

#include <functional>

namespace orvane {

// The table must not be empty, or the mask would wrap; callers test fCount or grow first. The load
// limit leaves an empty entry, which ends the loop.
size_t TKeyLists::Probe(std::string_view Key, uint64_t Hash) {
  const uint64_t tag = Hash >> 32;
  const size_t mask = fTable.size() - 1;
  for (size_t i = Hash & mask;; i = (i + 1) & mask) {
    const uint64_t e = fTable[i];
    if (e == 0) return i;
    if ((e >> 32) == tag && At(static_cast<uint32_t>(e) - 1).Key == Key) return i;
  }
}

TSlotList* TKeyLists::Find(std::string_view Key) {
  if (fCount == 0) return nullptr;
  const uint64_t e = fTable[Probe(Key, std::hash<std::string_view>{}(Key))];
  return e == 0 ? nullptr : &At(static_cast<uint32_t>(e) - 1).List;
}

uint64_t TKeyLists::AheadStart(std::string_view Key) const {
  const uint64_t hash = std::hash<std::string_view>{}(Key);
  if (fCount) __builtin_prefetch(&fTable[hash & (fTable.size() - 1)]);
  return hash;
}

void TKeyLists::AheadEntry(uint64_t Hash) const {
  if (fCount == 0) return;
  const uint32_t number = TaggedEntry(Hash & (fTable.size() - 1), Hash);
  if (number == 0) return;
  __builtin_prefetch(&At(number - 1));
}

const TSlotList* TKeyLists::AheadList(std::string_view Key, uint64_t Hash) const {
  if (fCount == 0) return nullptr;
  const uint32_t number = TaggedEntry(Hash & (fTable.size() - 1), Hash);
  if (number == 0) return nullptr;
  const TEntry& entry = At(number - 1);
  return entry.Key == Key ? &entry.List : nullptr;
}

TSlotList& TKeyLists::operator[](std::string_view Key) {
  // Growing comes before probing because it changes the positions. With 16 entries the 13th key
  // triggers it: 13 * 4 = 52 exceeds 48.
  if ((fCount + 1) * 4 > fTable.size() * 3) Grow();
  const uint64_t hash = std::hash<std::string_view>{}(Key);
  const size_t i = Probe(Key, hash);
  if (fTable[i] != 0) return At(static_cast<uint32_t>(fTable[i]) - 1).List;
  const uint32_t number = fCount;
  // Lists 0 to 15 fill chunk 0; number 16 belongs to chunk 1, which is then added with room for
  // 32.
  if (ChunkOf(number) == fChunks.size())
    fChunks.push_back(std::make_unique<TEntry[]>(size_t{1} << (fChunks.size() + kFirstChunkBits)));
  At(number).Key.assign(Key);
  // The added 1 keeps the entry of list 0 from reading as empty when its tag is 0.
  fTable[i] = (hash >> 32) << 32 | (uint64_t{number} + 1);
  ++fCount;
  return At(number).List;
}

void TKeyLists::Grow() {
  // Filed again from the lists in their order, which is the order of their
  // chunks in memory: taken in the old table's order, each key would be a
  // read from anywhere in the chunks.
  fTable.assign(fTable.empty() ? 16 : fTable.size() * 2, 0);
  const size_t mask = fTable.size() - 1;
  for (uint32_t number = 0; number < fCount; ++number) {
    const uint64_t hash = std::hash<std::string_view>{}(At(number).Key);
    // The keys are distinct, so the first empty entry is taken without comparing.
    size_t i = hash & mask;
    while (fTable[i] != 0) i = (i + 1) & mask;
    fTable[i] = (hash >> 32) << 32 | (uint64_t{number} + 1);
  }
}

}  // namespace orvane
