// TKeyLists: every key finds the list it was filed with and no other, lists
// keep their place while the map grows, and the reading-ahead steps find
// what Find finds or nothing.
#include "core/orvanekeylists_unit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane {
namespace {

// Keys whose hashes share their low bits: in a table of Size entries they
// all have the same first entry, so each one after the first is found
// further along one probe run.
std::vector<std::string> CollidingKeys(size_t Count, uint64_t Size) {
  std::vector<std::string> keys;
  uint64_t home = 0;
  for (int i = 0; keys.size() < Count; ++i) {
    std::string k = "k" + std::to_string(i);
    const uint64_t h = std::hash<std::string_view>{}(k) & (Size - 1);
    if (keys.empty()) home = h;
    if (h == home) keys.push_back(std::move(k));
  }
  return keys;
}

// Two keys whose hashes agree in their top 32 bits (the tag a table entry
// keeps) and in their low 4 bits (their first entry in a table of 16), found
// by search: only their bytes tell them apart.
std::pair<std::string, std::string> KeysOfOneTag() {
  std::unordered_map<uint64_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string k = "t" + std::to_string(i);
    const uint64_t h = std::hash<std::string_view>{}(k);
    const auto [it, added] = seen.try_emplace((h >> 32) << 4 | (h & 15), k);
    if (!added) return {it->second, k};
  }
}

// Texts that differ only past a NUL, by one last byte, by length, or not at
// all but for case: each its own key.
TEST(KeyListsTest, FindsExactlyTheKeyFiled) {
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "A",
                                         "ab",
                                         std::string("a\0b", 3),
                                         std::string("a\0c", 3),
                                         std::string("\0", 1),
                                         std::string(300, 'x'),
                                         std::string(300, 'x') + "y",
                                         "3400930000001",
                                         "3400930000002"};
  TKeyLists lists;
  EXPECT_EQ(lists.Find("a"), nullptr);
  EXPECT_EQ(lists.Size(), 0u);
  for (size_t i = 0; i < keys.size(); ++i) {
    TSlotList& list = lists[keys[i]];
    EXPECT_TRUE(list.Slots.empty()) << i;  // a new key's list starts empty
    EXPECT_EQ(list.First, 0u) << i;
    EXPECT_EQ(list.Hint, nullptr) << i;
    list.Slots.push_back(static_cast<uint32_t>(i));
  }
  EXPECT_EQ(lists.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const TSlotList* found = lists.Find(keys[i]);
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(found->Slots.size(), 1u) << i;
    EXPECT_EQ(found->Slots[0], i) << i;
    EXPECT_EQ(&lists[keys[i]], found) << i;  // an existing key is not filed again
  }
  EXPECT_EQ(lists.Size(), keys.size());
  for (const std::string& absent :
       {std::string("b"), std::string("a\0", 2), std::string(299, 'x'), std::string("aB")})
    EXPECT_EQ(lists.Find(absent), nullptr) << absent;
}

// Lists live in chunks of 16, 32, 64... lists: filing keys across several
// chunk and table growths moves no list, and each list keeps its own slots.
TEST(KeyListsTest, ListsKeepTheirPlaceAsTheMapGrows) {
  for (const size_t count : {1u, 12u, 13u, 15u, 16u, 17u, 47u, 48u, 49u, 111u, 112u, 113u, 5000u}) {
    SCOPED_TRACE(count);
    TKeyLists lists;
    std::vector<TSlotList*> placed;
    for (size_t i = 0; i < count; ++i) {
      TSlotList& list = lists["340093" + std::to_string(1000000 + i * 7)];
      for (uint32_t s = 0; s <= i % 3; ++s) list.Slots.push_back(static_cast<uint32_t>(i) + s);
      placed.push_back(&list);
    }
    ASSERT_EQ(lists.Size(), count);
    for (size_t i = 0; i < count; ++i) {
      TSlotList* found = lists.Find("340093" + std::to_string(1000000 + i * 7));
      ASSERT_EQ(found, placed[i]) << i;
      ASSERT_EQ(found->Slots.size(), i % 3 + 1) << i;
      for (uint32_t s = 0; s <= i % 3; ++s) ASSERT_EQ(found->Slots[s], i + s) << i;
    }
    EXPECT_EQ(lists.Find("3400931000001"), nullptr);  // between two filed keys
  }
}

