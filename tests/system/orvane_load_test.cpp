// Load on the built server over loopback: many connections, each with one
// request in flight (closed loop), mixed GET/PUT/DELETE with distinct
// identifiers. Every connection touches only its own elements
// (load.c<c>.k<k>), so it knows the exact reply of each of its requests: a
// reply that is lost, doubled, crossed with another connection's or wrong in
// content shows as a mismatch. The second case adds clients that leave in the
// middle of a message.
//
// Sizes: ORVANE_LOAD_CONNECTIONS (default 50) connections of
// ORVANE_LOAD_REQUESTS requests each (default 10,000 in an optimized build,
// 2,000 in a debug or sanitized one, which runs several times slower), at most
// ORVANE_LOAD_SECONDS (default 240) seconds per case (a safety net, not a
// measure); ORVANE_LOAD_LEAVERS clients leave mid-message (default 1,000);
// ORVANE_LOAD_LARGE PUTs of 200,000 bytes (default 100).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

using namespace std::chrono_literals;

// Private keys of each connection.
inline constexpr int kKeys = 8;

#if defined(NDEBUG) && !defined(ORVANE_SANITIZED)
inline constexpr long kDefaultRequests = 10000;
#else
inline constexpr long kDefaultRequests = 2000;
#endif

struct TLoadSize {
  long Connections = EnvOr("ORVANE_LOAD_CONNECTIONS", 50);
  long Requests = EnvOr("ORVANE_LOAD_REQUESTS", kDefaultRequests);
  long Seconds = EnvOr("ORVANE_LOAD_SECONDS", 240);
  long Leavers = EnvOr("ORVANE_LOAD_LEAVERS", 1000);
  long Large = EnvOr("ORVANE_LOAD_LARGE", 100);
};

// One closed-loop connection and the model of its private elements.
struct TLoadConnection {
  enum class TState { Sending, Receiving, Closing, Done };
  int Index = 0;
  int Fd = -1;
  std::mt19937 Rng;
  std::array<std::optional<std::string>, kKeys> Model;  // the 8-bit text each key holds
  long Sent = 0;
  long Answered = 0;
  std::string Out;  // the request being sent, from OutDone on
  size_t OutDone = 0;
  std::string Expected;  // the exact reply of the request in flight
  std::string In;
  TState State = TState::Sending;
};

// Makes the next request of C and the exact reply it must get, and updates
// the model as the server will.
void NextRequest(TLoadConnection& C, long Requests, const std::string& Probe) {
  const std::string id = std::to_string(static_cast<long>(C.Index) * Requests + C.Sent + 1);
  const int key = static_cast<int>(C.Rng() % kKeys);
  const int op = static_cast<int>(C.Rng() % 20);
  const std::string path = "load.c" + std::to_string(C.Index) + ".k" + std::to_string(key);
  std::optional<std::string>& value = C.Model[key];
  if (op == 0) {  // the element every connection reads
    C.Out = id + ";GET;probe";
    C.Expected = id + ";" + Probe;
  } else if (op < 8) {
    C.Out = id + ";GET;" + path;
    C.Expected = id + ";" + value.value_or("");
  } else if (op < 16) {
    // Escaped ".", "-" and "=" are stored plain; 0xE9 ("é") travels as UTF-8
    // in the document and comes back as the same byte.
    C.Out = id + ";PUT;" + path + "=v" + id + "\\.x\\-y\\=z\xE9";
    C.Expected = id + ";" + (value ? "ok" : "");
    value = "v" + id + ".x-y=z\xE9";
  } else {
    C.Out = id + ";DELETE;" + path;
    C.Expected = id + ";";
    value.reset();
  }
  C.OutDone = 0;
  C.In.clear();
  ++C.Sent;
}

// A request cut short by a client that leaves: what it sent, and the value
// the server must have stored from it (only for PUT halves cut in the value,
// sent before an orderly close).
struct TLeaver {
  std::string Path;
  std::string StoredValue;
};

