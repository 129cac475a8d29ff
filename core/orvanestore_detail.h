// What the store's walks share with the model they are tested against
// (tests/orvanestore_model.h): the operation names, the budget's meter, the
// node tests, the conversions of results and the checks that keep the
// document writable. Private to the store's sources and its tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/lcodepage_unit.h"
#include "core/orvanestore_unit.h"
#include "core/orvanexml_names.h"

namespace orvane::store_detail {

enum class TOperation { Get, Put, Delete };

inline const char* OperationName(TOperation Op) {
  switch (Op) {
    case TOperation::Get: return "Get";
    case TOperation::Put: return "Put";
    default: return "Delete";
  }
}

// One count of a meter, as Record keeps it: Count visits of Bytes bytes
// each, or, when Count is 0, Bytes bytes of work.
struct TMeterCount {
  uint64_t Count = 0;
  uint64_t Bytes = 0;
};

// The budget of one operation (see TRequestBudget): counts its node visits
// and its work and checks its result's size; past any, ERequestBudget. What
// it counted is left in Charge when the operation ends, however it ends.
class TRequestMeter {
 public:
  // Size, when given, is the document's size, kept up by Added, Replaced and
  // Removed.
  TRequestMeter(TOperation Op, const TRequestBudget& Budget, TRequestCharge& Charge,
                TDocumentSize* Size = nullptr)
      : fOp(Op), fBudget(Budget), fCharge(Charge), fSize(Size) {}
  ~TRequestMeter() { fCharge = {fVisits, fWork, fNewNodes, fStoredBytes}; }
  TRequestMeter(const TRequestMeter&) = delete;
  TRequestMeter& operator=(const TRequestMeter&) = delete;

  TOperation Operation() const { return fOp; }

  // What the meter counted so far.
  TRequestCharge Charged() const { return {fVisits, fWork, fNewNodes, fStoredBytes}; }
  // Goes on from Charge, what another walk counted up to the place where this
  // one begins (a walk that starts below the node its path starts from): its
  // visits and work. What that walk added is not this one's: the nodes it
  // created there, this walk finds.
  void StartAt(const TRequestCharge& Charge) {
    fVisits = Charge.Visits;
    fWork = Charge.Work;
  }
  // From now on, every count is also appended to Log (a run of visits of the
  // same bytes as one), so that Replay can count them again in another walk.
  void Record(std::vector<TMeterCount>* Log) { fLog = Log; }
  // Counts again, in order, what Record kept: it stops where those counts
  // would have stopped.
  void Replay(const std::vector<TMeterCount>& Log) {
    for (const TMeterCount& c : Log) {
      if (c.Count)
        Visit(c.Count, c.Bytes);
      else
        Work(c.Bytes);
    }
  }

  // Counts Count node visits, each comparing up to Bytes bytes of names and
  // values; throws ERequestBudget past the budget. Count visits at once stop
  // where one by one would: at the first visit past either budget (the visits'
  // when both are passed by the same one), with the charge counted up to it.
  void Visit(uint64_t Count = 1, uint64_t Bytes = 0) {
    if (fLog && Count) Keep(Count, Bytes);  // no visits count nothing
    const uint64_t each = CONST_VISIT_WORK + Bytes;
    const uint64_t visitsLeft = fBudget.MaxNodeVisits - fVisits;  // never below 0: a pass throws
    // Whether the work of Count visits still fits, without the division that
    // counting the visits that fit takes: every child examined comes here,
    // and a division costs far more than a multiplication.
    if (Count <= visitsLeft && static_cast<unsigned __int128>(Count) * each <= fBudget.MaxWork - fWork) {
      fVisits += Count;
      fWork += Count * each;
      return;
    }
    const uint64_t workLeft = (fBudget.MaxWork - fWork) / each;  // the visits whose work still fits
    const bool visitsFirst = visitsLeft <= workLeft;
    const uint64_t upTo = (visitsFirst ? visitsLeft : workLeft) + 1;
    fVisits += upTo;
    fWork += upTo * each;
    if (visitsFirst)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned after more than " + std::to_string(fBudget.MaxNodeVisits) +
                           " node visits");
    CheckWork();
  }

