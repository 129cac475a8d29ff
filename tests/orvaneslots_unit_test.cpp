// TSlots against a std::vector: the slot held in place, the move to the heap
// at the second slot, and every insertion position through several growths.
#include "core/orvaneslots_unit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace orvane {
namespace {

// A list owns its heap block: copying it would free the block twice.
static_assert(!std::is_copy_constructible_v<TSlots>);
static_assert(!std::is_copy_assignable_v<TSlots>);

void ExpectSame(const TSlots& Slots, const std::vector<uint32_t>& Model, const std::string& Where) {
  ASSERT_EQ(Slots.size(), Model.size()) << Where;
  EXPECT_EQ(Slots.empty(), Model.empty()) << Where;
  EXPECT_EQ(static_cast<size_t>(Slots.end() - Slots.begin()), Model.size()) << Where;
  for (size_t i = 0; i < Model.size(); ++i) {
    ASSERT_EQ(Slots[i], Model[i]) << Where << ", at " << i;
    ASSERT_EQ(Slots.begin()[i], Model[i]) << Where << ", at " << i;
  }
}

TEST(SlotsTest, StartsEmpty) {
  TSlots slots;
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(slots.size(), 0u);
  EXPECT_EQ(slots.begin(), slots.end());
}

// The first inserts, each at every position they may go: the one slot in
// place, then the second (the move to the heap) before and after it, then
// the third and the fifth (growths of the heap block).
TEST(SlotsTest, InsertAtEveryPositionOfSmallLists) {
  for (size_t size = 0; size <= 9; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      const std::string where = "size " + std::to_string(size) + ", insert at " + std::to_string(at);
      TSlots slots;
      std::vector<uint32_t> model;
      for (uint32_t i = 0; i < size; ++i) {
        slots.push_back(10 * i + 10);
        model.push_back(10 * i + 10);
      }
      ExpectSame(slots, model, where + ", before");
      slots.insert(slots.begin() + at, 7);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), 7);
      ExpectSame(slots, model, where);
    }
  }
}

// Kept ascending as a child index keeps its lists: each slot goes in at its
// place (lower bound), in random order, through many growths; values span
// the whole 32-bit range.
TEST(SlotsTest, SortedInsertsAgreeWithAVector) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    TSlots slots;
    std::vector<uint32_t> model;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t slot = i % 5 == 0 ? UINT32_MAX - rng() % 4 : rng();
      uint32_t* at = std::lower_bound(slots.begin(), slots.end(), slot);
      slots.insert(at, slot);
      model.insert(std::lower_bound(model.begin(), model.end(), slot), slot);
      if (i < 40 || i % 500 == 0)
        ExpectSame(slots, model, "seed " + std::to_string(seed) + ", " + std::to_string(i));
    }
    ExpectSame(slots, model, "seed " + std::to_string(seed));
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
  }
}

// Writing through begin() changes the slot in place, held in place or not.
TEST(SlotsTest, WritesThroughIterators) {
  for (const size_t size : {1u, 2u, 17u}) {
    TSlots slots;
    for (uint32_t i = 0; i < size; ++i) slots.push_back(i);
    for (uint32_t& s : slots) s += 100;
    for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(slots[i], i + 100) << size;
  }
}

}  // namespace
}  // namespace orvane
