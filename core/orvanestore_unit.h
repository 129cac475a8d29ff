// The in-memory document and the path operations that read and change it.
//
// TOrvaneStore owns the document (MainDB). Paths arrive as 8-bit
// Windows-1252 text, still escaped; names and values are converted to the
// document's UTF-8 before they are compared or stored, and Get's result is
// converted back.
//
// Invariants the operations keep:
// - No recursion whose depth grows with the path or the tree: each operation
//   walks with an explicit stack, and subtrees are removed leaf first.
// - Every name created is an XML 1.0 Name and every value stored holds only
//   XML 1.0 characters, so the file written always loads again; a refusal is
//   an EXmlError thrown before the document changes at that level.
// - Each call of Get, Put or Delete has a budget of node visits, of work
//   (bytes compared and produced), of result size and of what a Put adds
//   (TRequestBudget), and the document a bound of its own (TDocumentSize);
//   past either the call throws ERequestBudget and the request fails.
//   Changes made before that point stay.
// - Delete never touches a node that one of its own step-ups has removed.
// - Keyed lookups change nothing that can be seen: a walk over a node with
//   many children finds its matches through indexes (TKeyedIndexes) instead of
//   examining every child, but selects the same children in the same order,
//   makes the same changes and reports, and counts against the budget the
//   visits and the work that the scan makes (the children it would have
//   examined, each charged by its segment alone), so a request fails at the
//   same point either way. The tests hold that plain scan as the model the
//   walks are compared with (tests/orvanestore_model.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/lrequest_unit.h"
#include "core/orvanefiles_unit.h"
#include "core/orvanekeyed_unit.h"
#include "core/orvanepath_unit.h"

namespace orvane {

// The most paths one ReadAhead looks at.
inline constexpr size_t CONST_READ_AHEAD_MAX = 32;

// An error of the document platform (a file that cannot be read or written, a
// name that is no XML name, a text XML cannot hold, a node that cannot hold a
// child). Not caught by the store: it ends the running handler, which reports
// it to the operator.
class EXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path operation that went past its budget (see TRequestBudget). Not caught
// by the store: the request fails like one that raised a platform error.
class ERequestBudget : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Node visits one Get, Put or Delete may make: every child examined, every
// step up, every node created or removed. A real request visits each node
// of the document about once, or a few times with step-ups; the budget is
// far above that, so that it stops only a runaway path (step-ups that walk
// the same siblings again and again, whose visits grow with a power of the
// document's size) instead of letting it freeze the server.
inline constexpr uint64_t CONST_MAX_NODE_VISITS = 100'000'000;

// The work of one Get, Put or Delete, in bytes handled: every child examined
// costs CONST_VISIT_WORK plus the bytes of the names and values its segment
// compares it with (the segment's name, and its attribute name and value or
// its value when it has them: the most a comparison reads), every step up,
// node created or removed CONST_VISIT_WORK, and every byte of a value stored
// or of Get's result one. So the work follows the time whatever the lengths
// of the names: siblings of long names walked again and again by step-ups
// cost their bytes, not only their visits. A visit is charged as many bytes
// as comparing names handles in the time a visit takes on a large document
// out of the cache, the slow case (bench/budget_bench measures both).
inline constexpr uint64_t CONST_VISIT_WORK = 256;
// The work of each attribute of a child that a segment with an attribute test
// examines (matched by name or not: the most a test of it reads, so that a
// keyed walk, which tests none of the children it skips, counts the same).
// Attributes are read one by one through their links, as siblings are: each
// costs a visit. Charged when the walk reaches a child that passes the test,
// for the children examined since, and when it has examined the last one.
inline constexpr uint64_t CONST_ATTRIBUTE_WORK = CONST_VISIT_WORK;
// An element that a Put creates for a segment with an attribute test is
// charged its attribute as examined: a walk that finds it later examines it,
// so the element created costs what the element found does.
inline constexpr uint64_t CONST_CREATED_ATTRIBUTE_WORK = CONST_ATTRIBUTE_WORK;
// The work one Get, Put or Delete may do: about a second of the server's
// time, whatever the request spends it on, so that no request holds the one
// thread for long (bench/budget_bench prints the time it stands for). An
// ordinary large request, one field of every row of a large table, stays far
// within it.
inline constexpr uint64_t CONST_MAX_REQUEST_WORK = 2'000'000'000;

// What one Put may add to the document: the bytes of the names and values it
// stores (a value set over an old one counts whole) and the nodes it creates
// (elements, attributes, texts). Of the order of the result budget: a Put
// that reaches many elements stores its value in each, and without these it
// could take the server's memory in one request.
inline constexpr uint64_t CONST_MAX_REQUEST_STORED_BYTES = 64ull << 20;
inline constexpr uint64_t CONST_MAX_REQUEST_NEW_NODES = 1'000'000;

struct TRequestBudget {
  uint64_t MaxNodeVisits = CONST_MAX_NODE_VISITS;
  size_t MaxResultBytes = CONST_MAX_RESULT_BYTES;
  uint64_t MaxWork = CONST_MAX_REQUEST_WORK;
  uint64_t MaxStoredBytes = CONST_MAX_REQUEST_STORED_BYTES;
  uint64_t MaxNewNodes = CONST_MAX_REQUEST_NEW_NODES;
};

// What the last Get, Put or Delete counted against its budget, whether it
// ended normally or failed: visits and work, and what a Put added (nodes
// created, bytes stored).
struct TRequestCharge {
  uint64_t Visits = 0;
  uint64_t Work = 0;
  uint64_t NewNodes = 0;
  uint64_t StoredBytes = 0;
  bool operator==(const TRequestCharge&) const = default;
};

// The size of a document as the store counts it, roughly the memory it
// takes: every node below the document node (element, text, comment,
// processing instruction, attribute...) costs CONST_NODE_HELD_BYTES plus the
// bytes of its name and its value.
inline constexpr uint64_t CONST_NODE_HELD_BYTES = 64;
// The most a document may hold, in that measure, once a Put has added to it:
// the bound of the whole document, whatever the requests that fill it. The
// operator can raise it (SetDocumentLimit). A document read from its file
// loads whatever its size; past the bound, only Puts that add nothing pass.
inline constexpr uint64_t CONST_MAX_DOCUMENT_BYTES = 1ull << 30;

// The size of a document and its bound (see CONST_NODE_HELD_BYTES), kept as
// its nodes are created and removed and its values set.
struct TDocumentSize {
  uint64_t Held = 0;
  uint64_t Limit = CONST_MAX_DOCUMENT_BYTES;
};

// The permission bits of a document file that a write creates, before the
// umask: read and write for the owner and the group only.
inline constexpr unsigned CONST_NEW_DOCUMENT_FILE_MODE = 0660;
// While the document is saved, the disk is set to write each this many bytes
// written so far (SaveToFile).
inline constexpr long CONST_SAVE_FLUSH_BYTES = 4L << 20;

// The two reports of Put, 8-bit Windows-1252 (0xE9 is "é").
inline constexpr std::string_view CONST_PUT_GOING_UP_ERROR =
    "Remont\xE9"
    "e arborescence interdite pour le PUT";
inline constexpr std::string_view CONST_PUT_MULTIFIELD_ERROR =
    "OrvaneServer_Unit:TOrvaneServer_Form.PUT: multichamp texte";

class TOrvaneStore {
 public:
  TOrvaneStore();
  ~TOrvaneStore();
  TOrvaneStore(const TOrvaneStore&) = delete;
  TOrvaneStore& operator=(const TOrvaneStore&) = delete;

