// The server's figures for its admin listener: counters, histograms, the
// slow log, and their Prometheus text exposition.
//
// Everything runs on the one thread of the server: the figures are plain
// integers, counted by small hooks in the endpoint, the receive handler, the
// journal's commit and the imports. Counting costs an increment or two and,
// per request, two readings of a steady clock; nothing is formatted until a
// scrape asks for the text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace orvane {

// The slow log keeps the latest this many requests that took longer than
// CONST_SLOWLOG_THRESHOLD: the last ones are what an operator asks for, and
// a fixed ring bounds its memory however slow the server gets.
inline constexpr size_t CONST_SLOWLOG_ENTRIES = 128;
inline constexpr std::chrono::microseconds CONST_SLOWLOG_THRESHOLD{10000};
// A slow log entry keeps this many bytes of its message (escaped as the log
// escapes, so at most four times as many characters), then the cut mark.
inline constexpr size_t CONST_SLOWLOG_EXCERPT_BYTES = 128;

// A histogram of durations with fixed upper bounds (Prometheus "le"
// buckets, cumulative when written). Bounds are in microseconds, ascending;
// a duration equal to a bound falls into that bound's bucket.
class THistogram {
 public:
  // The bounds of the request and sync histograms, in steps of 1, 2.5 and 5
  // per decade: fine where requests and syncs usually fall, and wide enough
  // that a request held by a box or an import still lands in a bucket.
  static constexpr std::array<int64_t, 17> CONST_DURATION_BOUNDS_US = {
      50,    100,    250,    500,    1000,    2500,    5000,    10000,   25000,
      50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

  THistogram();
  void Observe(std::chrono::nanoseconds Duration);
  // Count of observations in bucket i alone (not cumulative); the last
  // bucket, index CONST_DURATION_BOUNDS_US.size(), is the one past every
  // bound (+Inf).
  uint64_t BucketCount(size_t i) const { return fBuckets[i]; }
  uint64_t Count() const { return fCount; }
  // The sum of every observed duration.
  std::chrono::nanoseconds Sum() const { return fSum; }

 private:
  std::array<uint64_t, CONST_DURATION_BOUNDS_US.size() + 1> fBuckets{};
  uint64_t fCount = 0;
  std::chrono::nanoseconds fSum{0};
};

// What became of a request.
enum class TRequestOutcome : uint8_t {
  Answered,  // its reply was queued
  Failed,    // an exception ended it (no reply)
  NoReply,   // no row for its instruction, or its connection closed first
};
inline constexpr size_t CONST_REQUEST_OUTCOMES = 3;

// The instructions counted each on their own; every other word is "other",
// so a client cannot grow the set of figures with words of its own.
enum class TRequestKind : uint8_t { Get, Put, Delete, Other };
inline constexpr size_t CONST_REQUEST_KINDS = 4;
TRequestKind RequestKindOf(std::string_view Instruction);

// One slow request.
struct TSlowEntry {
  std::chrono::system_clock::time_point At;  // when it ended
  std::chrono::microseconds Duration{0};
  std::string Client;   // the client's address
  std::string Excerpt;  // the message's first bytes, escaped, with the cut mark if cut
};

// The ring of the latest CONST_SLOWLOG_ENTRIES slow requests.
class TSlowLog {
 public:
  void Add(TSlowEntry Entry);
  // Newest first.
  std::vector<TSlowEntry> Entries() const;
  // Every slow request since the start, those dropped from the ring included.
  uint64_t Total() const { return fTotal; }

 private:
  std::deque<TSlowEntry> fRing;  // oldest first
  uint64_t fTotal = 0;
};

// The outcome of the last snapshot or import.
struct TLastEvent {
  std::chrono::system_clock::time_point At;
  bool Ok = false;
};

// The counters of the server, kept for the whole process.
class TServerMetrics {
 public:
  // The endpoint of port 11111.
  void ConnectionAccepted() { ++fAccepted; }
  void ConnectionClosed() { ++fClosed; }
  // A connection closed before anything was read (a host not allowed).
  void ConnectionRefused() { ++fRefused; }
  void BytesIn(uint64_t Bytes) { fBytesIn += Bytes; }
  void BytesOut(uint64_t Bytes) { fBytesOut += Bytes; }

