// The reference model of the document store's walks, for the tests and the
// request fuzzer: Get, Put and Delete as plain scans. Every segment is
// matched by examining the children of each selected node in document order,
// one by one, with nothing kept from one call to the next and no index.
//
// The store (TOrvaneStore) must give what the model gives for every path on
// every document: the same result, the same reports through M, the same
// exception at the same point of the budget, the same document afterwards
// and the same charge (TRequestCharge). The model is the rule written
// plainly; the store is the rule written fast.
//
// Header only, so that every test program and the fuzzer can use it without
// a source of its own.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "common/lcodepage_unit.h"
#include "common/lrequest_unit.h"
#include "common/ltrace_unit.h"
#include "core/orvanepath_unit.h"
#include "core/orvanestore_detail.h"
#include "core/orvanestore_unit.h"

namespace orvane::model {

// One segment of a path as an operation uses it: its kind under that
// operation's table and its names and value in the document's UTF-8.
struct TModelSegment {
  bool Empty = false;  // CurPattern is empty: step up, or the going-up error
  bool AtEnd = false;  // nothing is left of the path here
  std::optional<TParseState> Kind;
  std::string Field, Attribute, Value;
};

// The state of one call of Get, Put or Delete: the segments of its path,
// parsed once each however many levels use them, and its budget.
//
// Segment K+1 is what follows segment K: its SuiteRequete, which for an empty
// segment is also "the path less its first character". So every level of
// every call sees a suffix of the path that starts at one of these segments,
// and a nested call or a step up is simply "the next segment".
class TModelRequest : public store_detail::TRequestMeter {
 public:
  TModelRequest(std::string_view Path, store_detail::TOperation Op, const TRequestBudget& Budget,
                TRequestCharge& Charge, TDocumentSize* Size = nullptr)
      : TRequestMeter(Op, Budget, Charge, Size), fPath(Path) {}

  const TModelSegment& Segment(size_t K) {
    while (fSegments.size() <= K) {
      if (!fSegments.empty() && fSegments.back().AtEnd) return fSegments.back();
      ParseNext();
    }
    return fSegments[K];
  }

 private:
  static std::string Utf8(std::string_view Escaped) { return AnsiToUtf8(UnescapeRequestChars(Escaped)); }

  void ParseNext() {
    const std::string_view rest = fPath.substr(fOffset);
    const TPathSegmentView p = SplitPathSegmentView(rest);
    TModelSegment& s = fSegments.emplace_back();
    s.Empty = p.Empty();
    s.AtEnd = rest.empty();
    s.Kind = Operation() == store_detail::TOperation::Put ? p.PutKind : p.GetDeleteKind;
    if (!s.Empty) {
      s.Field = Utf8(p.SearchedField);
      s.Attribute = Utf8(p.SearchedAttribute);
      s.Value = Utf8(p.SearchedValue);
    }
    fOffset += p.RestOffset;
  }