  // Replaces the document by the one read from FileName (ReadXmlDocument:
  // only well-formed XML, internal entities expanded, layout white space
  // not kept; comments and processing instructions kept). Throws EXmlError
  // when the file is missing or cannot be read, and, naming its place, when
  // it is refused: "In '<file>' (line L, column C): <reason>". The document
  // is then empty.
  void LoadFromFile(const std::string& FileName);
  // True once LoadFromFile has read a document (false again after a failed
  // one): the document is there to work on, even with no element left.
  bool DocumentRead() const { return fDocumentRead; }

  // Writes the whole document to FileName (see WriteXmlDocument), replacing
  // the file atomically: a temporary file in the same folder, flushed and
  // synced, renamed over FileName. When FileName is a symbolic link, the file
  // it leads to is replaced (in its own folder) and the link stays. The file
  // keeps its permission bits, less set-user-ID, set-group-ID and sticky; a
  // new one gets CONST_NEW_DOCUMENT_FILE_MODE less the umask. Throws EXmlError on failure, and when the
  // document has no document element; the file on disk is then left as it was
  // (except when only the last step, the sync of the folder, fails: the
  // file is replaced then, and the text says so).
  struct TSaveOptions {
    TFileLayer* Files = nullptr;  // PosixFiles() when null
    // Called with the new file's digest once it is whole on disk, before it
    // replaces FileName; an exception from it leaves the file as it was and
    // goes to the caller.
    std::function<void(const TFileDigest&)> BeforeReplace;
  };
  void SaveToFile(const std::string& FileName, const TSaveOptions& Options) const;
  void SaveToFile(const std::string& FileName) const { SaveToFile(FileName, TSaveOptions{}); }

  // The document node, and the start node: the document element, taken
  // afresh (a null node when the document has none). A comment or a
  // processing instruction before the document element is no start node. The handles can change the
  // document: a change made through them, not through Put or Delete, must be
  // followed by DropIndexes() before the next Get, Put or Delete.
  pugi::xml_node DocumentNode() const { return fDoc; }
  pugi::xml_node StartNode() const { return fDoc.document_element(); }
  // The document itself, for changes of any kind: drops the indexes first
  // (and counts the document's size again before the next Put);
  // the reference must not be kept for changes after the next operation.
  pugi::xml_document& MainDB() {
    DropIndexes();
    return fDoc;
  }