// Keys that all start their probe at the same entry: each is found, keys of
// the same first entry that were never filed are not, and once the table
// grows (the run is spread again) all are still found.
TEST(KeyListsTest, CollidingKeysAreFoundAlongTheirRun) {
  // 12 keys fit a table of 16 entries (three quarters full); the 13th grows it.
  const std::vector<std::string> keys = CollidingKeys(20, 16);
  TKeyLists lists;
  std::map<std::string, TSlotList*> placed;
  for (size_t i = 0; i < 12; ++i) {
    placed[keys[i]] = &lists[keys[i]];
    placed[keys[i]]->Slots.push_back(static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < 12; ++i) ASSERT_EQ(lists.Find(keys[i]), placed[keys[i]]) << keys[i];
  for (size_t i = 12; i < 20; ++i) EXPECT_EQ(lists.Find(keys[i]), nullptr) << keys[i];
  for (size_t i = 12; i < 20; ++i) placed[keys[i]] = &lists[keys[i]];
  ASSERT_EQ(lists.Size(), 20u);
  for (const auto& [key, list] : placed) ASSERT_EQ(lists.Find(key), list) << key;
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(lists.Find(keys[i])->Slots[0], i) << keys[i];
}

// A key whose entry bears the tag of another key is not that key: Find and
// the reading-ahead steps compare the bytes.
TEST(KeyListsTest, KeysOfOneTagAreToldApartByTheirBytes) {
  const auto [first, second] = KeysOfOneTag();
  ASSERT_NE(first, second);
  TKeyLists lists;
  TSlotList* firstList = &lists[first];
  EXPECT_EQ(lists.Find(second), nullptr);
  const uint64_t hash = lists.AheadStart(second);
  lists.AheadEntry(hash);
  EXPECT_EQ(lists.AheadList(second, hash), nullptr) << first << " " << second;
  TSlotList* secondList = &lists[second];
  EXPECT_NE(secondList, firstList);
  EXPECT_EQ(lists.Size(), 2u);
  EXPECT_EQ(lists.Find(first), firstList);
  EXPECT_EQ(lists.Find(second), secondList);
  EXPECT_EQ(lists.AheadList(first, lists.AheadStart(first)), firstList);
}

// The three reading-ahead steps give the list Find gives or none, never
// another one; a key whose first probed entry it holds is always found, a
// key further along a run never is.
TEST(KeyListsTest, ReadAheadFindsWhatFindFinds) {
  {
    TKeyLists empty;
    const uint64_t hash = empty.AheadStart("absent");
    empty.AheadEntry(hash);
    EXPECT_EQ(empty.AheadList("absent", hash), nullptr);
  }
  const std::vector<std::string> colliding = CollidingKeys(12, 16);
  TKeyLists lists;
  for (const std::string& k : colliding) lists[k].Slots.push_back(1);
  for (size_t i = 0; i < colliding.size(); ++i) {
    const uint64_t hash = lists.AheadStart(colliding[i]);
    lists.AheadEntry(hash);
    // The first key filed took the shared first entry; the others lie after it.
    EXPECT_EQ(lists.AheadList(colliding[i], hash), i == 0 ? lists.Find(colliding[i]) : nullptr)
        << colliding[i];
  }

  TKeyLists many;
  std::vector<std::string> keys = {"", std::string("a\0b", 3), "a"};
  for (int i = 0; i < 5000; ++i) keys.push_back("340093" + std::to_string(1000000 + i * 7));
  for (const std::string& k : keys) many[k].Slots.push_back(1);
  size_t found = 0;
  for (const std::string& k : keys) {
    const uint64_t hash = many.AheadStart(k);
    many.AheadEntry(hash);
    const TSlotList* ahead = many.AheadList(k, hash);
    if (!ahead) continue;
    ASSERT_EQ(ahead, many.Find(k)) << k;
    ++found;
  }
  EXPECT_GT(found, keys.size() / 2);  // most keys are where they hash to
  for (const char* absent : {"b", "ab", "3400931000001"})
    EXPECT_EQ(many.AheadList(absent, many.AheadStart(absent)), nullptr) << absent;
  EXPECT_EQ(many.Size(), keys.size());  // reading ahead files nothing
}

}  // namespace
}  // namespace orvane
