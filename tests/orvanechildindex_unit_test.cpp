// TChildIndex against a scan of the parent's children: whatever children are
// appended, removed or given other values (each change told to the index),
// the first candidate at or after any position, and its position, are those
// the scan finds, and so are the attributes of any run of children.
#include "core/orvanechildindex_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/orvanexml_names.h"

namespace orvane {
namespace {

// One lookup: its kind and the texts of its key.
struct TKey {
  TKeyKind Kind;
  std::string Name, Attribute, Value;
};

std::string Describe(const TKey& K) {
  const char* kinds[] = {"name", "attribute", "value"};
  return std::string(kinds[static_cast<int>(K.Kind)]) + " " + K.Name + " " + K.Attribute + "=" + K.Value;
}

// What the scan selects: the DOM node name is Name and, for an attribute
// key, the child is an element whose first attribute named Attribute has the
// value Value; for a value key, the child has exactly one child, whose node
// value is Value.
bool Selects(pugi::xml_node Child, const TKey& K) {
  if (K.Name != DomNodeName(Child)) return false;
  switch (K.Kind) {
    case TKeyKind::Name: return true;
    case TKeyKind::Attribute:
      if (Child.type() != pugi::node_element) return false;
      for (pugi::xml_attribute a = Child.first_attribute(); a; a = a.next_attribute())
        if (K.Attribute == a.name()) return K.Value == a.value();
      return false;
    case TKeyKind::Value: {
      const pugi::xml_node only = Child.first_child();
      return only && !only.next_sibling() && K.Value == DomNodeValue(only);
    }
  }
  return false;
}

TSlotList* Lookup(TChildIndex& Index, const TKey& K) {
  switch (K.Kind) {
    case TKeyKind::Name: return Index.ByName(K.Name);
    case TKeyKind::Attribute: return Index.ByAttribute(K.Name, K.Attribute, K.Value);
    case TKeyKind::Value: return Index.ByValue(K.Name, K.Value);
  }
  return nullptr;
}

// Every candidate of K from position From on, as (child, position) pairs, by
// the index (NextAt from each one found) and by the scan.
using TFound = std::vector<std::pair<pugi::xml_node_struct*, uint32_t>>;
TFound ByIndex(TChildIndex& Index, const TKey& K, uint32_t From) {
  TFound found;
  TSlotList* list = Lookup(Index, K);
  pugi::xml_node child;
  uint32_t pos = 0;
  for (uint32_t at = From; Index.NextAt(list, K.Kind, at, child, pos); at = pos + 1) {
    found.emplace_back(child.internal_object(), pos);
    if (found.size() > 10000) break;  // a cycle would never end
  }
  return found;
}
TFound ByScan(pugi::xml_node Parent, const TKey& K, uint32_t From) {
  TFound found;
  uint32_t pos = 0;
  for (pugi::xml_node c = Parent.first_child(); c; c = c.next_sibling(), ++pos)
    if (pos >= From && Selects(c, K)) found.emplace_back(c.internal_object(), pos);
  return found;
}

// The attributes of the children at positions From to To (excluded), by scan.
uint64_t AttributesByScan(pugi::xml_node Parent, uint32_t From, uint32_t To) {
  uint64_t n = 0;
  uint32_t pos = 0;
  for (pugi::xml_node c = Parent.first_child(); c; c = c.next_sibling(), ++pos)
    if (pos >= From && pos < To)
      for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) ++n;
  return n;
}

uint32_t ChildCount(pugi::xml_node Parent) {
  uint32_t n = 0;
  for (pugi::xml_node c = Parent.first_child(); c; c = c.next_sibling()) ++n;
  return n;
}

// Children over a small alphabet, so that keys are shared by many of them:
// elements a, b, c with attributes k (sometimes twice: only the first
// counts) and j, and no, one, an empty or two children; text nodes and
// comments among them.
class TChildMaker {
 public:
  explicit TChildMaker(uint32_t Seed) : fRng(Seed) {}
  uint32_t Pick(uint32_t N) { return fRng() % N; }