  // Counts Bytes bytes stored or produced; throws ERequestBudget past the budget.
  void Work(uint64_t Bytes) {
    if (fLog) Keep(0, Bytes);
    fWork += Bytes;
    CheckWork();
  }

  // Counts Nodes new nodes holding Bytes bytes of names and values, before
  // they are made; throws ERequestBudget, counting nothing, when they would
  // pass the budget of the request or the bound of the document.
  void Added(uint64_t Nodes, uint64_t Bytes) {
    if (fNewNodes + Nodes > fBudget.MaxNewNodes)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned after creating more than " +
                           std::to_string(fBudget.MaxNewNodes) + " nodes");
    CheckStored(Bytes);
    const uint64_t held = Nodes * CONST_NODE_HELD_BYTES + Bytes;
    if (fSize) CheckHeld(fSize->Held + held);
    fNewNodes += Nodes;
    fStoredBytes += Bytes;
    if (fSize) fSize->Held += held;
  }
  // Counts a value of OldBytes replaced by one of NewBytes, before it is; as
  // Added for what it would pass.
  void Replaced(uint64_t OldBytes, uint64_t NewBytes) {
    CheckStored(NewBytes);
    if (fSize && NewBytes > OldBytes) CheckHeld(fSize->Held + (NewBytes - OldBytes));
    fStoredBytes += NewBytes;
    if (fSize) fSize->Held = fSize->Held - OldBytes + NewBytes;
  }
  // Counts nodes that held Held (NodeHeld) removed.
  void Removed(uint64_t Held) {
    if (fSize) fSize->Held -= std::min(Held, fSize->Held);
  }

  // Throws ERequestBudget when a result of Size bytes is past the budget.
  void CheckResultSize(size_t Size) const {
    if (Size > fBudget.MaxResultBytes)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned, result longer than " +
                           std::to_string(fBudget.MaxResultBytes) + " bytes");
  }

 private:
  void Keep(uint64_t Count, uint64_t Bytes) {
    if (Count && !fLog->empty() && fLog->back().Count && fLog->back().Bytes == Bytes)
      fLog->back().Count += Count;  // a run counted at once stops where one by one would
    else
      fLog->push_back({Count, Bytes});
  }

  void CheckStored(uint64_t Bytes) const {
    if (fStoredBytes + Bytes > fBudget.MaxStoredBytes)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned after storing more than " +
                           std::to_string(fBudget.MaxStoredBytes) + " bytes");
  }
  void CheckHeld(uint64_t Held) const {
    if (Held > fSize->Limit)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned, the document would hold more than " +
                           std::to_string(fSize->Limit) + " bytes");
  }

  void CheckWork() const {
    if (fWork > fBudget.MaxWork)
      throw ERequestBudget(std::string("TOrvaneStore.") + OperationName(fOp) +
                           ": request abandoned after more than " + std::to_string(fBudget.MaxWork) +
                           " units of work (bytes compared or produced)");
  }

  TOperation fOp;
  const TRequestBudget& fBudget;
  TRequestCharge& fCharge;
  TDocumentSize* fSize;
  uint64_t fVisits = 0;
  uint64_t fWork = 0;
  uint64_t fNewNodes = 0;
  uint64_t fStoredBytes = 0;
  std::vector<TMeterCount>* fLog = nullptr;
};

