// The walks of Get, Put and Delete. They select what a plain scan of every
// child, segment by segment, selects (the model of the tests,
// tests/orvanestore_model.h), with two differences that cannot be seen from
// outside:
//
// - A level over a node that has an index (TKeyedIndexes: built for nodes
//   with many children) asks it for the children that bear the segment's key,
//   in document order, with their positions, instead of examining every
//   child. The children in between would have been skipped by the scan
//   without any effect; they are counted as visits all the same, so the
//   budget ends a request at the same point as the scan.
// - The segments, stacks and Delete's bookkeeping live in a scratch that the
//   store keeps from one operation to the next, so a request allocates almost
//   nothing.
//
// Every change goes through the indexes' upkeep (Appended, Removing/Removed,
// ValueChanged) at once, so a level never reads an index that lags behind the
// document. Delete keeps the scan's positions: a level counts the position of
// the next child to examine, and after a nested removal that counter is not
// adjusted, exactly as the scan's loop.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/lcodepage_unit.h"
#include "common/ltrace_unit.h"
#include "core/orvanekeyed_unit.h"
#include "core/orvanepath_unit.h"
#include "core/orvanestore_detail.h"
#include "core/orvanestore_unit.h"

namespace orvane {

using namespace store_detail;

namespace {

// One segment of the request's path, parsed once: its kind under the
// operation's table, names and value in the document's UTF-8.
struct TKeyedSegment {
  bool Empty = false;  // CurPattern is empty: step up, or the going-up error
  bool AtEnd = false;  // nothing is left of the path here
  std::optional<TParseState> Kind;
  std::string Field, Attribute, Value;
  size_t End = std::string_view::npos;  // where in the path the "." that ends it stands; npos: last
};

// For Get and Delete, on a child of the segment's name met by a scan: whether
// it passes the segment's key (its attribute, or its value). A keyed walk
// meets only children that pass.
bool PassesKeyTest(pugi::xml_node Child, const TKeyedSegment& S) {
  if (*S.Kind == TParseState::psFieldAttributeValue) return HasAttributeValue(Child, S.Attribute, S.Value);
  const pugi::xml_node only = OnlyChild(Child);
  return only && SameText(DomNodeValue(only), S.Value);
}

// How a level walks its node's children: by a list of an index, or by scan.
struct TWalk {
  pugi::xml_node Node;
  pugi::xml_node Next;           // scan: the next child to examine
  TChildIndex* Index = nullptr;  // keyed: the node's index; null: scan
  TSlotList* List = nullptr;     // keyed: the candidates (null: none)
  TKeyKind Kind = TKeyKind::Name;
  uint32_t Pos = 0;         // position of the next child the scan examines
  size_t Seg = 0;           // the segment this level matches
  uint64_t Bytes = 0;       // what the segment compares each child with (CompareBytes)
  bool Attributes = false;  // the segment tests attributes (CONST_ATTRIBUTE_WORK)
  uint64_t Pending = 0;     // scan: attributes of the children examined, not yet charged
};

struct TNodeState {
  int32_t Levels = 0;
  uint64_t ChildRemovals = 0;
  bool Removed = false;
};

struct TDeleteFrame {
  TWalk W;
  uint32_t State;         // index into the scratch's states
  uint64_t SeenRemovals;  // the state's ChildRemovals when W was last used
};

struct TPutFrame {
  TWalk W;
  bool FoundField = false;
  bool FoundValue = false;
  bool LoopDone = false;
};

// Past these sizes a scratch gives its memory back after the operation: one
// huge request must not keep it for good.
inline constexpr size_t kKeepSegments = 4096;
inline constexpr size_t kKeepFrames = 4096;

}  // namespace

struct TOrvaneStore::TScratch {
  bool InUse = false;
  std::vector<TKeyedSegment> Segments;  // the operation's, their memory kept for the next one
  std::string Unescaped;
  std::vector<TWalk> GetStack;
  std::vector<TPutFrame> PutStack;
  std::vector<TDeleteFrame> DeleteStack;
  TNodeNumberMap StateOf;  // node walked by a Delete level -> index in States
  std::vector<TNodeState> States;
  std::vector<uint32_t> FreeStates;