  void Fill(pugi::xml_node Child) {
    static const char* const values[] = {"1", "2", "3"};
    if (Pick(3)) Child.append_attribute("k") = values[Pick(3)];
    if (Pick(4) == 0) Child.append_attribute("j") = values[Pick(3)];
    if (Pick(6) == 0) Child.append_attribute("k") = values[Pick(3)];
    SetContent(Child);
  }
  // Gives Child none, one (a text, an empty text, an element) or two children.
  void SetContent(pugi::xml_node Child) {
    while (Child.first_child()) Child.remove_child(Child.first_child());
    static const char* const texts[] = {"v1", "v2", "v3", ""};
    switch (Pick(6)) {
      case 0: break;
      case 1:
      case 2:
      case 3: Child.append_child(pugi::node_pcdata).set_value(texts[Pick(4)]); break;
      case 4: Child.append_child("x"); break;
      default:
        Child.append_child(pugi::node_pcdata).set_value(texts[Pick(3)]);
        Child.append_child(pugi::node_comment).set_value("c");
    }
  }
  pugi::xml_node Append(pugi::xml_node Parent) {
    const uint32_t r = Pick(20);
    if (r < 3) {
      pugi::xml_node other = Parent.append_child(r < 2 ? pugi::node_pcdata : pugi::node_comment);
      other.set_value("v1");
      return other;
    }
    static const char* const names[] = {"a", "b", "c"};
    pugi::xml_node child = Parent.append_child(names[Pick(3)]);
    Fill(child);
    return child;
  }
  TKey RandomKey() {
    static const char* const names[] = {"a", "b", "c", "#text", "#comment", "z"};
    static const char* const attributes[] = {"k", "j", "q"};
    static const char* const values[] = {"1", "2", "3", "v1", "v2", "v3"};
    const std::string name = names[Pick(6)];
    switch (Pick(3)) {
      case 0: return {TKeyKind::Name, name, "", ""};
      case 1: return {TKeyKind::Attribute, name, attributes[Pick(3)], values[Pick(3)]};
      default: return {TKeyKind::Value, name, "", values[3 + Pick(3)]};
    }
  }

 private:
  std::mt19937 fRng;
};

// Random changes, each told to the index as the store tells it, and random
// lookups from random positions, on parents of several sizes; lookups of
// each kind are first made at a random moment, so they are built from
// documents that have already changed.
TEST(ChildIndexTest, AgreesWithTheScan) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TChildMaker maker(seed);
    pugi::xml_document doc;
    pugi::xml_node parent = doc.append_child("list");
    const uint32_t initial = seed % 3 == 0 ? 0 : 40 + maker.Pick(200);
    for (uint32_t i = 0; i < initial; ++i) maker.Append(parent);
    TChildIndex index(parent);
    for (int step = 0; step < 1500; ++step) {
      const uint32_t op = maker.Pick(10);
      const uint32_t count = ChildCount(parent);
      if (op < 2) {
        index.Append(maker.Append(parent));
      } else if (op < 4 && count > 0) {
        pugi::xml_node victim = parent.first_child();
        for (uint32_t i = maker.Pick(count); i > 0; --i) victim = victim.next_sibling();
        index.Remove(victim);
        parent.remove_child(victim);
      } else if (op < 5 && count > 0) {
        pugi::xml_node changed = parent.first_child();
        for (uint32_t i = maker.Pick(count); i > 0; --i) changed = changed.next_sibling();
        if (changed.type() != pugi::node_element) continue;
        maker.SetContent(changed);
        index.Refile(changed);
      } else {
        const TKey key = maker.RandomKey();
        const uint32_t from = maker.Pick(count + 2);
        const std::string where =
            "step " + std::to_string(step) + ", " + Describe(key) + " from " + std::to_string(from);
        ASSERT_EQ(ByIndex(index, key, from), ByScan(parent, key, from)) << where;
        // The attributes of a run of children, counted first at some moment
        // and kept up from then on.
        if (maker.Pick(3) == 0) {
          const uint32_t start = std::min(from, count);
          const uint32_t to = start + maker.Pick(count - start + 2);
          ASSERT_EQ(index.AttributesBetween(from, to), AttributesByScan(parent, from, to))
              << where << " to " << to;
        }
      }
      ASSERT_EQ(index.Count(), ChildCount(parent)) << "step " << step;
    }
  }
}

