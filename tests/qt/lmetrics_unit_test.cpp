// The server's figures: histogram buckets at their edges, the slow log's
// ring, the Prometheus text (every sample of a declared family, histograms
// cumulative and ending at their count), the node count of a document, and
// the resident memory read from /proc.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/lmetrics_unit.h"

namespace orvane {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Bounds are inclusive upper limits, and the comparison has to keep nanoseconds: 50 µs belongs to
// bucket 0, but 50 µs and 1 ns to bucket 1. Rounding down to whole microseconds first would put
// both in bucket 0.
TEST(MetricsHistogramTest, ADurationFallsIntoTheFirstBucketThatHoldsIt) {
  // The index just past the finite bounds, where durations above 10 s go. BucketCount has to
  // accept it, which is why the loop below runs to i <= inf.
  const size_t inf = THistogram::CONST_DURATION_BOUNDS_US.size();
  const struct {
    nanoseconds Duration;
    size_t Bucket;
  } cases[] = {
      {nanoseconds(0), 0},
      {microseconds(50), 0},                   // on the first bound: in it
      {microseconds(50) + nanoseconds(1), 1},  // just past it: the next
      {microseconds(100), 1},
      {microseconds(10000), 7},  // the slow log's threshold is the 10 ms bound
      {microseconds(10001), 8},
      {microseconds(10000000), inf - 1},
      {microseconds(10000001), inf},
      {std::chrono::hours(1), inf},
  };
  for (const auto& c : cases) {
    // A new histogram for each case, so one bucket must hold exactly 1 and the others 0. These are
    // plain counts; only the text output makes them cumulative.
    THistogram h;
    h.Observe(c.Duration);
    for (size_t i = 0; i <= inf; ++i)
      EXPECT_EQ(h.BucketCount(i), i == c.Bucket ? 1u : 0u) << c.Duration.count() << " ns, bucket " << i;
    EXPECT_EQ(h.Count(), 1u);
    EXPECT_EQ(h.Sum(), c.Duration);
  }
}

TEST(MetricsRequestTest, InstructionsAndSlowRequests) {
  const struct {
    const char* Word;
    TRequestKind Kind;
  } kinds[] = {{"GET", TRequestKind::Get},      {"PUT", TRequestKind::Put}, {"DELETE", TRequestKind::Delete},
               {"get", TRequestKind::Other},    {"", TRequestKind::Other},  {"GETX", TRequestKind::Other},
               {"DELETE ", TRequestKind::Other}};
  // The match is exact: lower case, a longer word, a trailing space and the empty word all end up
  // as Other.
  for (const auto& k : kinds) EXPECT_EQ(RequestKindOf(k.Word), k.Kind) << "'" << k.Word << "'";

  TServerMetrics m;
  // The result tells whether the request was slow. The threshold is exclusive: 10000 µs is not
  // slow, 10001 µs is, also for a request that failed.
  EXPECT_FALSE(m.RequestDone(TRequestKind::Get, TRequestOutcome::Answered, microseconds(10000)));
  EXPECT_TRUE(m.RequestDone(TRequestKind::Put, TRequestOutcome::Failed, microseconds(10001)));
  EXPECT_FALSE(m.RequestDone(TRequestKind::Other, TRequestOutcome::NoReply, microseconds(1)));
  EXPECT_EQ(m.Requests(TRequestKind::Get, TRequestOutcome::Answered), 1u);
  EXPECT_EQ(m.Requests(TRequestKind::Put, TRequestOutcome::Failed), 1u);
  // Kind and outcome are counted as a pair, so the failed PUT must leave the answered PUTs at 0.
  EXPECT_EQ(m.Requests(TRequestKind::Put, TRequestOutcome::Answered), 0u);
  EXPECT_EQ(m.Requests(TRequestKind::Other, TRequestOutcome::NoReply), 1u);
  // One histogram takes the durations of all three requests, whatever their kind or outcome.
  EXPECT_EQ(m.RequestDurations().Count(), 3u);
}

TEST(MetricsRequestTest, ChangesCountEverythingButGetsAndImports) {
  TServerMetrics m;
  const uint64_t start = m.Changes();
  m.RequestDone(TRequestKind::Get, TRequestOutcome::Answered, {});
  m.RequestDone(TRequestKind::Get, TRequestOutcome::Failed, {});
  EXPECT_EQ(m.Changes(), start);
  // The outcome plays no part here: a failed PUT moves the count, and so does an unknown
  // instruction that got no reply.
  m.RequestDone(TRequestKind::Put, TRequestOutcome::Failed, {});
  EXPECT_EQ(m.Changes(), start + 1);
  m.RequestDone(TRequestKind::Delete, TRequestOutcome::Answered, {});
  m.RequestDone(TRequestKind::Other, TRequestOutcome::NoReply, {});
  EXPECT_EQ(m.Changes(), start + 3);
  // An import moves the count even when it failed, here from start + 3 to start + 4.
  m.ImportEnded(false);
  EXPECT_EQ(m.Changes(), start + 4);
  m.SnapshotEnded(true);  // a snapshot writes the document, it does not change it
  EXPECT_EQ(m.Changes(), start + 4);
}

TEST(MetricsSlowLogTest, KeepsTheLatestEntriesNewestFirst) {
  TSlowLog log;
  // Five more than the ring holds, so entries 0 to 4 are overwritten. The newest excerpt is added
  // - 1 and the last one kept is 5, while Total still counts the overwritten ones.
  const size_t added = CONST_SLOWLOG_ENTRIES + 5;
  for (size_t i = 0; i < added; ++i) log.Add({{}, microseconds(i), "10.0.0.1", std::to_string(i)});
  const std::vector<TSlowEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), CONST_SLOWLOG_ENTRIES);
  EXPECT_EQ(log.Total(), added);
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].Excerpt, std::to_string(added - 1 - i)) << i;
}

