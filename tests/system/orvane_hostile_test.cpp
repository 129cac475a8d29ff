// Hostile clients against the built server over loopback, all at once:
// hundreds of idle connections, full-size (262,144-byte) messages of long
// paths, random bytes with NUL and all NUL, and clients that send requests
// with large replies and never read them. Meanwhile a well-behaved client goes
// on with closed-loop requests whose exact replies it knows; it must be served
// throughout, the never-reading clients must be closed by the server once
// their pending replies pass the per-connection bound, the idle connections
// must still be served at the end, and the server's peak memory must stay
// within a fixed bound.
//
// Sizes: ORVANE_HOSTILE_IDLE idle connections (default 500),
// ORVANE_HOSTILE_BIG full-size messages of each kind (default 48),
// ORVANE_HOSTILE_SILENT never-reading clients (default 2).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

using namespace std::chrono_literals;

inline constexpr size_t kMessageSize = 262144;  // the largest message one read yields
// The pending-output bound of a connection (see the endpoint).
inline constexpr long kPendingOutputKiB = 64 * 1024;
// Items of the blob: "GET;blob.item" gives a reply of about kItems * kItemSize.
inline constexpr int kItems = 256;
inline constexpr int kItemSize = 4096;

// A full-size message of one of the hostile kinds. None can run a PUT (which
// could open a report box that nobody closes on the offscreen platform) or a
// step-up that multiplies work.
std::string BigMessage(int Kind, int Number, std::mt19937& Rng) {
  std::string m;
  switch (Kind) {
    case 0:  // a GET with tens of thousands of segments
      m = std::to_string(Number) + ";GET;blob.item";
      while (m.size() < kMessageSize) m += ".a";
      break;
    case 1:  // a DELETE as long, below an element that does not exist
      m = std::to_string(Number) + ";DELETE;nowhere";
      while (m.size() < kMessageSize) m += ".b-c=d";
      break;
    case 2: {  // random bytes, NUL included, that name no instruction
      m.resize(kMessageSize);
      for (char& c : m) c = static_cast<char>(Rng() & 0xFF);
      for (const char* word : {"GET", "PUT", "DELETE"})
        for (size_t at = m.find(word); at != std::string::npos; at = m.find(word, at)) m[at] = 'x';
      break;
    }
    default:  // all NUL
      m.assign(kMessageSize, '\0');
      break;
  }
  m.resize(kMessageSize);
  return m;
}

std::string BlobDocument(const std::string& Probe) {
  std::string inner = "<blob>";
  for (int i = 0; i < kItems; ++i)
    inner += "<item>" + std::string(kItemSize - 8, static_cast<char>('a' + i % 26)) +
             std::to_string(10000000 + i) + "</item>";
  inner += "</blob>";
  return FixtureDocument(Probe, inner);
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fileLimit = RaiseOpenFileLimit();
    probe = RandomProbe();
    ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, BlobDocument(probe), probe), "");
  }
  void TearDown() override {
    EXPECT_TRUE(server.Stop()) << "the server had died or did not stop on SIGTERM; its output:\n"
                               << server.Log();
  }

  long fileLimit = 0;
  std::string probe;
  TServerProcess server;
};