// Clients that connect, send part of a request (never a PUT that could make
// the server report) and leave, with an orderly close or a reset. The j-th
// leaves once the load has answered j/Count of its requests, so they are
// spread over the whole run.
std::vector<TLeaver> RunLeavers(long Count, long TotalRequests, const std::atomic<long>& Answered,
                                const std::atomic<bool>& LoadOver, std::atomic<long>& Left) {
  std::vector<TLeaver> kept;
  std::mt19937 rng(7);
  for (long j = 0; j < Count; ++j) {
    while (!LoadOver && Answered * Count < j * TotalRequests) std::this_thread::sleep_for(1ms);
    const int fd = ConnectLoopback(CONST_SERVER_PORT);
    if (fd < 0) continue;
    const std::string id = "x" + std::to_string(j);
    const auto deadline = Clock::now() + 10s;
    switch (j % 5) {
      case 0: {  // PUT cut inside its value, then an orderly close
        const std::string head = id + ";PUT;gone.d" + std::to_string(j) + "=";
        const std::string value = std::string("w") + std::to_string(j) + "abcdefghij";
        const size_t keep = 1 + rng() % (value.size() - 1);
        if (SendAll(fd, head + value.substr(0, keep), deadline))
          kept.push_back({"gone.d" + std::to_string(j), value.substr(0, keep)});
        close(fd);
        break;
      }
      case 1: {  // GET cut anywhere, orderly close
        const std::string full = id + ";GET;drop.e" + std::to_string(j) + ".f";
        SendAll(fd, full.substr(0, 1 + rng() % (full.size() - 1)), deadline);
        close(fd);
        break;
      }
      case 2: {  // DELETE cut anywhere, then a reset
        const std::string full = id + ";DELETE;drop.e" + std::to_string(j) + ".f";
        SendAll(fd, full.substr(0, 1 + rng() % (full.size() - 1)), deadline);
        AbortSocket(fd);
        break;
      }
      case 3:  // a whole request, gone before its reply
        SendAll(fd, id + ";GET;probe", deadline);
        close(fd);
        break;
      default:  // nothing sent, a reset
        AbortSocket(fd);
        break;
    }
    ++Left;
  }
  return kept;
}

struct TLoadResult {
  long Sent = 0;
  long Answered = 0;
  double Seconds = 0;
  std::vector<std::string> Errors;  // the first few faults, with their connection
};

// Runs Size.Connections closed-loop connections of Size.Requests requests.
TLoadResult RunLoad(const TLoadSize& Size, const std::string& Probe, std::atomic<long>& AnsweredSoFar) {
  TLoadResult result;
  std::vector<TLoadConnection> conns(static_cast<size_t>(Size.Connections));
  auto fault = [&](TLoadConnection& c, const std::string& what) {
    if (result.Errors.size() < 10)
      result.Errors.push_back("connection " + std::to_string(c.Index) + ", request " +
                              std::to_string(c.Sent) + ": " + what);
    if (c.Fd >= 0) close(c.Fd);
    c.Fd = -1;
    c.State = TLoadConnection::TState::Done;
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    TLoadConnection& c = conns[i];
    c.Index = static_cast<int>(i);
    c.Rng.seed(1000 + static_cast<unsigned>(i));
    c.Fd = ConnectLoopback(CONST_SERVER_PORT);
    if (c.Fd < 0) {
      fault(c, "cannot connect");
      continue;
    }
    NextRequest(c, Size.Requests, Probe);
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(Size.Seconds);
  std::vector<pollfd> fds;
  std::vector<TLoadConnection*> polled;
  char buf[65536];
  for (;;) {
    fds.clear();
    polled.clear();
    for (TLoadConnection& c : conns) {
      if (c.State == TLoadConnection::TState::Done) continue;
      fds.push_back(
          {c.Fd, static_cast<short>(c.State == TLoadConnection::TState::Sending ? POLLOUT : POLLIN), 0});
      polled.push_back(&c);
    }
    if (fds.empty()) break;
    if (Clock::now() > deadline) {
      for (TLoadConnection* c : polled)
        fault(*c, "no reply before the deadline (expected \"" + c->Expected + "\")");
      break;
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      TLoadConnection& c = *polled[i];
      if (c.State == TLoadConnection::TState::Sending) {
        const ssize_t n = send(c.Fd, c.Out.data() + c.OutDone, c.Out.size() - c.OutDone, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) fault(c, "send failed");
          continue;
        }
        c.OutDone += static_cast<size_t>(n);
        if (c.OutDone == c.Out.size()) c.State = TLoadConnection::TState::Receiving;
        continue;
      }
      const ssize_t n = recv(c.Fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (c.State == TLoadConnection::TState::Closing) {
        if (n > 0) {
          fault(c, "bytes after the last reply: \"" + std::string(buf, static_cast<size_t>(n)) + "\"");
        } else {
          close(c.Fd);
          c.Fd = -1;
          c.State = TLoadConnection::TState::Done;
        }
        continue;
      }
      if (n <= 0) {
        fault(c, "the server closed the connection (expected \"" + c.Expected + "\")");
        continue;
      }
      c.In.append(buf, static_cast<size_t>(n));
      if (c.In.size() < c.Expected.size() && c.Expected.compare(0, c.In.size(), c.In) == 0) continue;
      if (c.In != c.Expected) {
        fault(c, "got \"" + c.In.substr(0, 200) + "\", expected \"" + c.Expected + "\"");
        continue;
      }
      ++c.Answered;
      ++AnsweredSoFar;
      if (c.Sent < Size.Requests) {
        NextRequest(c, Size.Requests, Probe);
        c.State = TLoadConnection::TState::Sending;
      } else {
        // Nothing may follow the last reply: the server's close must come next.
        shutdown(c.Fd, SHUT_WR);
        c.State = TLoadConnection::TState::Closing;
      }
    }
  }
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const TLoadConnection& c : conns) {
    result.Sent += c.Sent;
    result.Answered += c.Answered;
    if (c.Fd >= 0) close(c.Fd);
  }
  return result;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = RandomProbe();
    const std::string error = server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe);
    ASSERT_EQ(error, "");
  }
  void TearDown() override {
    std::printf("server peak memory (VmHWM): %ld KiB\n", server.StatusKiB("VmHWM"));
    EXPECT_TRUE(server.Stop()) << "the server had died or did not stop on SIGTERM; its output:\n"
                               << server.Log();
  }

  void Report(const char* Name, const TLoadResult& R) {
    std::printf(
        "%s: %ld connections x %ld requests: %ld sent, %ld answered exactly, %.1f s, %.0f requests/s\n", Name,
        size.Connections, size.Requests, R.Sent, R.Answered, R.Seconds,
        R.Seconds > 0 ? R.Answered / R.Seconds : 0.0);
    std::fflush(stdout);
  }

  TLoadSize size;
  std::string probe;
  TServerProcess server;
};