  std::string_view fPath;
  std::deque<TModelSegment> fSegments;  // a deque: references stay valid as it grows
  size_t fOffset = 0;                   // where the next segment to parse starts
};

// The attributes of the children a level examined since the last charge
// (see CONST_ATTRIBUTE_WORK), charged when a child passes its attribute test
// and when the level has examined its last child.
inline void ChargeAttributes(store_detail::TRequestMeter& Rq, uint64_t& Pending) {
  if (Pending) Rq.Work(Pending * CONST_ATTRIBUTE_WORK);
  Pending = 0;
}

// Get of APath below FromNode (see TOrvaneStore::Get), its charge left in Charge.
inline std::string ModelGet(pugi::xml_node FromNode, std::string_view APath, const TRequestBudget& Budget,
                            TRequestCharge& Charge) {
  using namespace store_detail;
  std::string result;
  TModelRequest rq(APath, TOperation::Get, Budget, Charge);

  // One level of Get: Node, its next child to examine, the segment it matches.
  struct TFrame {
    pugi::xml_node Node, Next;
    const TModelSegment* S;
    size_t Seg;
    uint64_t Pending = 0;  // attributes examined, not yet charged
  };
  std::vector<TFrame> stack;

  // Starts Get(Node, segment Seg). An empty segment steps up to the parent
  // with the path less its first character; a call that can only give the
  // empty text (null node, the document node's missing parent, an empty rest,
  // a segment of no kind) pushes nothing.
  auto call = [&](pugi::xml_node Node, size_t Seg) {
    for (;;) {
      if (!Node) return;
      const TModelSegment& s = rq.Segment(Seg);
      if (!s.Empty) {
        if (s.Kind) stack.push_back({Node, Node.first_child(), &s, Seg});
        return;
      }
      if (s.AtEnd) return;  // an empty path steps up to the top and finds nothing
      rq.Visit();
      Node = Node.parent();
      ++Seg;
    }
  };

  call(FromNode, 0);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    const pugi::xml_node cur = f.Next;
    if (!cur) {
      ChargeAttributes(rq, f.Pending);
      stack.pop_back();
      continue;
    }
    f.Next = cur.next_sibling();
    const TModelSegment& s = *f.S;
    rq.Visit(1, CompareBytes(s));
    if (TestsAttributes(s.Kind)) f.Pending += AttributeCount(cur);
    if (!SameText(DomNodeName(cur), s.Field)) continue;
    const size_t rest = f.Seg + 1;  // f is not used past a call: the stack may move
    switch (*s.Kind) {
      case TParseState::psField: call(cur, rest); break;
      case TParseState::psFieldFinal:
        if (const pugi::xml_node only = OnlyChild(cur)) {
          const size_t before = result.size();
          result += ';';
          AppendAnsi(result, DomNodeValue(only));
          rq.CheckResultSize(result.size());
          rq.Work(result.size() - before);
        }
        break;
      case TParseState::psFieldAttributeValue:
        if (HasAttributeValue(cur, s.Attribute, s.Value)) {
          ChargeAttributes(rq, f.Pending);
          call(cur, rest);
        }
        break;
      case TParseState::psFieldValue:
        if (const pugi::xml_node only = OnlyChild(cur); only && SameText(DomNodeValue(only), s.Value))
          call(cur, rest);
        break;
      default: break;
    }
  }
  return result;
}

// Put of APath below FromNode (see TOrvaneStore::Put), its charge left in
// Charge; Size, when given, the document's size, kept up and bounding it.
inline std::string ModelPut(pugi::xml_node FromNode, std::string_view APath, const TRequestBudget& Budget,
                            TRequestCharge& Charge, TDocumentSize* Size = nullptr) {
  using namespace store_detail;
  // The result shared by every level: each call empties it when it starts,
  // a last segment that found its element sets it to "ok".
  std::string result;
  if (!FromNode) return result;
  TModelRequest rq(APath, TOperation::Put, Budget, Charge, Size);

  struct TFrame {
    pugi::xml_node Node, Next;
    const TModelSegment* S;
    size_t Seg;
    bool FoundField = false;  // some child bears the segment's name
    bool FoundValue = false;  // some such child also passed the attribute test
    bool LoopDone = false;    // the children are done (and a missing element made)
    uint64_t Pending = 0;     // attributes examined, not yet charged
  };
  std::vector<TFrame> stack;

  // Starts Put(Node, segment Seg). An empty segment is the going-up error. A
  // segment of no kind selects and creates nothing: no level is pushed.
  auto call = [&](pugi::xml_node Node, size_t Seg) {
    result.clear();
    const TModelSegment& s = rq.Segment(Seg);
    if (s.Empty) {
      M.Error(std::string(CONST_PUT_GOING_UP_ERROR));
      return;
    }
    if (s.Kind) stack.push_back({Node, Node.first_child(), &s, Seg});
  };

  call(FromNode, 0);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.LoopDone) {
      stack.pop_back();
      continue;
    }
    const TModelSegment& s = *f.S;
    const TParseState kind = *s.Kind;
    const size_t rest = f.Seg + 1;  // f is not used past a call: the stack may move

    if (const pugi::xml_node cur = f.Next) {
      // Nested calls only change cur's subtree, so the next sibling stays.
      f.Next = cur.next_sibling();
      rq.Visit(1, CompareBytes(s));
      if (TestsAttributes(s.Kind)) f.Pending += AttributeCount(cur);
      if (!SameText(DomNodeName(cur), s.Field)) continue;
      f.FoundField = true;
      switch (kind) {
        case TParseState::psField: call(cur, rest); break;
        case TParseState::psFieldValueFinal:
          if (!s.Value.empty()) {
            rq.Work(s.Value.size());
            const pugi::xml_node first = cur.first_child();
            if (!first) {
              RequireChildAllowed(cur, pugi::node_pcdata, "a text");
              RequireText(s.Value);
              rq.Added(1, s.Value.size());
              AppendText(cur, s.Value);
            } else if (!first.next_sibling()) {
              SetNodeValue(first, s.Value, rq);
            } else {
              M.Error(std::string(CONST_PUT_MULTIFIELD_ERROR));
            }
          }
          result = "ok";
          break;
        case TParseState::psFieldAttributeValue:
          if (HasAttributeValue(cur, s.Attribute, s.Value)) {
            f.FoundValue = true;
            ChargeAttributes(rq, f.Pending);
            call(cur, rest);
          }
          break;
        default: break;
      }
      continue;
    }

    // The children are done: create the element when none was found.
    ChargeAttributes(rq, f.Pending);
    f.LoopDone = true;
    if (f.FoundField && !(kind == TParseState::psFieldAttributeValue && !f.FoundValue)) continue;
    // The element is refused before it is attached; what it holds, after.
    RequireChildAllowed(f.Node, pugi::node_element, "the element ", &s.Field);
    RequireName(s.Field, "element");
    rq.Visit(1, CreatedBytes(s));
    if (TestsAttributes(s.Kind)) rq.Work(CONST_CREATED_ATTRIBUTE_WORK);
    rq.Added(1, s.Field.size());
    pugi::xml_node newNode = f.Node.append_child(s.Field.c_str());
    if (!newNode) throw EXmlError("TOrvaneStore.Put: out of memory");
    RequireNewContent(kind, s);
    AddedContent(rq, kind, s);
    if (kind == TParseState::psFieldAttributeValue &&
        !newNode.append_attribute(s.Attribute.c_str()).set_value(s.Value.c_str()))
      throw EXmlError("TOrvaneStore.Put: out of memory");
    if (kind == TParseState::psFieldValueFinal)
      AppendText(newNode, s.Value);
    else
      call(newNode, rest);
  }
  return result;
}

