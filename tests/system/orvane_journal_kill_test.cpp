// The journal when the server is killed: the built server runs with
// --journal=always or --journal=interval under PUT and DELETE load from
// several connections, and is killed with SIGKILL at a random moment; in
// half the rounds a small --journal-snapshot makes a snapshot due, and the
// kill falls a random moment after its temporary file appears (the document
// holds bulk enough for its write to take a while), mostly while the child
// process still writes it. After each restart on the same Data/ folder:
//   - every change whose reply a connection received is there;
//   - each connection's elements are exactly what its changes made after
//     some prefix of them: all it had acknowledged, plus at most the one it
//     had in flight (a connection has one request at a time). A later change
//     without an earlier one of the same connection, a value that was never
//     sent, or a lost acknowledged change shows as a mismatch;
//   - the server says what it replayed, with no failed record.
// Interval rounds are killed as a process only (the records are written
// before the reply leaves, so nothing acknowledged may be lost either); no
// round here cuts the power.
//
// Each connection c owns the elements jk.c<c>.k0 .. k<kKeys-1>: it PUTs a
// value that rises with each change, DELETEs one key, or now and then
// DELETEs its whole jk.c<c> element. It knows the exact reply of each
// request from its model, so a reply that does not follow from the state the
// restart found is a fault as well.
//
// Sizes: ORVANE_JOURNAL_KILL_ROUNDS kills (default 12),
// ORVANE_JOURNAL_KILL_CONNECTIONS connections (default 6); a round without a
// snapshot runs its load for a random time of at most
// ORVANE_JOURNAL_KILL_MAX_MS (default 400) milliseconds before the kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kKeys = 4;
inline constexpr int kBulkElements = 60000;

using TState = std::array<std::optional<std::string>, kKeys>;

// One change a connection sent: the request without its identifier, and
// what it does to the connection's elements.
struct TChange {
  enum class TKind { Put, DeleteKey, DeleteAll };
  TKind Kind = TKind::Put;
  int Key = 0;
  std::string Value;  // of a Put
};

// Applies Change to State as the server does, and returns the reply's text
// after the identifier and ";".
std::string Apply(TState& State, const TChange& Change) {
  switch (Change.Kind) {
    case TChange::TKind::Put: {
      const bool existed = State[Change.Key].has_value();
      State[Change.Key] = Change.Value;
      return existed ? "ok" : "";
    }
    case TChange::TKind::DeleteKey: State[Change.Key].reset(); return "";
    case TChange::TKind::DeleteAll:
      for (auto& k : State) k.reset();
      return "";
  }
  return "";
}

// One connection's history over every round: what it sent, in order, and
// how much of that it knows the server holds.
struct TWriter {
  int Index = 0;
  std::mt19937 Rng;
  long NextValue = 1;
  std::vector<TChange> Sent;  // the changes the server may hold, in order
  size_t Acknowledged = 0;    // the first ones, whose reply was received
  long Requests = 0;          // identifiers, unique over the whole test
  std::string Fault;          // a reply that did not follow from the model

  std::string Path(int Key) const { return "jk.c" + std::to_string(Index) + ".k" + std::to_string(Key); }
  // The state after the first Count changes.
  TState StateAfter(size_t Count) const {
    TState s;
    for (size_t i = 0; i < Count; ++i) Apply(s, Sent[i]);
    return s;
  }
  TChange NextChange() {
    TChange c;
    const int op = static_cast<int>(Rng() % 20);
    c.Key = static_cast<int>(Rng() % kKeys);
    if (op < 14) {
      c.Kind = TChange::TKind::Put;
      c.Value = "v" + std::to_string(Index) + "x" + std::to_string(NextValue++);
    } else if (op < 19) {
      c.Kind = TChange::TKind::DeleteKey;
    } else {
      c.Kind = TChange::TKind::DeleteAll;
    }
    return c;
  }
  std::string Request(const std::string& Id, const TChange& C) const {
    switch (C.Kind) {
      case TChange::TKind::Put: return Id + ";PUT;" + Path(C.Key) + "=" + C.Value;
      case TChange::TKind::DeleteKey: return Id + ";DELETE;" + Path(C.Key);
      case TChange::TKind::DeleteAll: return Id + ";DELETE;jk.c" + std::to_string(Index);
    }
    return {};
  }
};

// Sends W's changes one at a time until Stop is set or the connection ends
// (the server was killed). A change goes into Sent before its first byte
// leaves; Acknowledged counts the replies received whole.
void RunWriter(TWriter& W, const std::atomic<bool>& Stop) {
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  if (fd < 0) {
    W.Fault = "cannot connect";
    return;
  }
  TState state = W.StateAfter(W.Sent.size());
  while (!Stop) {
    const TChange change = W.NextChange();
    const std::string id = "w" + std::to_string(W.Index) + "n" + std::to_string(++W.Requests);
    W.Sent.push_back(change);
    const std::string expected = id + ";" + Apply(state, change);
    std::string got;
    if (!SendAll(fd, W.Request(id, change), Clock::now() + 20s)) break;
    // A reply shorter than the expected one is waited for until the server
    // dies or the deadline passes; either way it is not an acknowledgment.
    const bool whole = ReceiveAtLeast(fd, expected.size(), got, Clock::now() + 20s);
    if (!whole) {
      if (got.size() > 0 && got != expected.substr(0, got.size()))
        W.Fault = "request " + id + ": got \"" + got + "\", expected \"" + expected + "\"";
      break;
    }
    if (got != expected) {
      W.Fault = "request " + id + ": got \"" + got + "\", expected \"" + expected + "\"";
      break;
    }
    W.Acknowledged = W.Sent.size();
  }
  close(fd);
}