  void Trim() {
    if (Segments.size() > kKeepSegments) std::vector<TKeyedSegment>().swap(Segments);
    if (GetStack.capacity() > kKeepFrames) std::vector<TWalk>().swap(GetStack);
    if (PutStack.capacity() > kKeepFrames) std::vector<TPutFrame>().swap(PutStack);
    if (DeleteStack.capacity() > kKeepFrames) std::vector<TDeleteFrame>().swap(DeleteStack);
    if (States.capacity() > kKeepFrames) {
      std::vector<TNodeState>().swap(States);
      std::vector<uint32_t>().swap(FreeStates);
      StateOf = TNodeNumberMap();
    }
  }
};

// The store's scratch for one operation, or a fresh one when an operation is
// already using it (a report's box that ran another operation).
class TOrvaneStore::TScratchLease {
 public:
  explicit TScratchLease(TOrvaneStore& Store) {
    if (!Store.fScratch) Store.fScratch = std::make_unique<TScratch>();
    if (Store.fScratch->InUse) {
      fOwn = std::make_unique<TScratch>();
      fScratch = fOwn.get();
    } else {
      fScratch = Store.fScratch.get();
    }
    fScratch->InUse = true;
  }
  ~TScratchLease() {
    fScratch->InUse = false;
    fScratch->Trim();
  }
  TScratchLease(const TScratchLease&) = delete;
  TScratchLease& operator=(const TScratchLease&) = delete;
  // True when another operation of the store is under way (its levels hold
  // indexes and lists: nothing may be dropped).
  bool Nested() const { return fOwn != nullptr; }
  TScratch& operator*() const { return *fScratch; }
  TScratch* operator->() const { return fScratch; }

