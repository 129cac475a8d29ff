// TNodeNumberMap against a plain map: whatever is set, replaced and erased,
// in whatever order, every key finds its number and no other key finds one.
#include "core/orvanenodenumbermap_unit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace orvane {
namespace {

// Node-like keys: addresses Stride bytes apart in one block, as nodes of
// one document are. Dense keys fill neighbouring entries, so probe runs are
// long and wrap around the table's end.
std::vector<const void*> Keys(size_t Count, size_t Stride) {
  static std::vector<char> block(1 << 22);
  std::vector<const void*> keys;
  for (size_t i = 0; i < Count; ++i) keys.push_back(block.data() + i * Stride);
  return keys;
}

// Every key of Model finds its number, every other key of Pool none, and the
// sizes agree.
void ExpectSame(const TNodeNumberMap& Map, const std::unordered_map<const void*, uint32_t>& Model,
                const std::vector<const void*>& Pool, const std::string& Where) {
  ASSERT_EQ(Map.Size(), Model.size()) << Where;
  for (size_t i = 0; i < Pool.size(); ++i) {
    const auto it = Model.find(Pool[i]);
    ASSERT_EQ(Map.Find(Pool[i]), it == Model.end() ? TNodeNumberMap::kNone : it->second)
        << Where << ", key " << i;
  }
}

TEST(NodeNumberMapTest, EmptyMapFindsNothingAndErasesNothing) {
  TNodeNumberMap map;
  const std::vector<const void*> keys = Keys(3, 64);
  EXPECT_EQ(map.Find(keys[0]), TNodeNumberMap::kNone);
  map.Erase(keys[0]);  // an absent key is no error
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  map.Set(keys[1], 7);
  map.Erase(keys[2]);
  EXPECT_EQ(map.Size(), 1u);
  EXPECT_EQ(map.Find(keys[1]), 7u);
  EXPECT_EQ(map.Find(keys[0]), TNodeNumberMap::kNone);
}

// Setting a key again replaces its number and adds no entry; a number may
// be anything below kNone, 0 included.
TEST(NodeNumberMapTest, SetReplaces) {
  TNodeNumberMap map;
  const std::vector<const void*> keys = Keys(2, 48);
  const uint32_t numbers[] = {0, 1, TNodeNumberMap::kNone - 1, 5};
  for (const uint32_t n : numbers) {
    map.Set(keys[0], n);
    EXPECT_EQ(map.Find(keys[0]), n) << n;
    EXPECT_EQ(map.Size(), 1u) << n;
  }
  EXPECT_EQ(map.Find(keys[1]), TNodeNumberMap::kNone);
}

// Erasing from the middle of a probe run must leave every later key of the
// run findable. A full table (three quarters, just before it grows) with
// keys erased one by one in several orders makes every position of a run
// the hole at some point, wrap-around included.
TEST(NodeNumberMapTest, EraseKeepsTheRestOfEveryRun) {
  struct TCase {
    size_t Count;   // keys set
    size_t Stride;  // bytes between two keys
    const char* Order;
  };
  const TCase cases[] = {
      {48, 8, "forward"},     {48, 8, "backward"},  {48, 8, "random"},   {48, 4096, "random"},
      {47, 24, "random"},     {49, 8, "random"},    {200, 16, "random"}, {1000, 8, "forward"},
      {1000, 64, "backward"}, {3000, 40, "random"},
  };
  std::mt19937 rng(31);
  for (const TCase& c : cases) {
    const std::string where =
        std::to_string(c.Count) + " keys " + std::to_string(c.Stride) + " apart, " + c.Order;
    const std::vector<const void*> keys = Keys(c.Count, c.Stride);
    TNodeNumberMap map;
    std::unordered_map<const void*, uint32_t> model;
    for (size_t i = 0; i < keys.size(); ++i) {
      map.Set(keys[i], static_cast<uint32_t>(i * 3));
      model[keys[i]] = static_cast<uint32_t>(i * 3);
    }
    ExpectSame(map, model, keys, where + ", filled");
    std::vector<const void*> order = keys;
    if (std::string(c.Order) == "backward") std::reverse(order.begin(), order.end());
    if (std::string(c.Order) == "random") std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size(); ++i) {
      map.Erase(order[i]);
      model.erase(order[i]);
      if (c.Count <= 200 || i % 97 == 0)
        ExpectSame(map, model, keys, where + ", erased " + std::to_string(i + 1));
    }
    ExpectSame(map, model, keys, where + ", emptied");
  }
}

// Random sets, replacements, erases and clears over a pool of keys, through
// several growths: the map and the model agree after every step.
TEST(NodeNumberMapTest, AgreesWithAPlainMap) {
  for (const size_t stride : {8u, 32u, 1024u}) {
    std::mt19937 rng(static_cast<uint32_t>(stride));
    const std::vector<const void*> pool = Keys(600, stride);
    TNodeNumberMap map;
    std::unordered_map<const void*, uint32_t> model;
    for (int step = 0; step < 20000; ++step) {
      const void* key = pool[rng() % pool.size()];
      const uint32_t op = rng() % 100;
      if (op < 55) {
        const uint32_t n = rng() % 1000;
        map.Set(key, n);
        model[key] = n;
      } else if (op < 99) {
        map.Erase(key);
        model.erase(key);
      } else {
        map.Clear();
        model.clear();
      }
      ASSERT_EQ(map.Size(), model.size()) << "stride " << stride << ", step " << step;
      const auto it = model.find(key);
      ASSERT_EQ(map.Find(key), it == model.end() ? TNodeNumberMap::kNone : it->second)
          << "stride " << stride << ", step " << step;
      if (step % 1000 == 0) ExpectSame(map, model, pool, "stride " + std::to_string(stride));
    }
    ExpectSame(map, model, pool, "stride " + std::to_string(stride) + ", end");
  }
}

// Clear empties the map and it fills again as a new one would.
TEST(NodeNumberMapTest, ClearThenRefill) {
  const std::vector<const void*> keys = Keys(500, 16);
  TNodeNumberMap map;
  for (size_t i = 0; i < keys.size(); ++i) map.Set(keys[i], static_cast<uint32_t>(i));
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  for (const void* k : keys) ASSERT_EQ(map.Find(k), TNodeNumberMap::kNone);
  std::unordered_map<const void*, uint32_t> model;
  for (size_t i = 0; i < keys.size(); i += 2) {
    map.Set(keys[i], static_cast<uint32_t>(i + 1));
    model[keys[i]] = static_cast<uint32_t>(i + 1);
  }
  ExpectSame(map, model, keys, "refilled");
}

}  // namespace
}  // namespace orvane