TEST_F(HostileClientsTest, OthersAreServedAndMemoryStaysBounded) {
  const long idleCount = EnvOr("ORVANE_HOSTILE_IDLE", 500);
  const long bigCount = EnvOr("ORVANE_HOSTILE_BIG", 48);
  const long silentCount = EnvOr("ORVANE_HOSTILE_SILENT", 2);
  ASSERT_GT(fileLimit, idleCount + 100) << "too few open files allowed";
  const long baseKiB = server.StatusKiB("VmRSS");

  std::vector<int> idle;
  for (long i = 0; i < idleCount; ++i) {
    const int fd = ConnectLoopback(CONST_SERVER_PORT);
    ASSERT_GE(fd, 0) << "idle connection " << i;
    idle.push_back(fd);
  }

  std::atomic<int> hostileRunning{0};
  std::vector<std::thread> hostile;

  // Full-size messages, each kind on its own connection, sent back to back;
  // whatever comes back is read and dropped.
  std::atomic<long> bigSent{0};
  for (int kind = 0; kind < 4; ++kind) {
    ++hostileRunning;
    hostile.emplace_back([&, kind] {
      std::mt19937 rng(100 + kind);
      const int fd = ConnectLoopback(CONST_SERVER_PORT);
      std::string sink;
      for (long i = 0; fd >= 0 && i < bigCount; ++i) {
        if (!SendAll(fd, BigMessage(kind, static_cast<int>(i), rng), Clock::now() + 60s)) break;
        ++bigSent;
        sink.clear();
        ReceiveAtLeast(fd, 1, sink, Clock::now());  // drain what is there, never wait
      }
      if (fd >= 0) close(fd);
      --hostileRunning;
    });
  }

  // Clients that ask for about a megabyte at a time and never read: the
  // server must close each once its pending replies pass the bound.
  std::atomic<long> silentClosed{0};
  std::atomic<long> silentRequests{0};
  for (long s = 0; s < silentCount; ++s) {
    ++hostileRunning;
    hostile.emplace_back([&, s] {
      const int fd = ConnectLoopback(CONST_SERVER_PORT);
      const auto deadline = Clock::now() + 90s;
      for (long i = 0; fd >= 0 && Clock::now() < deadline; ++i) {
        // The final ";" keeps the path whole when reads merge requests.
        if (!SendAll(fd, "s" + std::to_string(s) + "-" + std::to_string(i) + ";GET;blob.item;", deadline)) {
          if (errno == ECONNRESET || errno == EPIPE) ++silentClosed;
          break;
        }
        ++silentRequests;
        std::this_thread::sleep_for(2ms);  // one request per read, mostly
      }
      if (fd >= 0) close(fd);
      --hostileRunning;
    });
  }

  // The well-behaved client: closed loop, exact replies, while any hostile
  // client runs (and at least a few rounds).
  const int good = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(good, 0);
  long rounds = 0;
  long roundsBesideHostile = 0;  // rounds that ended while a hostile client was still at work
  double slowestRound = 0;
  std::string stored;
  for (; hostileRunning > 0 || rounds < 20; ++rounds) {
    const auto roundStart = Clock::now();
    const std::string id = "w" + std::to_string(rounds);
    const std::string value = "valeur" + std::to_string(rounds);
    std::string got;
    std::string put = id + "p;PUT;good.key=";
    put += value;
    std::string putReply = id + "p;";
    if (!stored.empty()) putReply += "ok";
    ASSERT_TRUE(Ask(good, put, putReply, Clock::now() + 60s, &got))
        << "round " << rounds << ": " << got.substr(0, 100);
    stored = value;
    std::string getReply = id + "g;";
    getReply += value;
    ASSERT_TRUE(Ask(good, id + "g;GET;good.key", getReply, Clock::now() + 60s, &got))
        << "round " << rounds << ": " << got.substr(0, 100);
    slowestRound = std::max(slowestRound, std::chrono::duration<double>(Clock::now() - roundStart).count());
    if (hostileRunning > 0) ++roundsBesideHostile;
  }
  for (std::thread& t : hostile) t.join();
  close(good);

  // Every idle connection is still served.
  long idleServed = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    const std::string id = "i" + std::to_string(i);
    if (Ask(idle[i], id + ";GET;probe", id + ";" + probe, Clock::now() + 30s)) ++idleServed;
    close(idle[i]);
  }

  const long peakKiB = server.StatusKiB("VmHWM");
  std::printf(
      "idle connections: %ld (all served at the end: %ld); full-size messages sent: %ld;\n"
      "never-reading clients: %ld (closed by the server: %ld) after %ld requests;\n"
      "well-behaved client: %ld rounds served, %ld while hostile clients ran (slowest %.2f s); "
      "server memory: %ld KiB at start, peak %ld KiB (VmHWM)\n",
      idleCount, idleServed, bigSent.load(), silentCount, silentClosed.load(), silentRequests.load(), rounds,
      roundsBesideHostile, slowestRound, baseKiB, peakKiB);
  std::fflush(stdout);

  EXPECT_TRUE(server.Running());
  EXPECT_GT(roundsBesideHostile, 0);
  EXPECT_EQ(idleServed, idleCount);
  EXPECT_EQ(bigSent.load(), 4 * bigCount);
  EXPECT_EQ(silentClosed.load(), silentCount);
#ifndef ORVANE_SANITIZED  // the sanitizers keep freed memory aside on purpose
  // Each never-reading client may hold the bound's worth of replies; the rest
  // (log, document, buffers) must not grow with what the clients sent.
  EXPECT_LT(peakKiB, baseKiB + silentCount * kPendingOutputKiB + 96 * 1024);
#endif
}

// A loopback connection started without waiting: -1 when the socket cannot
// be made (connecting may still fail later).
int StartConnect(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// A burst of connections past the server's limit of open files: the server
// closes those it cannot keep, stays up (the window's painting threads need
// descriptors too), and serves again once the burst has gone.
TEST(AcceptTest, ServesAgainAfterRunningOutOfDescriptors) {
  const std::string probe = RandomProbe();
  TServerProcess server;
  server.SetOpenFileLimit(128);
  ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe), "");

  std::vector<int> burst;
  for (int i = 0; i < 250; ++i) {
    const int fd = StartConnect(CONST_SERVER_PORT);
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the server has taken what it can
  for (int fd : burst) AbortSocket(fd);

  bool served = false;
  std::string got;
  const auto deadline = Clock::now() + 20s;
  while (!served && Clock::now() < deadline && server.Running()) {
    const int fd = StartConnect(CONST_SERVER_PORT);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      served = Ask(fd, "1;GET;probe", "1;" + probe, Clock::now() + 2s, &got);
    close(fd);
  }
  EXPECT_TRUE(served) << "last reply: \"" << got << "\"; server output:\n" << server.Log();
  EXPECT_TRUE(server.Stop()) << server.Log();
}

}  // namespace
}  // namespace orvane::system_test