TEST(MetricsSlowLogTest, TextIsOneLineAnEntry) {
  TSlowLog log;
  log.Add({std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(7), microseconds(12345),
           "192.168.1.2", "1;GET;a\\tb"});
  log.Add({std::chrono::system_clock::from_time_t(0), microseconds(1000000), "127.0.0.1", "2;PUT;x"});
  const std::string text = SlowLogText(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Newest first; the time's own format depends on the time zone, the rest does not.
  EXPECT_NE(lines[0].find(".000 1000.000 ms 127.0.0.1 2;PUT;x"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(".007 12.345 ms 192.168.1.2 1;GET;a\\tb"), std::string::npos) << lines[1];
  // Only the length is compared, because a local time changes the digits of the date but not their
  // number. It also shows that nothing precedes or follows the expected fields.
  EXPECT_EQ(lines[1].size(), std::strlen("1970-01-01 00:00:00.007 12.345 ms 192.168.1.2 1;GET;a\\tb"));
}

// The exposition read back: family types by name, and samples by their
// name with labels.
struct TExposition {
  // Family name to the type word of its TYPE line. Being filled as lines are read, it also tells
  // which families are declared so far.
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  // The key is the name with its label text, so buckets that differ only in le stay apart. Values
  // stay text, which lets the tests check the number format too.
  std::map<std::string, std::string> samples;
  std::vector<std::string> errors;
};

// Reads in one pass, so a family's HELP and TYPE lines must come before its samples. Bad lines are
// collected in errors and reading goes on.
TExposition ReadExposition(const std::string& Text) {
  TExposition x;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // 7 is the length of "# HELP "; the family name runs from there to the next space.
      x.helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      x.types[line.substr(7, space - 7)] = line.substr(space + 1);
      continue;
    }
    // Split at the last space, since a label value may contain spaces. This relies on no timestamp
    // following the value.
    const size_t space = line.rfind(' ');
    // A blank line and a comment other than HELP or TYPE count as errors too.
    if (space == std::string::npos || line.empty() || line[0] == '#') {
      x.errors.push_back(line);
      continue;
    }
    const std::string key = line.substr(0, space);
    std::string name = key.substr(0, key.find('{'));
    // A sample belongs to its family's name, or to a histogram's by suffix.
    std::string family = name;
    // A suffix is stripped only while the name itself is not a declared family, so a family whose
    // own name ends in _count is still found. orvane_request_duration_seconds_bucket, for example,
    // leads to orvane_request_duration_seconds.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (!x.types.count(family) && name.size() > s.size() && name.ends_with(s))
        family = name.substr(0, name.size() - s.size());
    }
    if (!x.types.count(family) || !x.helped.count(family)) x.errors.push_back("no family: " + line);
    // A repeated key is noted as an error, then the later value replaces the earlier one.
    if (x.samples.count(key)) x.errors.push_back("twice: " + line);
    x.samples[key] = line.substr(space + 1);
  }
  return x;
}

