// TKeyedIndexes: which parents have an index, and that each change told to
// it reaches the index of the parent it concerns (the change's own parent,
// and its parent's parent when a child count is a value); worn and crowded
// indexes are tidied between operations.
#include "core/orvanekeyed_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// The children of Index's parent that a lookup by value finds from position
// 0, by their position.
std::vector<uint32_t> ValuePositions(TChildIndex* Index, const char* Name, const char* Value) {
  std::vector<uint32_t> positions;
  TSlotList* list = Index->ByValue(Name, Value);
  pugi::xml_node child;
  uint32_t pos = 0;
  for (uint32_t at = 0; Index->NextAt(list, TKeyKind::Value, at, child, pos); at = pos + 1)
    positions.push_back(pos);
  return positions;
}

// <root><list><a>v0</a><a>v1</a>...</list><other/></root>, Rows rows whose
// value is v(i % 5).
struct TDocument {
  explicit TDocument(int Rows) {
    root = doc.append_child("root");
    list = root.append_child("list");
    for (int i = 0; i < Rows; ++i)
      list.append_child("a").append_child(pugi::node_pcdata).set_value(("v" + std::to_string(i % 5)).c_str());
    other = root.append_child("other");
  }
  pugi::xml_node Row(int I) const {
    pugi::xml_node row = list.first_child();
    for (; I > 0; --I) row = row.next_sibling();
    return row;
  }
  pugi::xml_document doc;
  pugi::xml_node root, list, other;
};

TEST(KeyedIndexesTest, ParentsGetAnIndexWhenScannedMany) {
  TDocument d(40);
  TKeyedIndexes indexes;
  EXPECT_TRUE(indexes.Empty());
  EXPECT_EQ(indexes.ForWalk(d.list), nullptr);
  EXPECT_EQ(indexes.ForAhead(d.list), nullptr);
  indexes.ScannedMany(d.list);
  TChildIndex* index = indexes.ForWalk(d.list);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(indexes.ForAhead(d.list), index);
  EXPECT_EQ(index->Count(), 40u);
  EXPECT_EQ(indexes.ForWalk(d.root), nullptr);  // only the parent scanned
  indexes.ScannedMany(d.list);                  // an index already built does not move
  EXPECT_EQ(indexes.ForWalk(d.list), index);
  EXPECT_EQ(indexes.IndexCount(), 1u);
  indexes.ScannedMany(d.root);
  EXPECT_EQ(indexes.IndexCount(), 2u);
  indexes.Forget(d.root.internal_object());
  EXPECT_EQ(indexes.ForWalk(d.root), nullptr);
  EXPECT_EQ(indexes.ForWalk(d.list), index);
  indexes.Clear();
  EXPECT_TRUE(indexes.Empty());
  EXPECT_EQ(indexes.ForWalk(d.list), nullptr);
}

// Each change reaches the index of its parent, and a change in the number of
// a node's children reaches its parent's index as a change of its value: a
// row with a second child has no value any more.
TEST(KeyedIndexesTest, ChangesReachTheIndexesTheyConcern) {
  TDocument d(40);
  TKeyedIndexes indexes;
  indexes.ScannedMany(d.list);
  indexes.ScannedMany(d.Row(3));  // a row's own index (its one text child)
  TChildIndex* list = indexes.ForWalk(d.list);
  ASSERT_EQ(ValuePositions(list, "a", "v3"), (std::vector<uint32_t>{3, 8, 13, 18, 23, 28, 33, 38}));

  // A child appended to a row: the row's index has it, the list's index
  // sees the row lose its value.
  pugi::xml_node extra = d.Row(3).append_child("b");
  indexes.Appended(d.Row(3), extra);
  EXPECT_EQ(indexes.ForWalk(d.Row(3))->Count(), 2u);
  EXPECT_EQ(ValuePositions(list, "a", "v3"), (std::vector<uint32_t>{8, 13, 18, 23, 28, 33, 38}));

  // Removed again: the row has its value back, at its place.
  indexes.Removing(d.Row(3), extra);
  d.Row(3).remove_child(extra);
  indexes.Removed(d.Row(3));
  EXPECT_EQ(indexes.ForWalk(d.Row(3))->Count(), 1u);
  EXPECT_EQ(ValuePositions(list, "a", "v3"), (std::vector<uint32_t>{3, 8, 13, 18, 23, 28, 33, 38}));

  // A new value.
  d.Row(8).first_child().set_value("v1");
  indexes.ValueChanged(d.Row(8));
  EXPECT_EQ(ValuePositions(list, "a", "v3"), (std::vector<uint32_t>{3, 13, 18, 23, 28, 33, 38}));
  EXPECT_EQ(ValuePositions(list, "a", "v1"), (std::vector<uint32_t>{1, 6, 8, 11, 16, 21, 26, 31, 36}));

  // A row appended and a row removed: positions after it move down.
  pugi::xml_node row = d.list.append_child("a");
  row.append_child(pugi::node_pcdata).set_value("v3");
  indexes.Appended(d.list, row);
  indexes.Removing(d.list, d.Row(0));
  d.list.remove_child(d.Row(0));
  indexes.Removed(d.list);
  EXPECT_EQ(list->Count(), 40u);
  EXPECT_EQ(ValuePositions(list, "a", "v3"), (std::vector<uint32_t>{2, 12, 17, 22, 27, 32, 37, 39}));

  // Changes under parents without an index change nothing.
  pugi::xml_node o = d.other.append_child("o");
  indexes.Appended(d.other, o);
  indexes.ValueChanged(d.other);
  EXPECT_EQ(indexes.IndexCount(), 2u);
  EXPECT_EQ(indexes.ForWalk(d.other), nullptr);
}

