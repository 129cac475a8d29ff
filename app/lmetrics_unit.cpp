/*
 * Counts what the server does and renders the counts as text when asked. Hooks elsewhere feed the
 * single TServerMetrics that ServerMetrics() hands out. RequestDone sorts a request by kind and
 * outcome, times it into a histogram and tells its caller whether it belongs in the slow log.
 * MetricsText reads those counters together with a TServerGauges filled in by its caller, and
 * builds the reply through TExposition. SlowLogText prints the ring of slow requests. The counters
 * are plain integers without locks, so counting and reading must stay on one thread.
 */
#include "app/lmetrics_unit.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace orvane {

THistogram::THistogram() = default;

// Rounds up to whole microseconds before the search, so that a duration just past a bound never
// counts as within it: 50.2 us becomes 51 and lands in the bucket of 100, while exactly 50 us
// stays in the bucket of 50. The sum keeps the unrounded nanoseconds.
void THistogram::Observe(std::chrono::nanoseconds Duration) {
  const int64_t us = std::chrono::ceil<std::chrono::microseconds>(Duration).count();
  const auto& bounds = CONST_DURATION_BOUNDS_US;
  // lower_bound finds the first bound not below the value. Past 10000000 us it returns the end,
  // index 17, which is the extra slot of fBuckets for +Inf.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), us) - bounds.begin());
  ++fBuckets[i];
  ++fCount;
  fSum += Duration;
}

// The match is exact and case-sensitive, so "get" counts as Other.
TRequestKind RequestKindOf(std::string_view Instruction) {
  if (Instruction == "GET") return TRequestKind::Get;
  if (Instruction == "PUT") return TRequestKind::Put;
  if (Instruction == "DELETE") return TRequestKind::Delete;
  return TRequestKind::Other;
}

void TSlowLog::Add(TSlowEntry Entry) {
  // Dropping the oldest before adding keeps the ring at its bound; fTotal goes on counting the
  // dropped ones.
  if (fRing.size() == CONST_SLOWLOG_ENTRIES) fRing.pop_front();
  fRing.push_back(std::move(Entry));
  ++fTotal;
}

std::vector<TSlowEntry> TSlowLog::Entries() const { return {fRing.rbegin(), fRing.rend()}; }

// The comparison is strict: a request of exactly 10 ms is not slow. The slow log is untouched
// here, so its total grows only when the caller follows a true result with SlowRequest.
bool TServerMetrics::RequestDone(TRequestKind Kind, TRequestOutcome Outcome,
                                 std::chrono::nanoseconds Duration) {
  ++fRequests[static_cast<size_t>(Kind)][static_cast<size_t>(Outcome)];
  fRequestDurations.Observe(Duration);
  return Duration > CONST_SLOWLOG_THRESHOLD;
}

void TServerMetrics::SnapshotEnded(bool Ok) {
  fLastSnapshot = TLastEvent{std::chrono::system_clock::now(), Ok};
  // Index 1 holds the successes and 0 the failures, as Snapshots(bool) reads them.
  ++fSnapshots[Ok ? 1 : 0];
}

void TServerMetrics::ImportEnded(bool Ok) {
  fLastImport = TLastEvent{std::chrono::system_clock::now(), Ok};
  ++fImports[Ok ? 1 : 0];
}

// Failed requests, failed imports and unknown instructions count too, since the sum covers every
// outcome. The counters only grow, so an equal sum means that none of them moved.
uint64_t TServerMetrics::Changes() const {
  uint64_t changes = fImports[0] + fImports[1];
  for (size_t k = 0; k < CONST_REQUEST_KINDS; ++k) {
    if (static_cast<TRequestKind>(k) == TRequestKind::Get) continue;
    for (size_t o = 0; o < CONST_REQUEST_OUTCOMES; ++o) changes += fRequests[k][o];
  }
  return changes;
}

TServerMetrics& ServerMetrics() {
  static TServerMetrics metrics;
  return metrics;
}

namespace {

// Indexed by the value of TRequestKind, and the next table by TRequestOutcome: a change in the
// order of either enum must be made here too.
constexpr std::string_view kKindLabels[CONST_REQUEST_KINDS] = {"GET", "PUT", "DELETE", "other"};
constexpr std::string_view kOutcomeLabels[CONST_REQUEST_OUTCOMES] = {"answered", "failed", "no_reply"};

// Seconds as Prometheus reads a float: the shortest text that reads back.
std::string Seconds(double Value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", Value);
  return text;
}

std::string SecondsOf(std::chrono::nanoseconds Duration) {
  return Seconds(static_cast<double>(Duration.count()) / 1e9);
}

std::string EpochSeconds(std::chrono::system_clock::time_point At) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(At.time_since_epoch()).count();
  char text[40];
  // The milliseconds are padded to three digits, since they stand as a decimal fraction: 1007 ms
  // gives 1.007, not 1.7.
  std::snprintf(text, sizeof text, "%" PRId64 ".%03d", static_cast<int64_t>(ms / 1000),
                static_cast<int>(ms % 1000));
  return text;
}