// The values of W's keys on the server (the empty text for none: no value
// sent is empty).
std::optional<TState> ReadState(const TWriter& W, int Fd, std::string& Error) {
  TState s;
  for (int k = 0; k < kKeys; ++k) {
    const std::string id = "r" + std::to_string(W.Index) + "k" + std::to_string(k);
    std::string got;
    if (!SendAll(Fd, id + ";GET;" + W.Path(k), Clock::now() + 10s) ||
        !ReceiveAtLeast(Fd, id.size() + 1, got, Clock::now() + 10s)) {
      Error = "no reply to the GET of " + W.Path(k);
      return std::nullopt;
    }
    // A value is short: one read holds all of it; wait a little for the rest.
    std::string more;
    ReceiveAtLeast(Fd, 1, more, Clock::now() + 5ms);
    got += more;
    if (got.compare(0, id.size() + 1, id + ";") != 0) {
      Error = "the GET of " + W.Path(k) + " got \"" + got + "\"";
      return std::nullopt;
    }
    if (got.size() > id.size() + 1) s[k] = got.substr(id.size() + 1);
  }
  return s;
}

// The number of failed records in the server's "journal: replayed" line of
// Log, or nullopt when Log has no such line.
std::optional<std::string> ReplayFailures(const std::string& Log) {
  const std::string head = "journal: replayed ";
  const size_t at = Log.find(head);
  if (at == std::string::npos) return std::nullopt;
  const size_t end = Log.find('\n', at);
  const std::string line = Log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t open = line.find(" records (");
  const size_t close = line.find(" failed)");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return line.substr(open + 10, close - open - 10);
}

// The highest generation among the journal files in Folder (0 for none).
long NewestGeneration(const std::string& Folder) {
  long newest = 0;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(Folder, ignored)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("journal-", 0) == 0 && name.size() > 12 && name.compare(name.size() - 4, 4, ".log") == 0)
      newest = std::max(newest, std::strtol(name.c_str() + 8, nullptr, 10));
  }
  return newest;
}

// Whether Folder holds a snapshot's temporary file (snapshot-<G>.xml.XXXXXX):
// one is being written.
bool WritingSnapshot(const std::string& Folder) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(Folder, ignored)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("snapshot-", 0) == 0 && name.find(".xml.") != std::string::npos) return true;
  }
  return false;
}

std::string Describe(const TState& S) {
  std::string d = "{";
  for (int k = 0; k < kKeys; ++k) d += (k ? ", " : "") + S[k].value_or("-");
  return d + "}";
}

class JournalKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(data.Path().empty());
    probe = RandomProbe();
    // Bulk that makes a snapshot take a while to write, so that kills can
    // fall in the middle of one.
    std::string bulk = "<jk/><bulk>";
    for (int i = 0; i < kBulkElements; ++i)
      bulk += "<b n=\"" + std::to_string(i) + "\">bulk text that a snapshot writes again</b>";
    ASSERT_TRUE(WriteFile(data.File("Data/globaldb.xml"), FixtureDocument(probe, bulk + "</bulk>")));
    ASSERT_TRUE(WriteFile(data.File("Data/Articles.db"), "Code;Designation\r\n"));
  }

  // Starts the server on the data folder with Arguments and waits until it
  // serves the probe; the empty text, else what went wrong.
  std::string StartServer(TServerProcess& Server, const std::vector<std::string>& Arguments) {
    Server.SetArguments(Arguments);
    if (std::string failed = Server.Launch(ORVANE_SERVER_BINARY, data.Path()); !failed.empty()) return failed;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (!Server.Running()) return "the server ended during start-up; its output:\n" + Server.Log();
      const int fd = ConnectLoopback(CONST_SERVER_PORT);
      if (fd < 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::string got;
      const bool ok = Ask(fd, "0;GET;probe", "0;" + probe, Clock::now() + 10s, &got);
      close(fd);
      if (ok) return {};
      return "port 11111 answered \"" + got + "\" instead of the probe";
    }
    return "the server did not serve within a minute; its output:\n" + Server.Log();
  }

  TScratchFolder data;
  std::string probe;
};