// Positions after removals: with children removed at the front, in the
// middle and at the end, position p is still the p-th child now, and a
// removal tells no lookup about children that were not its own.
TEST(ChildIndexTest, PositionsCountTheChildrenThatRemain) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> Removed;  // the original positions removed, in this order
  };
  const TCase cases[] = {
      {"first", {0}},
      {"last", {99}},
      {"front run", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"every other", {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}},
      {"middle, back to front", {60, 59, 58, 40, 20}},
      {"all but two", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    pugi::xml_document doc;
    pugi::xml_node parent = doc.append_child("list");
    std::vector<pugi::xml_node> original;
    for (int i = 0; i < 100; ++i) {
      pugi::xml_node child = parent.append_child(i % 2 ? "a" : "b");
      child.append_attribute("k") = std::to_string(i % 10).c_str();
      original.push_back(child);
    }
    TChildIndex index(parent);
    ASSERT_NE(index.ByName("a"), nullptr);  // built before the removals
    ASSERT_NE(index.ByAttribute("b", "k", "4"), nullptr);
    std::vector<uint32_t> removed = c.Removed;
    if (removed.empty())
      for (uint32_t i = 1; i < 99; ++i) removed.push_back(i);
    for (const uint32_t r : removed) {
      index.Remove(original[r]);
      parent.remove_child(original[r]);
    }
    EXPECT_EQ(index.Count(), 100 - removed.size());
    for (const TKey& key : {TKey{TKeyKind::Name, "a", "", ""}, TKey{TKeyKind::Name, "b", "", ""},
                            TKey{TKeyKind::Attribute, "b", "k", "4"},
                            TKey{TKeyKind::Attribute, "a", "k", "1"}, TKey{TKeyKind::Value, "a", "", "v1"}})
      for (uint32_t from = 0; from <= index.Count(); from += 7)
        EXPECT_EQ(ByIndex(index, key, from), ByScan(parent, key, from)) << Describe(key) << " from " << from;
  }
}