// Between operations, Tidy drops the indexes worn by removals and value
// changes (they are built again when a walk next scans many children) and
// the attribute lookups of the indexes that walks found crowded.
TEST(KeyedIndexesTest, TidyDropsWornIndexesAndCrowdedLookups) {
  TDocument d(200);
  pugi::xml_document second;
  pugi::xml_node hub = second.append_child("hub");
  for (int i = 0; i < 40; ++i) hub.append_child("a").append_attribute("k") = std::to_string(i).c_str();
  TKeyedIndexes indexes;
  indexes.ScannedMany(d.list);
  indexes.ScannedMany(hub);
  TChildIndex* hubIndex = indexes.ForWalk(hub);
  for (size_t i = 0; i <= CONST_KEYED_MAX_ATTRIBUTE_NAMES; ++i)
    hubIndex->ByAttribute("a", "made-up" + std::to_string(i), "1");
  EXPECT_EQ(indexes.AttributeLookupCount(), CONST_KEYED_MAX_ATTRIBUTE_NAMES + 1);
  indexes.Tidy();  // no walk has found the hub crowded yet
  EXPECT_EQ(indexes.AttributeLookupCount(), CONST_KEYED_MAX_ATTRIBUTE_NAMES + 1);
  ASSERT_EQ(indexes.ForWalk(hub), hubIndex);  // finds it crowded
  indexes.Tidy();
  EXPECT_EQ(indexes.AttributeLookupCount(), 0u);
  EXPECT_EQ(indexes.ForWalk(hub), hubIndex);  // the index itself stays

  // Rows removed until the list's index is worn: it stays until Tidy.
  int removed = 0;
  while (!indexes.ForWalk(d.list)->Worn()) {
    indexes.Removing(d.list, d.list.first_child());
    d.list.remove_child(d.list.first_child());
    indexes.Removed(d.list);
    ++removed;
  }
  EXPECT_NE(indexes.ForWalk(d.list), nullptr);
  indexes.Tidy();
  EXPECT_EQ(indexes.ForWalk(d.list), nullptr);
  EXPECT_EQ(indexes.ForWalk(hub), hubIndex);
  indexes.ScannedMany(d.list);  // built again, from the rows that remain
  EXPECT_EQ(indexes.ForWalk(d.list)->Count(), static_cast<uint32_t>(200 - removed));
  EXPECT_FALSE(indexes.ForWalk(d.list)->Worn());
  indexes.Tidy();
  EXPECT_NE(indexes.ForWalk(d.list), nullptr);

  // Values changed back and forth wear an index the same way.
  int changes = 0;
  for (; changes < 2000 && !indexes.ForWalk(d.list)->Worn(); ++changes) {
    TChildIndex* index = indexes.ForWalk(d.list);
    ValuePositions(index, "a", "v0");  // lookups by value are built
    pugi::xml_node row = d.list.first_child();
    row.first_child().set_value(changes % 2 ? "v0" : "w");
    indexes.ValueChanged(row);
  }
  EXPECT_GT(changes, 0);
  EXPECT_TRUE(indexes.ForWalk(d.list)->Worn());
  indexes.Tidy();
  EXPECT_EQ(indexes.ForWalk(d.list), nullptr);
}

}  // namespace
}  // namespace orvane