  // Starts fetching, for a batch of requests about to run from StartNode(),
  // what their keyed lookups will read first (the common form: a child of
  // the start node by name, then one of its children by the value of an
  // attribute, as "articles.article-cip=X..."), so that the misses of the
  // batch overlap. A hint only: it reads, never changes, never fails; paths
  // of any other form (or with an escape or an 8-bit character in those two
  // segments), and those past the first CONST_READ_AHEAD_MAX, are left
  // alone. Test hook: returns how many paths it followed down to a child.
  size_t ReadAhead(std::span<const std::string_view> Paths) const;

  // Get: reads the values named by APath below FromNode. The result is one
  // item ";" + value per element reached by a last plain segment that has
  // exactly one child, in depth-first document order; empty when nothing
  // matches or FromNode is null. Never changes the document, never reports.
  std::string Get(pugi::xml_node FromNode, std::string_view APath);

  // Put: follows APath below FromNode, creating the elements that are missing,
  // and sets the text of the elements named by its last Name=Value segment.
  // Returns "ok" when the last call that handled a last segment found an
  // element, else empty. Reports the going-up error (empty segment) and the
  // multifield error through M.Error and goes on. Throws EXmlError for a name
  // or value XML cannot hold, or a node that cannot hold a child. A null
  // FromNode (no document element) changes nothing and returns empty.
  std::string Put(pugi::xml_node FromNode, std::string_view APath);

  // One path of a row, after the row's prefix: Segment followed by Value as
  // EscapeRequestChars gives it.
  struct TRowPath {
    std::string_view Segment;
    std::string_view Value;
  };

  // PutRow: what Put(FromNode, Prefix + Segment + EscapeRequestChars(Value))
  // does for each path of Paths in turn (their results dropped): the same
  // changes, reports, exceptions and charges; except that first, before any
  // path, each Value is checked as a text that XML can hold, and the first
  // that is not throws the EXmlError of RequireText (the row changes nothing). When the first path creates
  // the one element that Prefix's last segment reaches (a row's new element),
  // each later path whose Segment begins with "." is walked from that
  // element, which is all its walk from FromNode would reach, counting what
  // that walk counts around it.
  void PutRow(pugi::xml_node FromNode, std::string_view Prefix, std::span<const TRowPath> Paths);
  // Test hook: the paths that PutRow has walked from their row's element.
  size_t RowPathsFromRow() const { return fRowPathsFromRow; }

  // Delete: follows APath below FromNode as Get does and, under each node
  // reached, removes the first child named by a last plain segment with all
  // its descendants. Always returns the empty text. Throws EXmlError where it
  // would remove the document element, which stays (the removals made before
  // stay too).
  std::string Delete(pugi::xml_node FromNode, std::string_view APath);

  // GetMaxChilds: the largest number of children (of every kind) that ANode or
  // any node below it has; 0 for a null node or a node without children.
  int32_t GetMaxChilds(pugi::xml_node ANode) const;

  // The bound of the whole document (CONST_MAX_DOCUMENT_BYTES by default):
  // a Put that would make the document hold more fails there as one past its
  // budget does (ERequestBudget), keeping what it changed before.
  void SetDocumentLimit(uint64_t Bytes) { fSize.Limit = Bytes; }
  uint64_t DocumentLimit() const { return fSize.Limit; }
  // What the document holds now (see CONST_NODE_HELD_BYTES): counted as
  // Put and Delete change it, from a count made when it is read (or made
  // again after a change through the handles).
  uint64_t DocumentHeld();

  // The budget of each later Get, Put and Delete (the defaults above).
  void SetRequestBudget(const TRequestBudget& Budget) { fBudget = Budget; }
  const TRequestBudget& RequestBudget() const { return fBudget; }
  // What the last Get, Put or Delete counted (see TRequestBudget).
  const TRequestCharge& LastCharge() const { return fLastCharge; }

  // Drops the indexes; they are built again as walks need them. The size of
  // the document is counted again before the next Put.
  void DropIndexes() {
    fIndexes.Clear();
    fSizeKnown = false;
  }
  // Test hook: the number of nodes that have an index now.
  size_t IndexCount() const { return fIndexes.IndexCount(); }
  // Test hook: the lookups by attribute name that the indexes keep now.
  size_t AttributeLookupCount() const { return fIndexes.AttributeLookupCount(); }

 private:
  // What one operation reuses from the last one, so that a request allocates
  // as little as it can (orvanestore_keyed.cpp).
  struct TScratch;
  class TScratchLease;
  // What the walk of a row's first path tells PutRow (orvanestore_keyed.cpp).
  struct TRowWatch;
  // Put, watched for PutRow (Watch) or walked from a row's element (Resume).
  std::string PutWalk(pugi::xml_node FromNode, std::string_view APath, TRowWatch* Watch,
                      const TRowWatch* Resume);

  // Counts the document's size afresh (a walk over every node).
  void CountSize();

  pugi::xml_document fDoc;
  bool fDocumentRead = false;
  TRequestBudget fBudget;
  TRequestCharge fLastCharge;
  TDocumentSize fSize;
  bool fSizeKnown = true;  // fSize.Held counts the document as it is
  size_t fRowPathsFromRow = 0;
  TKeyedIndexes fIndexes;
  std::unique_ptr<TScratch> fScratch;
};

}  // namespace orvane