// A value that leaves a child's key and comes back finds the child once, at
// its place; the entries it left behind are stale, and enough of them (or of
// removed children) make the index worn.
TEST(ChildIndexTest, StaleEntriesAreSkippedAndWearTheIndex) {
  pugi::xml_document doc;
  pugi::xml_node parent = doc.append_child("list");
  std::vector<pugi::xml_node> children;
  for (int i = 0; i < 40; ++i) {
    pugi::xml_node child = parent.append_child("a");
    child.append_child(pugi::node_pcdata).set_value(i % 2 ? "v1" : "v2");
    children.push_back(child);
  }
  TChildIndex index(parent);
  const TKey v1{TKeyKind::Value, "a", "", "v1"};
  const TKey v2{TKeyKind::Value, "a", "", "v2"};
  ASSERT_EQ(ByIndex(index, v1, 0).size(), 20u);
  EXPECT_FALSE(index.Worn());
  // Child 3 goes from v1 to v2 and back, child 4 from v2 to no value.
  const struct {
    int Child;
    const char* Value;  // null: two children, no value
  } changes[] = {{3, "v2"}, {3, "v1"}, {3, "v2"}, {3, "v1"}, {4, nullptr}};
  for (const auto& change : changes) {
    pugi::xml_node child = children[change.Child];
    if (change.Value) {
      child.first_child().set_value(change.Value);
    } else {
      child.append_child("x");
    }
    index.Refile(child);
    for (const TKey& key : {v1, v2})
      ASSERT_EQ(ByIndex(index, key, 0), ByScan(parent, key, 0))
          << Describe(key) << " after child " << change.Child << " took "
          << (change.Value ? change.Value : "none");
  }
  EXPECT_FALSE(index.Worn());
  // Stale entries past the live children (and a margin) wear the index; the
  // lookups stay right all the same.
  int rounds = 0;
  for (; rounds < 400 && !index.Worn(); ++rounds) {
    pugi::xml_node child = children[static_cast<size_t>(rounds % 40)];
    if (!child.first_child().next_sibling()) {
      child.first_child().set_value(rounds / 40 % 2 ? "v1" : "v3");
      index.Refile(child);
    }
  }
  EXPECT_TRUE(index.Worn());
  EXPECT_GT(rounds, 40);  // not before the stale entries outnumber the children
  for (const TKey& key : {v1, v2, TKey{TKeyKind::Value, "a", "", "v3"}})
    EXPECT_EQ(ByIndex(index, key, 0), ByScan(parent, key, 0)) << Describe(key);

  // Removals wear an index too.
  pugi::xml_node big = doc.append_child("big");
  for (int i = 0; i < 200; ++i) big.append_child("a");
  TChildIndex bigIndex(big);
  int removed = 0;
  while (!bigIndex.Worn() && big.first_child()) {
    bigIndex.Remove(big.first_child());
    big.remove_child(big.first_child());
    ++removed;
  }
  EXPECT_TRUE(bigIndex.Worn());
  EXPECT_GT(removed, 100);  // more stale entries than live children, not sooner
  EXPECT_EQ(ByIndex(bigIndex, {TKeyKind::Name, "a", "", ""}, 0),
            ByScan(big, {TKeyKind::Name, "a", "", ""}, 0));
}

// Keys no child can have: a text holding NUL, an empty value, a name no
// child ever had. No list, so no candidate.
TEST(ChildIndexTest, KeysThatNoChildCanHave) {
  pugi::xml_document doc;
  pugi::xml_node parent = doc.append_child("list");
  for (int i = 0; i < 40; ++i) {
    pugi::xml_node child = parent.append_child("a");
    child.append_attribute("k") = "1";
    child.append_child(pugi::node_pcdata).set_value("v");
  }
  TChildIndex index(parent);
  const std::string nul("a\0", 2);
  const TKey cases[] = {
      {TKeyKind::Name, nul, "", ""},
      {TKeyKind::Name, "z", "", ""},
      {TKeyKind::Attribute, nul, "k", "1"},
      {TKeyKind::Attribute, "a", std::string("k\0", 2), "1"},
      {TKeyKind::Attribute, "a", "k", std::string("1\0", 2)},
      {TKeyKind::Attribute, "a", "q", "1"},
      {TKeyKind::Value, "a", "", ""},
      {TKeyKind::Value, nul, "", "v"},
      {TKeyKind::Value, "a", "", std::string("v\0", 2)},
  };
  for (const TKey& key : cases) EXPECT_EQ(Lookup(index, key), nullptr) << Describe(key);
  pugi::xml_node child;
  uint32_t pos = 0;
  EXPECT_FALSE(index.NextAt(nullptr, TKeyKind::Name, 0, child, pos));
  // A position past the children finds nothing, even for a key they all have.
  EXPECT_FALSE(index.NextAt(index.ByName("a"), TKeyKind::Name, 40, child, pos));
  EXPECT_TRUE(index.NextAt(index.ByName("a"), TKeyKind::Name, 39, child, pos));
  EXPECT_EQ(pos, 39u);
}