TEST_F(LoadTest, EveryReplyArrivesOnceOnItsConnectionWithItsIdentifier) {
  std::atomic<long> answered{0};
  const TLoadResult r = RunLoad(size, probe, answered);
  Report("closed loop", r);
  for (const std::string& e : r.Errors) ADD_FAILURE() << e;
  EXPECT_EQ(r.Sent, size.Connections * size.Requests);
  EXPECT_EQ(r.Answered, size.Connections * size.Requests);
  EXPECT_TRUE(server.Running());
}

TEST_F(LoadTest, ClientsLeavingMidMessageHurtNoOne) {
  std::atomic<long> answered{0};
  std::atomic<bool> loadOver{false};
  std::atomic<long> left{0};
  std::vector<TLeaver> kept;
  std::thread leavers(
      [&] { kept = RunLeavers(size.Leavers, size.Connections * size.Requests, answered, loadOver, left); });
  const TLoadResult r = RunLoad(size, probe, answered);
  loadOver = true;
  leavers.join();
  Report("closed loop with leaving clients", r);
  std::printf("%ld clients left mid-message\n", left.load());
  for (const std::string& e : r.Errors) ADD_FAILURE() << e;
  EXPECT_EQ(r.Answered, size.Connections * size.Requests);
  EXPECT_EQ(left.load(), size.Leavers);

  // What a leaving client sent before its orderly close was handled: every
  // PUT half stored the part of the value that it carried.
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(fd, 0);
  size_t stored = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string id = "g" + std::to_string(i);
    std::string got;
    if (Ask(fd, id + ";GET;" + kept[i].Path, id + ";" + kept[i].StoredValue, Clock::now() + 30s, &got))
      ++stored;
    else
      ADD_FAILURE() << kept[i].Path << ": got \"" << got << "\", expected \"" << kept[i].StoredValue << "\"";
  }
  close(fd);
  EXPECT_EQ(stored, kept.size());
  EXPECT_GT(kept.size(), 0u);
}

// A request far larger than one segment, offered to the kernel in one send(),
// reaches the server in pieces: each is still handled as one request, its
// value stored whole (and read back whole).
TEST_F(LoadTest, LargeRequestsAreStoredWhole) {
  constexpr size_t kRequestSize = 200000;
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(fd, 0);
  long stored = 0;
  for (long i = 0; i < size.Large; ++i) {
    const std::string id = std::to_string(i + 1);
    const std::string path = "large.k" + std::to_string(i);
    const std::string head = (id + ";PUT;").append(path).append("=");
    std::string value(kRequestSize - head.size(), '\0');
    for (size_t j = 0; j < value.size(); ++j) value[j] = static_cast<char>('a' + (j * 7 + i) % 26);
    std::string got;
    if (!Ask(fd, head + value, id + ";", Clock::now() + 30s, &got)) {
      ADD_FAILURE() << "PUT " << i << ": got \"" << got.substr(0, 100) << "\"";
      break;
    }
    const std::string get = "g" + id;
    const std::string expected = (get + ";").append(value);
    if (!Ask(fd, (get + ";GET;").append(path), expected, Clock::now() + 30s, &got)) {
      const size_t same = static_cast<size_t>(
          std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()), expected.begin())
              .first -
          got.begin());
      ADD_FAILURE() << "GET " << i << ": got " << got.size() << " bytes, the first " << same
                    << " as expected, of " << expected.size();
      break;
    }
    ++stored;
  }
  close(fd);
  EXPECT_EQ(stored, size.Large);
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace orvane::system_test