  // A request has ended after Duration. True when it took longer than
  // CONST_SLOWLOG_THRESHOLD: the caller then adds it to the slow log (it
  // alone knows how its messages are shown).
  bool RequestDone(TRequestKind Kind, TRequestOutcome Outcome, std::chrono::nanoseconds Duration);
  void SlowRequest(TSlowEntry Entry) { fSlowLog.Add(std::move(Entry)); }

  // A journal sync that took Duration.
  void JournalSync(std::chrono::nanoseconds Duration) { fSyncDurations.Observe(Duration); }
  void SnapshotEnded(bool Ok);
  void ImportEnded(bool Ok);

  uint64_t Accepted() const { return fAccepted; }
  uint64_t Closed() const { return fClosed; }
  uint64_t Refused() const { return fRefused; }
  uint64_t OpenConnections() const { return fAccepted - fClosed; }
  uint64_t BytesInTotal() const { return fBytesIn; }
  uint64_t BytesOutTotal() const { return fBytesOut; }
  uint64_t Requests(TRequestKind Kind, TRequestOutcome Outcome) const {
    return fRequests[static_cast<size_t>(Kind)][static_cast<size_t>(Outcome)];
  }
  // Every request that may have changed the document (all but the GETs),
  // and every import ended: while both stay the same, so does the document.
  uint64_t Changes() const;
  const THistogram& RequestDurations() const { return fRequestDurations; }
  const THistogram& SyncDurations() const { return fSyncDurations; }
  const TSlowLog& SlowLog() const { return fSlowLog; }
  const std::optional<TLastEvent>& LastSnapshot() const { return fLastSnapshot; }
  const std::optional<TLastEvent>& LastImport() const { return fLastImport; }
  uint64_t Snapshots(bool Ok) const { return fSnapshots[Ok ? 1 : 0]; }
  uint64_t Imports(bool Ok) const { return fImports[Ok ? 1 : 0]; }

 private:
  uint64_t fAccepted = 0, fClosed = 0, fRefused = 0;
  uint64_t fBytesIn = 0, fBytesOut = 0;
  uint64_t fRequests[CONST_REQUEST_KINDS][CONST_REQUEST_OUTCOMES] = {};
  THistogram fRequestDurations;
  THistogram fSyncDurations;
  TSlowLog fSlowLog;
  std::optional<TLastEvent> fLastSnapshot, fLastImport;
  uint64_t fSnapshots[2] = {}, fImports[2] = {};
};

// The metrics of the process (the GUI thread only).
TServerMetrics& ServerMetrics();

// The figures a scrape reads from the server as it is then.
struct TServerGauges {
  bool DocumentLoaded = false;
  uint64_t DocumentNodes = 0;  // every node of the document but the document node, attributes included
  uint64_t DocumentBytes = 0;  // TOrvaneStore::DocumentHeld
  std::optional<uint64_t> ResidentBytes;  // none when /proc cannot be read
  uint64_t ReportsShown = 0;              // boxes opened
  uint64_t ReportsLogged = 0;             // report lines written instead of a box
  bool BoxOpen = false;
  bool JournalOn = false;
  uint64_t JournalRecords = 0;          // records appended since the journal began
  uint64_t JournalGenerationBytes = 0;  // records' bytes of the current generation
  uint64_t JournalSyncs = 0;
};

// The Prometheus text exposition (format 0.0.4) of Metrics and Gauges: one
// "# HELP" and "# TYPE" pair per family, then its samples, every name
// prefixed "orvane_" but the process's resident memory, written under its
// conventional name process_resident_memory_bytes. Durations are in
// seconds, times in seconds since the epoch.
std::string MetricsText(const TServerMetrics& Metrics, const TServerGauges& Gauges);

// The slow log as text, one entry a line, newest first: the local time
// (YYYY-MM-DD HH:MM:SS.mmm), the duration in milliseconds with three
// decimals and " ms", the client, and the excerpt, separated by single
// spaces; the excerpt is escaped, so every entry is one line.
std::string SlowLogText(const TSlowLog& Log);

// The nodes of the document below Document (a document node): every
// element, text, comment and other node, and every attribute. Walks the
// tree without recursion, so any depth is counted.
uint64_t CountDocumentNodes(pugi::xml_node Document);

// The resident memory of this process, from /proc/self/statm; none when it
// cannot be read.
std::optional<uint64_t> ResidentMemoryBytes();

}  // namespace orvane