// The lookups by attribute are made per attribute name asked for, children
// bearing it or not; past CONST_KEYED_MAX_ATTRIBUTE_NAMES the index is
// crowded, and once they are dropped the next lookup builds them again.
TEST(ChildIndexTest, AttributeLookupsAreCountedAndCanBeDropped) {
  pugi::xml_document doc;
  pugi::xml_node parent = doc.append_child("list");
  for (int i = 0; i < 40; ++i) parent.append_child("a").append_attribute("k") = std::to_string(i).c_str();
  TChildIndex index(parent);
  EXPECT_EQ(index.AttributeLookups(), 0u);
  EXPECT_EQ(index.AheadAttributeLists("a", "k"), nullptr);  // reading ahead builds nothing
  EXPECT_EQ(index.AttributeLookups(), 0u);
  ASSERT_NE(index.ByAttribute("a", "k", "7"), nullptr);
  ASSERT_NE(index.ByAttribute("a", "k", "8"), nullptr);
  EXPECT_EQ(index.AttributeLookups(), 1u);
  for (size_t i = 0; index.AttributeLookups() <= CONST_KEYED_MAX_ATTRIBUTE_NAMES; ++i) {
    EXPECT_FALSE(index.Crowded()) << i;
    EXPECT_EQ(index.ByAttribute("a", "made-up" + std::to_string(i), "7"), nullptr);
  }
  EXPECT_TRUE(index.Crowded());
  index.DropAttributeLookups();
  EXPECT_EQ(index.AttributeLookups(), 0u);
  EXPECT_FALSE(index.Crowded());
  EXPECT_EQ(index.AheadAttributeLists("a", "k"), nullptr);
  const TKey k7{TKeyKind::Attribute, "a", "k", "7"};
  EXPECT_EQ(ByIndex(index, k7, 0), ByScan(parent, k7, 0));
  EXPECT_EQ(index.AttributeLookups(), 1u);
}

// Reading ahead: the lists of an attribute lookup that exists are those the
// lookup finds, and the child a list leads to first is the one NextAt finds
// first (a null node once that child is removed); nothing changes.
TEST(ChildIndexTest, ReadAheadFindsWhatTheLookupFinds) {
  pugi::xml_document doc;
  pugi::xml_node parent = doc.append_child("list");
  std::vector<pugi::xml_node> children;
  for (int i = 0; i < 60; ++i) {
    pugi::xml_node child = parent.append_child(i % 3 ? "a" : "b");
    child.append_attribute("k") = std::to_string(i % 7).c_str();
    children.push_back(child);
  }
  TChildIndex index(parent);
  TSlotList* list = index.ByAttribute("a", "k", "2");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(index.AheadAttributeLists("c", "k"), nullptr);  // no child named c
  EXPECT_EQ(index.AheadAttributeLists("a", "j"), nullptr);  // no lookup by j
  const TKeyLists* lists = index.AheadAttributeLists("a", "k");
  ASSERT_NE(lists, nullptr);
  int found = 0;
  for (int v = 0; v < 7; ++v) {
    const std::string value = std::to_string(v);
    const uint64_t hash = lists->AheadStart(value);
    const TSlotList* ahead = lists->AheadList(value, hash);
    if (!ahead) continue;  // not where it hashes to: reading ahead skips it
    EXPECT_EQ(ahead, index.ByAttribute("a", "k", value)) << value;
    ++found;
  }
  EXPECT_GT(found, 0);
  pugi::xml_node first;
  uint32_t pos = 0;
  ASSERT_TRUE(index.NextAt(list, TKeyKind::Attribute, 0, first, pos));
  index.AheadSlot(*list);
  EXPECT_EQ(index.AheadChild(*list), first);
  EXPECT_EQ(first, children[2]);
  index.Remove(first);
  parent.remove_child(first);
  EXPECT_EQ(index.AheadChild(*list), pugi::xml_node());  // removed, not yet skipped
  ASSERT_TRUE(index.NextAt(list, TKeyKind::Attribute, 0, first, pos));
  EXPECT_EQ(index.AheadChild(*list), first);
  EXPECT_EQ(first, children[16]);
  EXPECT_EQ(pos, 15u);  // one child before it was removed
}

}  // namespace
}  // namespace orvane