// The bytes a segment compares a child with, at most: its name, and its
// attribute name and value or its value when its kind tests them. Charged for
// every child examined, matched or not, so that a keyed walk, which never
// compares the children it skips, counts the same work as the scan.
template <class TSegment>
uint64_t CompareBytes(const TSegment& S) {
  if (S.Empty || !S.Kind) return 0;
  switch (*S.Kind) {
    case TParseState::psFieldAttributeValue: return S.Field.size() + S.Attribute.size() + S.Value.size();
    case TParseState::psFieldValue: return S.Field.size() + S.Value.size();
    default: return S.Field.size();
  }
}

// The bytes of the element a Put creates for segment S: its name, and its
// attribute or its text.
template <class TSegment>
uint64_t CreatedBytes(const TSegment& S) {
  switch (*S.Kind) {
    case TParseState::psFieldAttributeValue: return S.Field.size() + S.Attribute.size() + S.Value.size();
    case TParseState::psFieldValueFinal: return S.Field.size() + S.Value.size();
    default: return S.Field.size();
  }
}

// The attributes of Node.
inline uint64_t AttributeCount(pugi::xml_node Node) {
  uint64_t n = 0;
  for (pugi::xml_attribute a = Node.first_attribute(); a; a = a.next_attribute()) ++n;
  return n;
}

// Whether a segment of kind Kind tests attributes (see CONST_ATTRIBUTE_WORK).
inline bool TestsAttributes(const std::optional<TParseState>& Kind) {
  return Kind && *Kind == TParseState::psFieldAttributeValue;
}

// What Node holds in the measure of TDocumentSize: itself and its
// attributes, not its children.
inline uint64_t NodeHeld(pugi::xml_node Node) {
  uint64_t held = CONST_NODE_HELD_BYTES + std::strlen(Node.name()) + std::strlen(Node.value());
  for (pugi::xml_attribute a = Node.first_attribute(); a; a = a.next_attribute())
    held += CONST_NODE_HELD_BYTES + std::strlen(a.name()) + std::strlen(a.value());
  return held;
}

// What the nodes below Root hold (NodeHeld), in one walk through the parent
// links: no stack.
inline uint64_t SubtreeHeld(pugi::xml_node Root) {
  uint64_t held = 0;
  pugi::xml_node n = Root.first_child();
  while (n) {
    held += NodeHeld(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != Root && !n.next_sibling()) n = n.parent();
    if (n == Root) break;
    n = n.next_sibling();
  }
  return held;
}

// The only child of Node, or a null node when it has none or several.
inline pugi::xml_node OnlyChild(pugi::xml_node Node) {
  const pugi::xml_node first = Node.first_child();
  return first && !first.next_sibling() ? first : pugi::xml_node();
}

// True when Node is an element whose attribute Name has the value Value.
inline bool HasAttributeValue(pugi::xml_node Node, const std::string& Name, const std::string& Value) {
  if (Node.type() != pugi::node_element) return false;
  for (pugi::xml_attribute a = Node.first_attribute(); a; a = a.next_attribute())
    if (SameText(a.name(), Name)) return SameText(a.value(), Value);
  return false;
}

// Appends the document text Utf8 to Out in Windows-1252.
inline void AppendAnsi(std::string& Out, const char* Utf8) { AppendUtf8ToAnsi(Out, Utf8); }

inline std::string Quoted(std::string_view Utf8) {
  std::string out(1, '"');
  AppendUtf8ToAnsi(out, Utf8);
  out += '"';
  return out;
}

// Throws EXmlError unless Parent can take a new child of kind Type: an
// element takes anything, the document takes one element.
// What names the child in the report; Named, when given, follows it quoted
// (the report is only built when it is needed).
inline void RequireChildAllowed(pugi::xml_node Parent, pugi::xml_node_type Type, std::string_view What,
                                const std::string* Named = nullptr) {
  bool ok = Parent.type() == pugi::node_element;
  if (Parent.type() == pugi::node_document && Type == pugi::node_element) {
    ok = true;
    for (pugi::xml_node c = Parent.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) ok = false;
  }
  if (!ok)
    throw EXmlError(std::string("TOrvaneStore.Put: a ") + DomNodeName(Parent) + " node cannot hold " +
                    std::string(What) + (Named ? Quoted(*Named) : std::string()));
}