 private:
  TScratch* fScratch;
  std::unique_ptr<TScratch> fOwn;
};

TOrvaneStore::TOrvaneStore() = default;
TOrvaneStore::~TOrvaneStore() = default;

namespace {

// A part of a path that reads as it stands: no escape, no 8-bit character
// (its text in the document is then the same bytes).
bool Plain(std::string_view Part) {
  return std::all_of(Part.begin(), Part.end(),
                     [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
}

// Part of a path in the document's UTF-8: most parts are plain, and stay as
// they are.
void ToUtf8(std::string& Out, std::string_view Escaped, std::string& Unescaped) {
  if (Plain(Escaped)) {
    Out.assign(Escaped);
    return;
  }
  Unescaped.clear();
  AppendUnescaped(Unescaped, Escaped);
  Out.clear();
  AppendAnsiToUtf8(Out, Unescaped);
}

// Parses the segment that Rest, the part of a path from Offset on, begins
// with into S, under Op's table. Returns how far the next segment is from
// Offset.
size_t ParseSegment(std::string_view Rest, size_t Offset, TOperation Op, TKeyedSegment& S,
                    std::string& Unescaped) {
  const TPathSegmentView p = SplitPathSegmentView(Rest);
  S.Empty = p.Empty();
  S.AtEnd = Rest.empty();
  S.Kind = Op == TOperation::Put ? p.PutKind : p.GetDeleteKind;
  S.End = p.IsLast ? std::string_view::npos : Offset + p.CurPattern.size();
  S.Field.clear();
  S.Attribute.clear();
  S.Value.clear();
  if (!S.Empty) {
    ToUtf8(S.Field, p.SearchedField, Unescaped);
    ToUtf8(S.Attribute, p.SearchedAttribute, Unescaped);
    ToUtf8(S.Value, p.SearchedValue, Unescaped);
  }
  return p.RestOffset;
}

// The state of one keyed operation: its path's segments, parsed as levels
// first need them, and its budget. Segment K+1 is what follows segment K:
// its SuiteRequete, which for an empty segment is also "the path less its
// first character".
class TKeyedRequest : public TRequestMeter {
 public:
  TKeyedRequest(std::string_view Path, TOperation Op, const TRequestBudget& Budget, TRequestCharge& Charge,
                std::vector<TKeyedSegment>& Segments, std::string& Unescaped, TDocumentSize* Size = nullptr)
      : TRequestMeter(Op, Budget, Charge, Size), fPath(Path), fSegments(Segments), fUnescaped(Unescaped) {}

  TKeyedRequest(const TKeyedRequest&) = delete;
  TKeyedRequest& operator=(const TKeyedRequest&) = delete;

  // Segment K. The reference holds until the next call.
  const TKeyedSegment& Segment(size_t K) {
    while (fCount <= K) {
      if (fCount && fSegments[fCount - 1].AtEnd) return fSegments[fCount - 1];
      ParseNext();
    }
    return fSegments[K];
  }

 private:
  void ParseNext() {
    if (fCount == fSegments.size()) fSegments.emplace_back();
    const size_t restOffset =
        ParseSegment(fPath.substr(fOffset), fOffset, Operation(), fSegments[fCount], fUnescaped);
    ++fCount;  // only once it is whole
    fOffset += restOffset;
  }

  std::string_view fPath;
  std::vector<TKeyedSegment>& fSegments;  // the first fCount are this path's
  std::string& fUnescaped;
  size_t fCount = 0;
  size_t fOffset = 0;
};

// A level over Node matching segment S (number Seg): keyed when Node has an
// index and S's key can be looked up, a scan otherwise.
TWalk StartWalk(TKeyedIndexes& Indexes, pugi::xml_node Node, const TKeyedSegment& S, size_t Seg) {
  TWalk w;
  w.Node = Node;
  w.Seg = Seg;
  w.Bytes = CompareBytes(S);
  w.Attributes = TestsAttributes(S.Kind);
  TChildIndex* index = Indexes.ForWalk(Node);
  // Only a scan reads Next (a keyed walk stays keyed).
  if (!index || (*S.Kind == TParseState::psFieldValue && S.Value.empty())) {
    w.Next = Node.first_child();
    return w;
  }
  switch (*S.Kind) {
    case TParseState::psField:
    case TParseState::psFieldFinal:
    case TParseState::psFieldValueFinal:
      w.Kind = TKeyKind::Name;
      w.List = index->ByName(S.Field);
      break;
    case TParseState::psFieldAttributeValue:
      w.Kind = TKeyKind::Attribute;
      w.List = index->ByAttribute(S.Field, S.Attribute, S.Value);
      break;
    case TParseState::psFieldValue:  // with a value: an empty one is never indexed
      w.Kind = TKeyKind::Value;
      w.List = index->ByValue(S.Field, S.Value);
      break;
  }
  w.Index = index;
  return w;
}

// The next child of W that bears W's key, counting the visits of the scan up
// to it; a null node when W is done (its remaining children counted too).
// A scanning walk returns every next child: the caller tests its name; once
// it reaches CONST_KEYED_MIN_CHILDREN children, the node gets an index for the
// walks to come (this one goes on scanning).
// The attributes of the children W examined since the last charge, charged
// (see CONST_ATTRIBUTE_WORK): called when a child passes W's attribute test.
void ChargeAttributes(TWalk& W, TKeyedRequest& Rq) {
  if (W.Pending) Rq.Work(W.Pending * CONST_ATTRIBUTE_WORK);
  W.Pending = 0;
}

pugi::xml_node Advance(TWalk& W, TKeyedRequest& Rq, TKeyedIndexes& Indexes) {
  if (!W.Index) {
    const pugi::xml_node cur = W.Next;
    if (!cur) {
      ChargeAttributes(W, Rq);
      return cur;
    }
    W.Next = cur.next_sibling();
    if (++W.Pos == CONST_KEYED_MIN_CHILDREN) Indexes.ScannedMany(W.Node);
    Rq.Visit(1, W.Bytes);
    if (W.Attributes) W.Pending += AttributeCount(cur);
    return cur;
  }
  pugi::xml_node cur;
  uint32_t at = 0;
  const uint32_t count = W.Index->Count();
  if (!W.Index->NextAt(W.List, W.Kind, W.Pos, cur, at)) {
    if (count > W.Pos) Rq.Visit(count - W.Pos, W.Bytes);
    if (W.Attributes) W.Pending = W.Index->AttributesBetween(W.Pos, count);
    ChargeAttributes(W, Rq);
    W.Pos = std::max(W.Pos, count);
    return pugi::xml_node();
  }
  Rq.Visit(at - W.Pos + 1, W.Bytes);
  // Every child met passes the test: its attributes and those skipped are due.
  if (W.Attributes) W.Pending = W.Index->AttributesBetween(W.Pos, at + 1);
  ChargeAttributes(W, Rq);
  W.Pos = at + 1;
  return cur;
}

// After children of W's node were removed, W goes on at the same position,
// now held by a later child; the scan finds that child again from the first
// one, a visit each, and so many visits are counted.
void Refind(TWalk& W, TKeyedRequest& Rq) {
  if (W.Index) {
    Rq.Visit(std::min<uint64_t>(W.Pos, W.Index->Count()));
    return;
  }
  W.Next = W.Node.first_child();
  for (uint32_t i = 0; i < W.Pos && W.Next; ++i) {
    Rq.Visit();
    W.Next = W.Next.next_sibling();
  }
}

// Out of memory in the middle of a change: the document may hold a node the
// indexes do not know, so they go.
[[noreturn]] void OutOfMemory(TKeyedIndexes& Indexes) {
  Indexes.Clear();
  throw EXmlError("TOrvaneStore.Put: out of memory");
}

// Appends the element a Put creates for segment S of kind Kind to Parent
// (which may take it, its name checked), with the attribute or the text the
// segment gives it, each counted by Rq as it is made. As in the document
// model, the element is attached before it takes them, so a refusal of those
// leaves it in place, bare.
pugi::xml_node AppendCreated(TKeyedIndexes& Indexes, TKeyedRequest& Rq, pugi::xml_node Parent,
                             TParseState Kind, const TKeyedSegment& S) {
  Rq.Added(1, S.Field.size());
  pugi::xml_node created = Parent.append_child(S.Field.c_str());
  if (!created) OutOfMemory(Indexes);
  try {
    RequireNewContent(Kind, S);
    AddedContent(Rq, Kind, S);
  } catch (...) {
    Indexes.Appended(Parent, created);
    throw;
  }
  if (Kind == TParseState::psFieldAttributeValue &&
      !created.append_attribute(S.Attribute.c_str()).set_value(S.Value.c_str()))
    OutOfMemory(Indexes);
  if (Kind == TParseState::psFieldValueFinal) {
    pugi::xml_node text = created.append_child(pugi::node_pcdata);
    if (!text || !text.set_value(S.Value.c_str())) OutOfMemory(Indexes);
  }
  Indexes.Appended(Parent, created);  // complete with its attribute and text
  return created;
}

}  // namespace

namespace {

// The lines fetched from a child that a path read ahead reaches.
constexpr int kAheadChildLines = 8;

void FetchLines(const void* At, int Lines) {
  for (int i = 0; i < Lines; ++i) __builtin_prefetch(static_cast<const char*>(At) + 64 * i);
}

}  // namespace

size_t TOrvaneStore::ReadAhead(std::span<const std::string_view> Paths) const {
  const pugi::xml_node start = StartNode();
  if (!start) return 0;
  struct TAhead {
    const TChildIndex* Index;
    const TKeyLists* Lists;
    std::string_view Key;
    uint64_t Hash;
    const TSlotList* List;
  };
  TAhead ahead[CONST_READ_AHEAD_MAX];
  size_t count = 0;
  bool looked = false;
  std::string_view lookedTable, lookedRow, lookedAttribute;
  const TChildIndex* lookedIndex = nullptr;
  const TKeyLists* lookedLists = nullptr;
  // Each step reads what the one before has fetched, for every path.
  for (const std::string_view path : Paths.first(std::min(Paths.size(), CONST_READ_AHEAD_MAX))) {
    const TPathSegmentView top = SplitPathSegmentView(path);
    if (top.Empty() || top.IsLast || !top.SearchedAttribute.empty() || !top.SearchedValue.empty() ||
        !Plain(top.SearchedField))
      continue;
    const TPathSegmentView keyed = SplitPathSegmentView(path.substr(top.RestOffset));
    if (keyed.SearchedAttribute.empty() || keyed.SearchedValue.empty() || !Plain(keyed.SearchedField) ||
        !Plain(keyed.SearchedAttribute) || !Plain(keyed.SearchedValue))
      continue;
    // The paths of a batch mostly name the same table, row and attribute:
    // their lists are looked up once.
    if (!looked || top.SearchedField != lookedTable || keyed.SearchedField != lookedRow ||
        keyed.SearchedAttribute != lookedAttribute) {
      looked = true;
      lookedTable = top.SearchedField;
      lookedRow = keyed.SearchedField;
      lookedAttribute = keyed.SearchedAttribute;
      lookedIndex = nullptr;
      lookedLists = nullptr;
      // The start node has few children (the tables): a short scan.
      pugi::xml_node parent = start.first_child();
      for (int seen = 0; parent && !SameText(DomNodeName(parent), top.SearchedField) && seen < 8; ++seen)
        parent = parent.next_sibling();
      if (parent && SameText(DomNodeName(parent), top.SearchedField)) lookedIndex = fIndexes.ForAhead(parent);
      if (lookedIndex)
        lookedLists = lookedIndex->AheadAttributeLists(keyed.SearchedField, keyed.SearchedAttribute);
    }
    if (!lookedLists) continue;
    ahead[count++] = {lookedIndex, lookedLists, keyed.SearchedValue,
                      lookedLists->AheadStart(keyed.SearchedValue), nullptr};
  }
  for (size_t i = 0; i < count; ++i) ahead[i].Lists->AheadEntry(ahead[i].Hash);
  // The child's subtree follows it in the document's memory (its nodes and
  // their names, as they were read): kAheadChildLines lines hold nearly all
  // of a table row's, which is what the next levels of the walk read. The list's
  // hint names the child before its place in the list is read; the child
  // found there is fetched only when the hint was stale.
  for (size_t i = 0; i < count; ++i) {
    ahead[i].List = ahead[i].Lists->AheadList(ahead[i].Key, ahead[i].Hash);
    if (!ahead[i].List) continue;
    ahead[i].Index->AheadSlot(*ahead[i].List);
    if (ahead[i].List->Hint) FetchLines(ahead[i].List->Hint, kAheadChildLines);
  }
  size_t followed = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!ahead[i].List) continue;
    const pugi::xml_node child = ahead[i].Index->AheadChild(*ahead[i].List);
    if (!child) continue;
    ++followed;
    if (child.internal_object() != ahead[i].List->Hint) FetchLines(child.internal_object(), kAheadChildLines);
  }
  return followed;
}

std::string TOrvaneStore::Get(pugi::xml_node FromNode, std::string_view APath) {
  std::string result;
  TScratchLease scratch(*this);
  if (!scratch.Nested()) fIndexes.Tidy();
  TKeyedRequest rq(APath, TOperation::Get, fBudget, fLastCharge, scratch->Segments, scratch->Unescaped);
  std::vector<TWalk>& stack = scratch->GetStack;
  stack.clear();

  // A field's text, for a last segment that names the field.
  auto appendFinal = [&](pugi::xml_node Field) {
    if (const pugi::xml_node only = OnlyChild(Field)) {
      const size_t before = result.size();
      result += ';';
      AppendAnsi(result, DomNodeValue(only));
      rq.CheckResultSize(result.size());
      rq.Work(result.size() - before);
    }
  };

  auto call = [&](pugi::xml_node Node, size_t Seg) {
    for (;;) {
      if (!Node) return;
      const TKeyedSegment& s = rq.Segment(Seg);
      if (!s.Empty) {
        if (s.Kind) stack.push_back(StartWalk(fIndexes, Node, s, Seg));
        return;
      }
      if (s.AtEnd) return;  // an empty path steps up to the top and finds nothing
      rq.Visit();
      Node = Node.parent();
      ++Seg;
    }
  };

  try {
    call(FromNode, 0);
    while (!stack.empty()) {
      TWalk& w = stack.back();
      const pugi::xml_node cur = Advance(w, rq, fIndexes);
      if (!cur) {
        stack.pop_back();
        continue;
      }
      const TKeyedSegment& s = rq.Segment(w.Seg);
      const bool keyed = w.Index != nullptr;
      if (!keyed && !SameText(DomNodeName(cur), s.Field)) continue;
      const size_t rest = w.Seg + 1;  // w and s are not used past a call
      switch (*s.Kind) {
        case TParseState::psField: call(cur, rest); break;
        case TParseState::psFieldFinal: appendFinal(cur); break;
        case TParseState::psFieldAttributeValue:
        case TParseState::psFieldValue:
          if (keyed || PassesKeyTest(cur, s)) {
            ChargeAttributes(w, rq);
            call(cur, rest);
          }
          break;
        default: break;
      }
    }
  } catch (const ERequestBudget&) {
    throw;
  } catch (...) {
    fIndexes.Clear();  // an index may be half built
    throw;
  }
  return result;
}

// What the walk of a row's first path tells PutRow: the node its row's
// segment reached, and, when that node is the element the walk created
// there, what the walk counted up to it and after its subtree.
struct TOrvaneStore::TRowWatch {
  size_t PrefixEnd = 0;            // where the "." after the row's segment stands
  size_t Reached = 0;              // the nodes reached below the row's segment
  pugi::xml_node Node;             // the first of them
  pugi::xml_node Created;          // the element the row's segment created, if any
  TRequestCharge AtRow;            // the charge when the walk reached Node
  size_t Depth = 0;                // the levels below which Node's subtree is walked
  std::vector<TMeterCount> After;  // what the walk counted once Node's subtree was done
};

std::string TOrvaneStore::Put(pugi::xml_node FromNode, std::string_view APath) {
  return PutWalk(FromNode, APath, nullptr, nullptr);
}

std::string TOrvaneStore::PutWalk(pugi::xml_node FromNode, std::string_view APath, TRowWatch* Watch,
                                  const TRowWatch* Resume) {
  // The result shared by every level: each call empties it when it starts,
  // a last segment that found its element sets it to "ok".
  std::string result;
  if (!FromNode) return result;
  TScratchLease scratch(*this);
  if (!scratch.Nested()) fIndexes.Tidy();
  if (!fSizeKnown) CountSize();
  TKeyedRequest rq(APath, TOperation::Put, fBudget, fLastCharge, scratch->Segments, scratch->Unescaped,
                   &fSize);
  std::vector<TPutFrame>& stack = scratch->PutStack;
  stack.clear();
  if (Resume) rq.StartAt(Resume->AtRow);
  bool inRow = false;  // Watch: the walk is in the subtree of the row's node

  auto call = [&](pugi::xml_node Node, size_t Seg) {
    result.clear();
    if (Watch && Seg > 0 && rq.Segment(Seg - 1).End == Watch->PrefixEnd && Watch->Reached++ == 0) {
      Watch->Node = Node;
      Watch->AtRow = rq.Charged();
      Watch->Depth = stack.size();
      inRow = true;
    }
    const TKeyedSegment& s = rq.Segment(Seg);
    if (s.Empty) {
      M.Error(std::string(CONST_PUT_GOING_UP_ERROR));
      return;
    }
    if (s.Kind) stack.push_back({StartWalk(fIndexes, Node, s, Seg)});
  };

  try {
    call(FromNode, 0);
    while (!stack.empty()) {
      if (inRow && stack.size() <= Watch->Depth) {
        inRow = false;
        rq.Record(&Watch->After);
      }
      TPutFrame& f = stack.back();
      if (f.LoopDone) {
        stack.pop_back();
        continue;
      }
      const TKeyedSegment& s = rq.Segment(f.W.Seg);
      const TParseState kind = *s.Kind;
      const size_t rest = f.W.Seg + 1;  // f and s are not used past a call

      if (pugi::xml_node cur = Advance(f.W, rq, fIndexes)) {
        // Nested calls only change cur's subtree: the walk over f's node stays valid.
        const bool keyed = f.W.Index != nullptr;
        if (!keyed && !SameText(DomNodeName(cur), s.Field)) continue;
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
                pugi::xml_node text = cur.append_child(pugi::node_pcdata);
                if (!text || !text.set_value(s.Value.c_str())) OutOfMemory(fIndexes);
                fIndexes.Appended(cur, text);
              } else if (!first.next_sibling()) {
                SetNodeValue(first, s.Value, rq);
                fIndexes.ValueChanged(cur);
              } else {
                M.Error(std::string(CONST_PUT_MULTIFIELD_ERROR));
              }
            }
            result = "ok";
            break;
          case TParseState::psFieldAttributeValue:
            if (keyed || HasAttributeValue(cur, s.Attribute, s.Value)) {
              f.FoundValue = true;
              ChargeAttributes(f.W, rq);
              call(cur, rest);
            }
            break;
          default: break;
        }
        continue;
      }