// Delete of APath below FromNode (see TOrvaneStore::Delete), its charge left
// in Charge; Size, when given, the document's size, kept up.
inline std::string ModelDelete(pugi::xml_node FromNode, std::string_view APath, const TRequestBudget& Budget,
                               TRequestCharge& Charge, TDocumentSize* Size = nullptr) {
  using namespace store_detail;
  TModelRequest rq(APath, TOperation::Delete, Budget, Charge, Size);

  // What the levels of this call know of a node that some level walks: how
  // many levels walk it, how many of its children were removed so far, and
  // whether it was removed itself (its levels then stop without touching it).
  struct TNodeState {
    int32_t Levels = 0;
    uint64_t ChildRemovals = 0;
    bool Removed = false;
  };
  std::unordered_map<pugi::xml_node_struct*, TNodeState> states;

  struct TFrame {
    pugi::xml_node Node, Next;  // Next is the child at position Index
    size_t Index;
    const TModelSegment* S;
    size_t Seg;
    TNodeState* State;      // stable: unordered_map never moves its elements
    uint64_t SeenRemovals;  // State->ChildRemovals when Next was taken
    uint64_t Pending = 0;   // attributes examined, not yet charged
  };
  std::vector<TFrame> stack;

  auto call = [&](pugi::xml_node Node, size_t Seg) {
    for (;;) {
      if (!Node) return;
      const TModelSegment& s = rq.Segment(Seg);
      if (!s.Empty) {
        if (s.Kind) {
          TNodeState& st = states[Node.internal_object()];
          ++st.Levels;
          stack.push_back({Node, Node.first_child(), 0, &s, Seg, &st, st.ChildRemovals});
        }
        return;
      }
      if (s.AtEnd) return;  // an empty path steps up to the top and removes nothing
      rq.Visit();
      Node = Node.parent();
      ++Seg;
    }
  };
  auto pop = [&] {
    TFrame& f = stack.back();
    if (--f.State->Levels == 0) states.erase(f.Node.internal_object());
    stack.pop_back();
  };
  // Removes Child of Parent with its subtree, leaf first (pugixml's own
  // removal recurses once per level), marking every walked node it removes.
  auto remove = [&](TNodeState& ParentState, pugi::xml_node Parent, pugi::xml_node Child) {
    RequireRemovable(Parent, Child);
    const bool watch = states.size() > 1;  // some level walks a node other than Parent
    uint64_t removed = 0;
    uint64_t held = 0;
    pugi::xml_node n = Child;
    for (;;) {
      while (const pugi::xml_node last = n.last_child()) n = last;
      const bool done = n == Child;
      pugi::xml_node up = done ? Parent : n.parent();
      held += NodeHeld(n);
      if (watch) {
        const auto it = states.find(n.internal_object());
        if (it != states.end()) it->second.Removed = true;
      }
      up.remove_child(n);
      ++removed;
      if (done) break;
      n = up;
    }
    ++ParentState.ChildRemovals;
    rq.Removed(held);
    rq.Visit(removed);  // after the removal: a subtree is never left half removed
  };

  call(FromNode, 0);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.State->Removed) {  // a step-up removed this level's node: it stops
      pop();
      continue;
    }
    if (f.State->ChildRemovals != f.SeenRemovals) {
      // A nested call removed children of this node. Positions are not
      // adjusted: the loop goes on with the child now at the next position.
      f.SeenRemovals = f.State->ChildRemovals;
      f.Next = f.Node.first_child();
      for (size_t i = 0; i < f.Index && f.Next; ++i) {
        rq.Visit();
        f.Next = f.Next.next_sibling();
      }
    }
    const pugi::xml_node cur = f.Next;
    if (!cur) {
      ChargeAttributes(rq, f.Pending);
      pop();
      continue;
    }
    f.Next = cur.next_sibling();
    ++f.Index;
    const TModelSegment& s = *f.S;
    rq.Visit(1, CompareBytes(s));
    if (TestsAttributes(s.Kind)) f.Pending += AttributeCount(cur);
    if (!SameText(DomNodeName(cur), s.Field)) continue;
    const size_t rest = f.Seg + 1;  // f is not used past a call: the stack may move
    switch (*s.Kind) {
      case TParseState::psField: call(cur, rest); break;
      case TParseState::psFieldFinal:
        remove(*f.State, f.Node, cur);
        pop();  // only the first child of that name is removed at this level
        break;
      case TParseState::psFieldAttributeValue:
        if (HasAttributeValue(cur, s.Attribute, s.Value)) {
          ChargeAttributes(rq, f.Pending);
          call(cur, rest);
        }
        break;
      case TParseState::psFieldValue:
        if (const pugi::xml_node only = OnlyChild(cur); only && SameText(DomNodeValue(only), s.Value))
          call(cur, rest);
        break;
      default: break;
    }
  }
  return std::string();
}