TEST(MetricsTextTest, EverySampleBelongsToADeclaredFamily) {
  TServerMetrics m;
  // Two accepted and one closed leave one open; the refused connection enters neither figure.
  m.ConnectionAccepted();
  m.ConnectionAccepted();
  m.ConnectionClosed();
  m.ConnectionRefused();
  m.BytesIn(100);
  m.BytesOut(7);
  m.RequestDone(TRequestKind::Get, TRequestOutcome::Answered, microseconds(40));
  m.RequestDone(TRequestKind::Get, TRequestOutcome::Answered, microseconds(300));
  // 20 s lies past the last finite bound, so le="10" stays at 2 and only +Inf reaches 3. The sum
  // is 0.00004 + 0.0003 + 20 = 20.00034. Though this request is slow, orvane_slow_requests_total
  // is expected to be 0: RequestDone alone does not raise it.
  m.RequestDone(TRequestKind::Put, TRequestOutcome::Failed, std::chrono::seconds(20));
  // 2 ms falls between two bounds: the bucket for 0.001 stays at 0 and the one for 0.0025 shows 1.
  m.JournalSync(microseconds(2000));
  m.ImportEnded(true);
  // These figures are not kept by TServerMetrics; the caller fills them in and MetricsText prints
  // both sources together.
  TServerGauges g;
  g.DocumentLoaded = true;
  g.DocumentNodes = 42;
  g.DocumentBytes = 4096;
  g.ResidentBytes = 123456789;
  g.ReportsShown = 3;
  g.ReportsLogged = 5;
  g.BoxOpen = true;
  g.JournalOn = true;
  g.JournalRecords = 11;
  g.JournalGenerationBytes = 999;
  g.JournalSyncs = 4;
  const TExposition x = ReadExposition(MetricsText(m, g));
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(x.errors.empty()) << x.errors.front();

  // Compared as text, so 5e-05 must be written just so. Combinations that did not occur, such as
  // an answered PUT, must still appear with 0.
  const std::map<std::string, std::string> expected = {
      {"orvane_requests_total{instruction=\"GET\",outcome=\"answered\"}", "2"},
      {"orvane_requests_total{instruction=\"PUT\",outcome=\"failed\"}", "1"},
      {"orvane_requests_total{instruction=\"PUT\",outcome=\"answered\"}", "0"},
      {"orvane_requests_total{instruction=\"other\",outcome=\"no_reply\"}", "0"},
      {"orvane_request_duration_seconds_bucket{le=\"5e-05\"}", "1"},
      {"orvane_request_duration_seconds_bucket{le=\"0.0005\"}", "2"},
      {"orvane_request_duration_seconds_bucket{le=\"10\"}", "2"},
      {"orvane_request_duration_seconds_bucket{le=\"+Inf\"}", "3"},
      {"orvane_request_duration_seconds_count", "3"},
      {"orvane_request_duration_seconds_sum", "20.00034"},
      {"orvane_slow_requests_total", "0"},
      {"orvane_connections_open", "1"},
      {"orvane_connections_accepted_total", "2"},
      {"orvane_connections_refused_total", "1"},
      {"orvane_received_bytes_total", "100"},
      {"orvane_sent_bytes_total", "7"},
      {"orvane_reports_shown_total", "3"},
      {"orvane_reports_logged_total", "5"},
      {"orvane_report_box_open", "1"},
      {"orvane_journal_enabled", "1"},
      {"orvane_journal_records_total", "11"},
      {"orvane_journal_generation_bytes", "999"},
      {"orvane_journal_syncs_total", "4"},
      {"orvane_journal_sync_duration_seconds_bucket{le=\"0.001\"}", "0"},
      {"orvane_journal_sync_duration_seconds_bucket{le=\"0.0025\"}", "1"},
      {"orvane_journal_sync_duration_seconds_count", "1"},
      {"orvane_snapshots_total{outcome=\"ok\"}", "0"},
      {"orvane_imports_total{outcome=\"ok\"}", "1"},
      {"orvane_imports_total{outcome=\"failed\"}", "0"},
      {"orvane_last_import_ok", "1"},
      {"orvane_document_loaded", "1"},
      {"orvane_document_nodes", "42"},
      {"orvane_document_bytes", "4096"},
      {"process_resident_memory_bytes", "123456789"},
  };
  for (const auto& [key, value] : expected) {
    // Asserted first, because at() throws on a missing key.
    ASSERT_TRUE(x.samples.count(key)) << key;
    EXPECT_EQ(x.samples.at(key), value) << key;
  }
  // No snapshot yet: no time of the last one.
  EXPECT_FALSE(x.samples.count("orvane_last_snapshot_timestamp_seconds"));
  EXPECT_TRUE(x.samples.count("orvane_last_import_timestamp_seconds"));
  EXPECT_EQ(x.types.at("orvane_requests_total"), "counter");
  EXPECT_EQ(x.types.at("orvane_request_duration_seconds"), "histogram");
  EXPECT_EQ(x.types.at("orvane_connections_open"), "gauge");

  // Buckets never decrease.
  for (const char* h : {"orvane_request_duration_seconds", "orvane_journal_sync_duration_seconds"}) {
    uint64_t previous = 0;
    for (const int64_t bound : THistogram::CONST_DURATION_BOUNDS_US) {
      char le[64];
      // Has to give the same label text as MetricsText: a bound of 50 µs becomes 5e-05, and
      // 10000000 µs becomes 10.
      std::snprintf(le, sizeof le, "%.9g", static_cast<double>(bound) / 1e6);
      const std::string key = std::string(h) + "_bucket{le=\"" + le + "\"}";
      ASSERT_TRUE(x.samples.count(key)) << key;
      const uint64_t v = std::stoull(x.samples.at(key));
      EXPECT_GE(v, previous) << key;
      previous = v;
    }
  }
}