TEST_F(JournalKillTest, EveryAcknowledgedChangeSurvivesAKill) {
  const long rounds = EnvOr("ORVANE_JOURNAL_KILL_ROUNDS", 12);
  const long connections = EnvOr("ORVANE_JOURNAL_KILL_CONNECTIONS", 6);
  const long maxMs = EnvOr("ORVANE_JOURNAL_KILL_MAX_MS", 400);
  std::random_device rd;
  const unsigned seed = rd();
  std::printf("seed %u (the kill moments; the changes are the same each run)\n", seed);
  std::mt19937 rng(seed);

  std::vector<TWriter> writers(static_cast<size_t>(connections));
  for (size_t i = 0; i < writers.size(); ++i) {
    writers[i].Index = static_cast<int>(i);
    writers[i].Rng.seed(100 + static_cast<unsigned>(i));
  }
  // Round r: always, always with a snapshot due after a few hundred
  // records, interval with one, interval; then again.
  auto arguments = [](long Round) -> std::vector<std::string> {
    switch (Round % 4) {
      case 1: return {"--journal=always", "--journal-snapshot=16K"};
      case 2: return {"--journal=interval", "--journal-snapshot=16K"};
      case 3: return {"--journal=interval"};
      default: return {"--journal=always"};
    }
  };

  long changes = 0;
  long acknowledged = 0;
  long inFlightKept = 0;
  long generation = 0;
  long killedWriting = 0;
  for (long round = 0; round <= rounds; ++round) {
    const std::vector<std::string> args = arguments(round);
    SCOPED_TRACE("round " + std::to_string(round) + " (" + args[0] + (args.size() > 1 ? " " + args[1] : "") +
                 ")");
    TServerProcess server;
    ASSERT_EQ(StartServer(server, args), "");

    // The restart: the replay said what it did, and each connection finds
    // what it acknowledged plus at most the change it had in flight.
    if (round > 0) {
      const std::string log = server.Log();
      const std::optional<std::string> failed = ReplayFailures(log);
      ASSERT_TRUE(failed) << "no \"journal: replayed N records (F failed)\" line:\n" << log;
      EXPECT_EQ(*failed, "0") << log;
    }
    const int fd = ConnectLoopback(CONST_SERVER_PORT);
    ASSERT_GE(fd, 0);
    for (TWriter& w : writers) {
      SCOPED_TRACE("connection " + std::to_string(w.Index));
      std::string error;
      const std::optional<TState> found = ReadState(w, fd, error);
      ASSERT_TRUE(found) << error;
      const size_t ack = w.Acknowledged;
      const TState withAck = w.StateAfter(ack);
      std::optional<size_t> prefix;
      if (w.Sent.size() > ack && *found == w.StateAfter(ack + 1))
        prefix = ack + 1;
      else if (*found == withAck)
        prefix = ack;
      ASSERT_TRUE(prefix) << "after " << w.Sent.size() << " changes sent, " << ack
                          << " acknowledged: the server holds " << Describe(*found)
                          << ", the acknowledged ones make " << Describe(withAck) << "\n"
                          << server.Log();
      if (*prefix > ack) ++inFlightKept;
      // The change in flight that the server does not hold is gone for good.
      w.Sent.resize(*prefix);
      w.Acknowledged = *prefix;
    }
    close(fd);
    generation = NewestGeneration(data.File("Data/journal"));
    if (round == rounds) {
      EXPECT_TRUE(server.Stop()) << server.Log();
      break;
    }

    // The load, then the kill at a random moment of it.
    std::atomic<bool> stop{false};
    std::vector<size_t> before;
    for (const TWriter& w : writers) before.push_back(w.Sent.size());
    std::vector<std::thread> threads;
    for (TWriter& w : writers) threads.emplace_back(RunWriter, std::ref(w), std::cref(stop));
    if (args.size() > 1) {
      // A snapshot round: the kill falls a random moment after a snapshot's
      // temporary file appears, while it is being written or just after.
      const auto deadline = Clock::now() + 5s;
      while (!WritingSnapshot(data.File("Data/journal")) && Clock::now() < deadline)
        std::this_thread::sleep_for(200us);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
      if (WritingSnapshot(data.File("Data/journal"))) ++killedWriting;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % static_cast<unsigned>(maxMs)));
    }
    ASSERT_EQ(kill(server.Pid(), SIGKILL), 0);
    // The writers see their connections end; Stop only ends one that a
    // reply still reaches (none should).
    stop = true;
    for (std::thread& t : threads) t.join();
    const auto reaped = Clock::now() + 10s;
    while (server.Running() && Clock::now() < reaped) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(server.Running()) << "SIGKILL did not end the server";
    for (size_t i = 0; i < writers.size(); ++i) {
      EXPECT_EQ(writers[i].Fault, "") << "connection " << i;
      changes += static_cast<long>(writers[i].Sent.size() - before[i]);
      acknowledged += static_cast<long>(writers[i].Acknowledged - before[i]);
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "%ld rounds: %ld changes sent, %ld acknowledged, %ld unacknowledged ones found applied; "
      "%ld kills while a snapshot was written; journal generation %ld at the end\n",
      rounds, changes, acknowledged, inFlightKept, killedWriting, generation);
  // A run where no change was acknowledged would have tested nothing, and
  // one where no snapshot began a generation killed no server during one.
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(generation, 1);
}

}  // namespace
}  // namespace orvane::system_test