// A document worked on by the model, with the store's budget and charge:
// what a test sets beside a TOrvaneStore holding the same document.
class TModelStore {
 public:
  // Reads Xml as the tests read their documents into a store; false when it
  // does not parse.
  bool Load(const std::string& Xml, unsigned ParseOptions) {
    const bool read = static_cast<bool>(fDoc.load_string(Xml.c_str(), ParseOptions));
    fSize.Held = store_detail::SubtreeHeld(fDoc);
    return read;
  }
  // The document, for changes of any kind: its size is counted again.
  pugi::xml_document& Document() {
    fSizeKnown = false;
    return fDoc;
  }
  pugi::xml_node DocumentNode() const { return fDoc; }
  pugi::xml_node StartNode() const { return fDoc.document_element(); }

  std::string Get(pugi::xml_node FromNode, std::string_view APath) {
    return ModelGet(FromNode, APath, fBudget, fLastCharge);
  }
  std::string Put(pugi::xml_node FromNode, std::string_view APath) {
    return ModelPut(FromNode, APath, fBudget, fLastCharge, &Size());
  }
  std::string Delete(pugi::xml_node FromNode, std::string_view APath) {
    return ModelDelete(FromNode, APath, fBudget, fLastCharge, &Size());
  }

  void SetDocumentLimit(uint64_t Bytes) { fSize.Limit = Bytes; }
  uint64_t DocumentHeld() { return Size().Held; }
  void SetRequestBudget(const TRequestBudget& Budget) { fBudget = Budget; }
  const TRequestCharge& LastCharge() const { return fLastCharge; }

 private:
  TDocumentSize& Size() {
    if (!fSizeKnown) fSize.Held = store_detail::SubtreeHeld(fDoc);
    fSizeKnown = true;
    return fSize;
  }

  pugi::xml_document fDoc;
  TRequestBudget fBudget;
  TRequestCharge fLastCharge;
  TDocumentSize fSize;
  bool fSizeKnown = true;
};

}  // namespace orvane::model