// Collects the exposition in one string. Family must come before the samples of its name, and
// Labels arrive already quoted, without the braces.
class TExposition {
 public:
  void Family(std::string_view Name, std::string_view Type, std::string_view Help) {
    fText.append("# HELP ").append(Name).append(" ").append(Help).append("\n");
    fText.append("# TYPE ").append(Name).append(" ").append(Type).append("\n");
  }
  void Sample(std::string_view Name, std::string_view Labels, std::string_view Value) {
    fText.append(Name);
    if (!Labels.empty()) fText.append("{").append(Labels).append("}");
    fText.append(" ").append(Value).append("\n");
  }
  void Sample(std::string_view Name, std::string_view Labels, uint64_t Value) {
    Sample(Name, Labels, std::to_string(Value));
  }
  // A whole family of one unlabelled sample.
  void Single(std::string_view Name, std::string_view Type, std::string_view Help, uint64_t Value) {
    Family(Name, Type, Help);
    Sample(Name, {}, Value);
  }
  void Histogram(std::string_view Name, std::string_view Help, const THistogram& H) {
    Family(Name, "histogram", Help);
    const std::string bucket = std::string(Name) + "_bucket";
    uint64_t cumulative = 0;
    const auto& bounds = THistogram::CONST_DURATION_BOUNDS_US;
    for (size_t i = 0; i < bounds.size(); ++i) {
      // BucketCount gives each bucket alone, while the format wants every count up to the bound:
      // buckets of 2, 3 and 0 are written as 2, 5 and 5.
      cumulative += H.BucketCount(i);
      Sample(bucket, "le=\"" + Seconds(static_cast<double>(bounds[i]) / 1e6) + "\"", cumulative);
    }
    // Adding the bucket past every bound makes the +Inf sample equal to the _count below, because
    // Observe raises one bucket and fCount together.
    cumulative += H.BucketCount(bounds.size());
    Sample(bucket, "le=\"+Inf\"", cumulative);
    Sample(std::string(Name) + "_sum", {}, SecondsOf(H.Sum()));
    Sample(std::string(Name) + "_count", {}, H.Count());
  }
  void Last(std::string_view What, const std::optional<TLastEvent>& Last, uint64_t Ok, uint64_t Failed) {
    const std::string total = "orvane_" + std::string(What) + "s_total";
    Family(total, "counter", "The " + std::string(What) + "s ended since the start, by outcome.");
    Sample(total, "outcome=\"ok\"", Ok);
    Sample(total, "outcome=\"failed\"", Failed);
    if (!Last) return;  // none yet: no time to give
    const std::string at = "orvane_last_" + std::string(What) + "_timestamp_seconds";
    Family(at, "gauge", "When the last " + std::string(What) + " ended, in seconds since the epoch.");
    Sample(at, {}, EpochSeconds(Last->At));
    const std::string ok = "orvane_last_" + std::string(What) + "_ok";
    Family(ok, "gauge", "1 when the last " + std::string(What) + " succeeded, 0 when it failed.");
    Sample(ok, {}, Last->Ok ? 1 : 0);
  }
  // Moves the text out, so this must be the last call.
  std::string Take() { return std::move(fText); }

 private:
  std::string fText;
};

}  // namespace