TEST(MetricsTextTest, WithoutResidentMemoryItsFamilyIsLeftOut) {
  const TExposition x = ReadExposition(MetricsText(TServerMetrics(), TServerGauges()));
  EXPECT_TRUE(x.errors.empty()) << x.errors.front();
  // The TYPE line must be missing as well, so an unknown size is not shown as 0, unlike the
  // document's loaded flag below.
  EXPECT_FALSE(x.types.count("process_resident_memory_bytes"));
  EXPECT_EQ(x.samples.at("orvane_document_loaded"), "0");
}

TEST(MetricsDocumentTest, CountsEveryNodeAndAttribute) {
  const struct {
    const char* Xml;
    uint64_t Nodes;
  } cases[] = {
      {"<a/>", 1},
      {"<a x='1' y='2'/>", 3},
      {"<a><b/><c>t</c></a>", 4},
      {"<a><b><c><d/></c></b><e/></a>", 5},
      {"<!--c--><a>t<!--d--><?p q?></a>", 5},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    // pugi::parse_default drops comments and processing instructions; without the two extra flags
    // the last case would count 2 nodes, a and its text, instead of 5.
    ASSERT_TRUE(doc.load_string(c.Xml, pugi::parse_default | pugi::parse_comments | pugi::parse_pi)) << c.Xml;
    EXPECT_EQ(CountDocumentNodes(doc), c.Nodes) << c.Xml;
    // Counted from an element, its own subtree only.
    if (doc.document_element().first_child()) {
      // The starting node is left out, as the document node is above: <a><b/><c>t</c></a> gives 4
      // from the document and must give less from a.
      EXPECT_LT(CountDocumentNodes(doc.document_element()), c.Nodes) << c.Xml;
    }
  }
  EXPECT_EQ(CountDocumentNodes(pugi::xml_node()), 0u);
}

TEST(MetricsDocumentTest, ADeepChainIsCountedWithoutRecursion) {
  pugi::xml_document doc;
  pugi::xml_node n = doc;
  // Deep enough to exhaust a usual 8 MiB stack, which would leave a recursive walk under 28 bytes
  // a level.
  const uint64_t depth = 300000;
  for (uint64_t i = 0; i < depth; ++i) n = n.append_child("a");
  // The attribute sits on the deepest element, so the expected depth + 1 is reached only if the
  // walk gets to the bottom.
  n.append_attribute("x") = "1";
  EXPECT_EQ(CountDocumentNodes(doc), depth + 1);
}

TEST(MetricsMemoryTest, ResidentMemoryGrowsWithTouchedPages) {
  const std::optional<uint64_t> before = ResidentMemoryBytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0u);
  const size_t bytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[bytes]);
  // new char[] leaves the block uninitialised; writing to it is what makes its pages resident and
  // so visible in the second reading.
  std::memset(block.get(), 1, bytes);
  const std::optional<uint64_t> after = ResidentMemoryBytes();
  ASSERT_TRUE(after.has_value());
  // Only 32 of the 64 MiB are required, which leaves room for other memory of the process being
  // given back between the readings.
  EXPECT_GE(*after, *before + bytes / 2) << "before " << *before << ", after " << *after;
  // Reads the block after the second measurement, so the writes have a use and the block is still
  // held while memory is measured.
  EXPECT_EQ(block[bytes - 1], 1);
}

}  // namespace
}  // namespace orvane