      // The children are done: create the element when none was found. (A
      // keyed walk over an attribute test meets only the matching children,
      // so FoundField may be false where the scan's is true; it plays no part
      // for that kind.)
      f.LoopDone = true;
      if (kind == TParseState::psFieldAttributeValue ? f.FoundValue : f.FoundField) continue;
      pugi::xml_node parent = f.W.Node;
      // The element is refused before it is attached; what it holds, after
      // (the indexes learn of it either way).
      RequireChildAllowed(parent, pugi::node_element, "the element ", &s.Field);
      RequireName(s.Field, "element");
      rq.Visit(1, CreatedBytes(s));
      if (TestsAttributes(s.Kind)) rq.Work(CONST_CREATED_ATTRIBUTE_WORK);
      const pugi::xml_node newNode = AppendCreated(fIndexes, rq, parent, kind, s);
      if (Watch && s.End == Watch->PrefixEnd && !Watch->Created) Watch->Created = newNode;
      if (kind != TParseState::psFieldValueFinal) call(newNode, rest);
    }
    rq.Record(nullptr);
    if (Resume) rq.Replay(Resume->After);
  } catch (const ERequestBudget&) {
    throw;
  } catch (const EXmlError&) {
    throw;  // the indexes know of every change made before it (or were dropped)
  } catch (...) {
    fIndexes.Clear();
    throw;
  }
  return result;
}