std::string MetricsText(const TServerMetrics& M, const TServerGauges& G) {
  TExposition x;
  x.Family("orvane_requests_total", "counter", "Requests handled, by instruction and outcome.");
  for (size_t k = 0; k < CONST_REQUEST_KINDS; ++k)
    for (size_t o = 0; o < CONST_REQUEST_OUTCOMES; ++o)
      x.Sample("orvane_requests_total",
               "instruction=\"" + std::string(kKindLabels[k]) + "\",outcome=\"" +
                   std::string(kOutcomeLabels[o]) + "\"",
               M.Requests(static_cast<TRequestKind>(k), static_cast<TRequestOutcome>(o)));
  x.Histogram("orvane_request_duration_seconds",
              "How long requests took, from their receive event to their reply.", M.RequestDurations());
  // The help text spells out CONST_SLOWLOG_THRESHOLD and CONST_SLOWLOG_ENTRIES as literals; change
  // them together.
  x.Single("orvane_slow_requests_total", "counter",
           "Requests slower than 10 ms (the slow log keeps the last 128).", M.SlowLog().Total());
  x.Single("orvane_connections_open", "gauge", "Connections to port 11111 held now.", M.OpenConnections());
  x.Single("orvane_connections_accepted_total", "counter", "Connections to port 11111 accepted.",
           M.Accepted());
  x.Single("orvane_connections_refused_total", "counter",
           "Connections to port 11111 refused (host not allowed).", M.Refused());
  x.Single("orvane_received_bytes_total", "counter", "Bytes read from clients of port 11111.",
           M.BytesInTotal());
  x.Single("orvane_sent_bytes_total", "counter", "Bytes sent to clients of port 11111.", M.BytesOutTotal());
  x.Single("orvane_reports_shown_total", "counter", "Reports shown in a modal box.", G.ReportsShown);
  x.Single("orvane_reports_logged_total", "counter",
           "Reports written to the standard error instead of a box.", G.ReportsLogged);
  x.Single("orvane_report_box_open", "gauge", "1 while a report box waits for the operator.",
           G.BoxOpen ? 1 : 0);
  x.Single("orvane_journal_enabled", "gauge", "1 when the journal is on.", G.JournalOn ? 1 : 0);
  x.Single("orvane_journal_records_total", "counter", "Journal records appended.", G.JournalRecords);
  x.Single("orvane_journal_generation_bytes", "gauge",
           "Bytes of records in the journal's current generation.", G.JournalGenerationBytes);
  x.Single("orvane_journal_syncs_total", "counter", "Syncs of the journal to disk.", G.JournalSyncs);
  x.Histogram("orvane_journal_sync_duration_seconds", "How long the journal's commits and syncs took.",
              M.SyncDurations());
  x.Last("snapshot", M.LastSnapshot(), M.Snapshots(true), M.Snapshots(false));
  x.Last("import", M.LastImport(), M.Imports(true), M.Imports(false));
  x.Single("orvane_document_loaded", "gauge", "1 when the document was read at start.",
           G.DocumentLoaded ? 1 : 0);
  x.Single("orvane_document_nodes", "gauge", "Nodes of the document, attributes included.", G.DocumentNodes);
  x.Single("orvane_document_bytes", "gauge", "What the document holds, as its size bound counts it.",
           G.DocumentBytes);
  // When the figure could not be read, the whole family is left out instead of showing a false 0.
  if (G.ResidentBytes)
    x.Single("process_resident_memory_bytes", "gauge", "Resident memory of the process.", *G.ResidentBytes);
  return x.Take();
}

std::string SlowLogText(const TSlowLog& Log) {
  std::string text;
  for (const TSlowEntry& e : Log.Entries()) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(e.At);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.At.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char line[128];
    // Duration is in microseconds, so the quotient and remainder by 1000 give milliseconds with
    // three decimals: 12345 is written as 12.345 ms. Client and excerpt are appended to the string
    // afterwards, so their length is not bound by this buffer.
    std::snprintf(line, sizeof line, "%s.%03d %" PRId64 ".%03d ms ", when, static_cast<int>(ms),
                  static_cast<int64_t>(e.Duration.count() / 1000),
                  static_cast<int>(e.Duration.count() % 1000));
    text.append(line).append(e.Client).append(" ").append(e.Excerpt).append("\n");
  }
  return text;
}

// Walks in document order, counting a node only at the top of the loop, so climbing back through
// parents counts nothing twice. For a document of <a x="1"><b/>t</a> it counts a, x, b and t, and
// returns 4.
uint64_t CountDocumentNodes(pugi::xml_node Document) {
  uint64_t nodes = 0;
  if (!Document) return 0;
  pugi::xml_node n = Document.first_child();
  while (n) {
    ++nodes;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) ++nodes;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != Document && !n.next_sibling()) n = n.parent();
    // The climb stops at Document itself, which ends the walk before any sibling of the starting
    // node could be visited.
    if (!n || n == Document) break;
    n = n.next_sibling();
  }
  return nodes;
}

std::optional<uint64_t> ResidentMemoryBytes() {
  // The "e" closes the descriptor on exec, so a program started meanwhile does not inherit it.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  // The first two fields are counts of pages; the total size is read only to reach the resident
  // one.
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  // Turns pages into bytes: 2560 pages of 4096 bytes give 10485760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

}  // namespace orvane