inline void RequireName(const std::string& Name, const char* What) {
  if (!IsXmlName(Name))
    throw EXmlError(std::string("TOrvaneStore.Put: invalid ") + What + " name " + Quoted(Name));
}

inline void RequireText(const std::string& Text) {
  if (!IsXmlText(Text))
    throw EXmlError("TOrvaneStore.Put: a character of " + Quoted(Text) + " cannot be held in XML");
}

// Refuses what an element just created for a segment of kind Kind cannot
// take: the attribute of a Name-Attribute=Value segment, the text of a last
// segment. As in the document model, the element is attached before it takes
// them, so a refusal leaves it in place, bare.
template <class TSegment>
void RequireNewContent(TParseState Kind, const TSegment& S) {
  if (Kind == TParseState::psFieldAttributeValue) {
    RequireName(S.Attribute, "attribute");
    RequireText(S.Value);
  }
  if (Kind == TParseState::psFieldValueFinal) RequireText(S.Value);
}

// Counts, through Rq, the attribute or the text that an element just created
// for a segment of kind Kind takes (see RequireNewContent).
template <class TSegment>
void AddedContent(TRequestMeter& Rq, TParseState Kind, const TSegment& S) {
  if (Kind == TParseState::psFieldAttributeValue) Rq.Added(1, S.Attribute.size() + S.Value.size());
  if (Kind == TParseState::psFieldValueFinal) Rq.Added(1, S.Value.size());
}

// Sets the node value of Node (the only child of a last segment's element):
// the text of a text, CDATA, comment or processing instruction node; an
// element is not changed. Refuses what the file could not hold, and what Rq's
// budget or the document's bound cannot take.
inline void SetNodeValue(pugi::xml_node Node, const std::string& Value, TRequestMeter& Rq) {
  switch (Node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata: RequireText(Value); break;
    case pugi::node_comment:
      // A CR in a comment cannot be escaped and would be read back as LF.
      RequireText(Value);
      if (Value.find("--") != std::string::npos || (!Value.empty() && Value.back() == '-') ||
          Value.find('\r') != std::string::npos)
        throw EXmlError("TOrvaneStore.Put: a comment cannot hold " + Quoted(Value));
      break;
    case pugi::node_pi:
      // The reader drops the white space that begins a processing instruction's
      // value, and reads a CR in it as LF.
      RequireText(Value);
      if (Value.find("?>") != std::string::npos || Value.find('\r') != std::string::npos ||
          (!Value.empty() && (Value[0] == ' ' || Value[0] == '\t' || Value[0] == '\r' || Value[0] == '\n')))
        throw EXmlError("TOrvaneStore.Put: a processing instruction cannot hold " + Quoted(Value));
      break;
    default: return;
  }
  Rq.Replaced(std::strlen(Node.value()), Value.size());
  if (!Node.set_value(Value.c_str())) throw EXmlError("TOrvaneStore.Put: out of memory");
}

// Throws EXmlError when removing Child of Parent would remove the document
// element: a document without one answers every later request as an empty
// one and cannot be written, so the request fails there instead.
inline void RequireRemovable(pugi::xml_node Parent, pugi::xml_node Child) {
  if (Parent.type() == pugi::node_document && Child.type() == pugi::node_element)
    throw EXmlError("TOrvaneStore.Delete: the document element " + Quoted(DomNodeName(Child)) +
                    " cannot be removed");
}

// Appends a text node holding Value (already checked) as the last child of Parent.
inline void AppendText(pugi::xml_node Parent, const std::string& Value) {
  pugi::xml_node text = Parent.append_child(pugi::node_pcdata);
  if (!text || !text.set_value(Value.c_str())) throw EXmlError("TOrvaneStore.Put: out of memory");
}

}  // namespace orvane::store_detail