void TOrvaneStore::PutRow(pugi::xml_node FromNode, std::string_view Prefix, std::span<const TRowPath> Paths) {
  std::string path;
  const auto fullPath = [&](const TRowPath& P) -> const std::string& {
    path.assign(Prefix).append(P.Segment);
    AppendEscapedRequestChars(path, P.Value);
    return path;
  };
  if (Paths.empty()) return;
  // A row goes in whole or not at all as far as its values go: a value that
  // XML cannot hold is refused before the first path changes anything, as
  // its own Put would refuse it, so no row is left half in the document.
  std::string utf8;
  for (const TRowPath& p : Paths) {
    // Most values are 7-bit text XML holds as it stands: one pass tells.
    if (std::all_of(p.Value.begin(), p.Value.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return (b >= 0x20 && b < 0x80) || b == '\t' || b == '\n' || b == '\r';
        }))
      continue;
    utf8.clear();
    AppendAnsiToUtf8(utf8, p.Value);
    RequireText(utf8);
  }
  TRowWatch watch;
  watch.PrefixEnd = Prefix.size();
  PutWalk(FromNode, fullPath(Paths[0]), &watch, nullptr);
  // When the first path created the row's element and reached no other node
  // below the row's segment, every later path reaches that element alone:
  // up to the row's segment they read the same and match the same nodes (a
  // Put's segments before its last test names and attributes, never a
  // value, which a new child could change), and there the element is the
  // only match, since none matched before it. Their walks change nothing
  // outside its subtree, and count, before and after it, what the first
  // path counted (the element found instead of created costs the same).
  // So each later path is walked from the element, with what the first
  // counted around it.
  const bool rowCreated = watch.Reached == 1 && watch.Created && watch.Created == watch.Node;
  for (size_t k = 1; k < Paths.size(); ++k) {
    const std::string& full = fullPath(Paths[k]);
    if (!rowCreated || !Paths[k].Segment.starts_with('.')) {
      Put(FromNode, full);
      continue;
    }
    // The rest of the path after the row's segment, as its walk cuts it.
    const size_t rest = full.size() >= Prefix.size() + 2 ? Prefix.size() + 1 : full.size();
    PutWalk(watch.Created, std::string_view(full).substr(rest), nullptr, &watch);
    ++fRowPathsFromRow;
  }
}

std::string TOrvaneStore::Delete(pugi::xml_node FromNode, std::string_view APath) {
  TScratchLease scratch(*this);
  if (!scratch.Nested()) fIndexes.Tidy();
  TKeyedRequest rq(APath, TOperation::Delete, fBudget, fLastCharge, scratch->Segments, scratch->Unescaped,
                   fSizeKnown ? &fSize : nullptr);
  std::vector<TDeleteFrame>& stack = scratch->DeleteStack;
  stack.clear();
  // What the levels know of a node that some level walks: how many levels
  // walk it, how many of its children were removed so far, and whether it
  // was removed itself (its levels then stop without touching it).
  TNodeNumberMap& stateOf = scratch->StateOf;
  std::vector<TNodeState>& states = scratch->States;
  std::vector<uint32_t>& freeStates = scratch->FreeStates;
  stateOf.Clear();
  states.clear();
  freeStates.clear();

  auto call = [&](pugi::xml_node Node, size_t Seg) {
    for (;;) {
      if (!Node) return;
      const TKeyedSegment& s = rq.Segment(Seg);
      if (!s.Empty) {
        if (s.Kind) {
          uint32_t st = stateOf.Find(Node.internal_object());
          if (st == TNodeNumberMap::kNone) {
            if (freeStates.empty()) {
              st = static_cast<uint32_t>(states.size());
              states.emplace_back();
            } else {
              st = freeStates.back();
              freeStates.pop_back();
              states[st] = TNodeState{};
            }
            stateOf.Set(Node.internal_object(), st);
          }
          ++states[st].Levels;
          const TWalk w = StartWalk(fIndexes, Node, s, Seg);
          stack.push_back({w, st, states[st].ChildRemovals});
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
    const TDeleteFrame& f = stack.back();
    if (--states[f.State].Levels == 0) {
      stateOf.Erase(f.W.Node.internal_object());
      freeStates.push_back(f.State);
    }
    stack.pop_back();
  };
  // Removes Child of Parent with its subtree, leaf first, marking every
  // walked node it removes and dropping the indexes of the nodes that go.
  auto remove = [&](uint32_t ParentState, pugi::xml_node Parent, pugi::xml_node Child) {
    RequireRemovable(Parent, Child);
    const bool watch = stateOf.Size() > 1;  // some level walks a node other than Parent
    const bool indexed = !fIndexes.Empty();
    if (indexed) fIndexes.Removing(Parent, Child);
    uint64_t removed = 0;
    uint64_t held = 0;
    pugi::xml_node n = Child;
    for (;;) {
      while (const pugi::xml_node last = n.last_child()) n = last;
      const bool done = n == Child;
      pugi::xml_node up = done ? Parent : n.parent();
      if (watch) {
        const uint32_t st = stateOf.Find(n.internal_object());
        if (st != TNodeNumberMap::kNone) states[st].Removed = true;
      }
      if (indexed) fIndexes.Forget(n.internal_object());
      if (fSizeKnown) held += NodeHeld(n);
      up.remove_child(n);
      ++removed;
      if (done) break;
      n = up;
    }
    ++states[ParentState].ChildRemovals;
    rq.Removed(held);
    if (indexed) fIndexes.Removed(Parent);
    rq.Visit(removed);  // after the removal: a subtree is never left half removed
  };

  try {
    call(FromNode, 0);
    while (!stack.empty()) {
      TDeleteFrame& f = stack.back();
      TNodeState& state = states[f.State];
      if (state.Removed) {  // a step-up removed this level's node: it stops
        pop();
        continue;
      }
      if (state.ChildRemovals != f.SeenRemovals) {
        // A nested call removed children of this node. Positions are not
        // adjusted: the walk goes on with the child now at the next position.
        // The scan finds that child again from the first one.
        f.SeenRemovals = state.ChildRemovals;
        Refind(f.W, rq);
      }
      const pugi::xml_node cur = Advance(f.W, rq, fIndexes);
      if (!cur) {
        pop();
        continue;
      }
      const TKeyedSegment& s = rq.Segment(f.W.Seg);
      const bool keyed = f.W.Index != nullptr;
      if (!keyed && !SameText(DomNodeName(cur), s.Field)) continue;
      const size_t rest = f.W.Seg + 1;  // f and s are not used past a call
      switch (*s.Kind) {
        case TParseState::psField: call(cur, rest); break;
        case TParseState::psFieldFinal:
          remove(f.State, f.W.Node, cur);
          pop();  // only the first child of that name is removed at this level
          break;
        case TParseState::psFieldAttributeValue:
        case TParseState::psFieldValue:
          if (keyed || PassesKeyTest(cur, s)) {
            ChargeAttributes(f.W, rq);
            call(cur, rest);
          }
          break;
        default: break;
      }
    }
  } catch (const ERequestBudget&) {
    throw;
  } catch (const EXmlError&) {
    throw;  // refused before the change: the indexes know of every one made
  } catch (...) {
    fIndexes.Clear();
    throw;
  }
  return std::string();
}

}  // namespace orvane
