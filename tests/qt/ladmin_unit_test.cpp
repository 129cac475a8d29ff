// The admin listener over a real loopback socket: its routes and their
// status, keep-alive, its bounds (connections, request size, slow clients),
// the addresses it refuses, answers given inside a modal box's nested loop,
// and the reasons /readyz gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QTemporaryDir>

#include "app/ladmin_unit.h"
#include "app/lhandler_guard_unit.h"
#include "tests/qt/http_test_client.h"

namespace orvane {
namespace {

using testing::AskHttp;
using testing::BoxCloser;
using testing::TakeHttpReply;
using testing::THttpReply;
using testing::TTestClient;
using testing::WaitUntil;

THttpReply Ask(TTestClient& Client, const std::string& Method, const std::string& Path) {
  return AskHttp(Client, Method, Path);
}

// True once the client's side of the socket is down, false when TimeoutMs passes first. The
// default of 5000 ms leaves ample room over the 300 ms idle bound that some tests set.
bool WaitClosed(TTestClient& Client, int TimeoutMs = 5000) {
  return WaitUntil([&] { return Client.Socket().state() == QAbstractSocket::UnconnectedState; }, TimeoutMs);
}

// A listener whose probes read this object's own fields, so a test steers the replies by changing
// them between requests. The probes capture this, so the fixture must not be copied or moved, and
// listener stays declared last: it is built after the fields it reads and destroyed before them.
struct TFixture {
  std::vector<std::string> notReady;
  int metricsCalls = 0;
  TAdminListener listener{TAdminProbes{[this] { return notReady; },
                                       [this] {
                                         ++metricsCalls;
                                         return std::string("orvane_x 1\n");
                                       },
                                       [] { return std::string("slow\n"); }}};
  TFixture() {
    TListenAddress at;
    // Port 0 lets the system pick a free port; the tests read the one given from listener.Port().
    at.Port = 0;
    EXPECT_TRUE(listener.Listen(at)) << listener.ListenError();
  }
};

TEST(AdminListenerTest, Routes) {
  TFixture f;
  TTestClient client(f.listener.Port());
  ASSERT_TRUE(client.Connected());
  // The path must match exactly once its query is cut off: "/metrics?x=1" is answered as
  // "/metrics", while "/livez/" is not found. A known path with another method gives 405, not 404.
  const struct {
    const char* Method;
    const char* Path;
    int Status;
    const char* Body;
  } cases[] = {
      {"GET", "/livez", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/metrics", 200, "orvane_x 1\n"},
      {"GET", "/slowlog", 200, "slow\n"},
      {"GET", "/metrics?x=1", 200, "orvane_x 1\n"},
      {"GET", "/", 404, "not found\n"},
      {"GET", "/livez/", 404, "not found\n"},
      {"POST", "/livez", 405, "only GET\n"},
      {"DELETE", "/metrics", 405, "only GET\n"},
  };
  // One connection for all: keep-alive, each request counted on its own
  // against the request bound.
  for (const auto& c : cases) {
    const THttpReply r = Ask(client, c.Method, c.Path);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path;
    EXPECT_EQ(r.Body, c.Body) << c.Method << " " << c.Path;
  }
  // Two rows reach the probe, "/metrics" and "/metrics?x=1"; the DELETE is turned away before it.
  // The check stands before the next request, which would raise the count to 3.
  EXPECT_EQ(f.metricsCalls, 2);
  const THttpReply metrics = Ask(client, "GET", "/metrics");
  EXPECT_NE(metrics.Headers.find("text/plain; version=0.0.4"), std::string::npos) << metrics.Headers;

  // The probe hands over the reasons afresh for each request, so the same connection sees the
  // change at once. Each reason becomes one line of the body.
  f.notReady = {"document not loaded", "port 11111 not listening"};
  const THttpReply r = Ask(client, "GET", "/readyz");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "document not loaded\nport 11111 not listening\n");
  // Replies of 404, 405 and 503 are ordinary answers and do not count as closings.
  EXPECT_EQ(f.listener.ClosedByBounds(), 0u);
}

TEST(AdminListenerTest, ManyRequestsOnOneConnectionPassTheRequestBound) {
  TFixture f;
  TTestClient client(f.listener.Port());
  // Far more than the bound in all, each request well under it.
  const int requests = static_cast<int>(4 * CONST_ADMIN_HTTP_MAX_REQUEST_BYTES / 40);
  // One such request is 40 bytes: 21 for the request line, 17 for the Host line and 2 for the
  // blank line. All of them together thus come to about four times the bound, which would trip a
  // count kept per connection.
  for (int i = 0; i < requests; ++i) ASSERT_EQ(Ask(client, "GET", "/livez").Status, 200) << i;
  EXPECT_EQ(f.listener.ClosedByBounds(), 0u);
}

TEST(AdminListenerTest, ALargeRequestClosesItsConnection) {
  TFixture f;
  // HeaderBytes is the padding alone; the rest of the request adds 49 bytes. The first case
  // therefore stays under the bound, and the second passes it by its padding alone.
  const struct {
    int64_t HeaderBytes;
    bool Closed;
  } cases[] = {{CONST_ADMIN_HTTP_MAX_REQUEST_BYTES / 2, false},
               {CONST_ADMIN_HTTP_MAX_REQUEST_BYTES + 1, true},
               {4 * CONST_ADMIN_HTTP_MAX_REQUEST_BYTES, true}};
  for (const auto& c : cases) {
    TTestClient client(f.listener.Port());
    // The listener is shared by the cases and its count keeps growing, so each case compares with
    // the value before it.
    const uint64_t closedBefore = f.listener.ClosedByBounds();
    client.Send("GET /livez HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(c.HeaderBytes, 'a') +
                "\r\n\r\n");
    if (c.Closed) {
      EXPECT_TRUE(WaitClosed(client)) << c.HeaderBytes;
      EXPECT_EQ(f.listener.ClosedByBounds(), closedBefore + 1) << c.HeaderBytes;
      EXPECT_EQ(client.received.find("200"), std::string::npos) << c.HeaderBytes;
    } else {
      std::optional<THttpReply> reply;
      EXPECT_TRUE(WaitUntil([&] { return (reply = TakeHttpReply(client.received)).has_value(); }))
          << c.HeaderBytes;
      EXPECT_EQ(reply.value_or(THttpReply{}).Status, 200) << c.HeaderBytes;
    }
  }
}

TEST(AdminListenerTest, ConnectionsPastTheBoundAreClosed) {
  TFixture f;
  f.listener.SetMaxConnections(2);
  auto a = std::make_unique<TTestClient>(f.listener.Port());
  auto b = std::make_unique<TTestClient>(f.listener.Port());
  // A reply proves that the listener has taken the connection in. Without these two requests, c
  // might not be the third one it counts.
  ASSERT_EQ(Ask(*a, "GET", "/livez").Status, 200);
  ASSERT_EQ(Ask(*b, "GET", "/livez").Status, 200);
  EXPECT_EQ(f.listener.Connections(), 2u);
  TTestClient c(f.listener.Port());
  EXPECT_TRUE(WaitClosed(c));
  EXPECT_EQ(f.listener.ClosedByBounds(), 1u);
  // Once one goes, another comes in.
  a->Close();
  a.reset();
  // The listener learns of the close only as the event loop runs. If d connected before the place
  // was free, it would be closed as c was.
  ASSERT_TRUE(WaitUntil([&] { return f.listener.Connections() == 1; }));
  TTestClient d(f.listener.Port());
  EXPECT_EQ(Ask(d, "GET", "/livez").Status, 200);
  EXPECT_EQ(Ask(*b, "GET", "/livez").Status, 200);
}

TEST(AdminListenerTest, ASlowClientIsClosed) {
  TFixture f;
  f.listener.SetIdleTimeout(300);
  // One that sends half a request and stops; one that never sends; one that
  // asks and then stays idle.
  TTestClient half(f.listener.Port());
  half.Send("GET /livez HTTP/1.1\r\nHost: local");
  TTestClient silent(f.listener.Port());
  TTestClient asked(f.listener.Port());
  // The full reply comes first, so this client shows that the bound also covers a keep-alive
  // connection between requests.
  ASSERT_EQ(Ask(asked, "GET", "/livez").Status, 200);
  EXPECT_TRUE(WaitClosed(half));
  EXPECT_TRUE(WaitClosed(silent));
  EXPECT_TRUE(WaitClosed(asked));
  EXPECT_EQ(f.listener.ClosedByBounds(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return f.listener.Connections() == 0; }));
}

// The HTTP server stops watching a connection whose request it cannot
// parse; the idle bound still closes it and releases its place.
TEST(AdminListenerTest, AnUnparsableRequestIsClosedAndItsPlaceFreed) {
  TFixture f;
  f.listener.SetIdleTimeout(300);
  f.listener.SetMaxConnections(1);
  for (int i = 0; i < 3; ++i) {
    TTestClient bad(f.listener.Port());
    bad.Send("\x01\x02 not http at all\r\n\r\n");
    EXPECT_TRUE(WaitClosed(bad)) << i;
    // With room for one connection, a place not given back would shut out the next client. The
    // wait also keeps the next round from connecting too early and being closed for the wrong
    // reason.
    EXPECT_TRUE(WaitUntil([&] { return f.listener.Connections() == 0; })) << i;
  }
  TTestClient good(f.listener.Port());
  EXPECT_EQ(Ask(good, "GET", "/livez").Status, 200);
}

TEST(AdminListenerTest, RefusedAddresses) {
  // The first row is refused for its port, since its address is one the listener accepts. The
  // others ask for port 0, which the fixture uses with success, so their address is the cause:
  // IPv6, a host name, and a number above 255.
  const struct {
    const char* Address;
    uint16_t Port;
  } cases[] = {{"127.0.0.1", 11111}, {"::1", 0}, {"localhost", 0}, {"300.1.1.1", 0}};
  for (const auto& c : cases) {
    TAdminListener listener(TAdminProbes{});
    EXPECT_FALSE(listener.Listen(TListenAddress{c.Address, c.Port})) << c.Address << ":" << c.Port;
    EXPECT_FALSE(listener.ListenError().empty()) << c.Address;
  }
  // A port taken already.
  TFixture f;
  TAdminListener second(TAdminProbes{});
  EXPECT_FALSE(second.Listen(TListenAddress{"127.0.0.1", f.listener.Port()}));
  EXPECT_FALSE(second.ListenError().empty());
}

TEST(AdminListenerTest, AnswersWhileAModalBoxWaits) {
  TFixture f;
  TTestClient client(f.listener.Port());
  THttpReply inBox;
  bool boxSeen = false;
  // Runs inside the nested loop of ShowModalBox, so the request is both sent and answered before
  // that call returns.
  BoxCloser().OnBox = [&](QMessageBox*) {
    boxSeen = true;
    f.notReady = {"report box open since 12:00:00: x"};
    inBox = Ask(client, "GET", "/readyz");
  };
  ShowModalBox(QStringLiteral("a report"));
  // BoxCloser is shared between tests and the lambda refers to locals of this one, so it must be
  // cleared before they go, and before an ASSERT can leave the test.
  BoxCloser().OnBox = nullptr;
  ASSERT_TRUE(boxSeen);
  EXPECT_EQ(inBox.Status, 503);
  EXPECT_EQ(inBox.Body, "report box open since 12:00:00: x\n");
}

TEST(AdminReadinessTest, Reasons) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string writable = dir.path().toStdString();
  const std::string missing = writable + "/none";
  const auto since = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(since);
  std::tm local{};
  // The expected time is local time, made from the same instant that the last case passes in.
  localtime_r(&t, &local);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  const std::string box = std::string("report box open since ") + hms +
                          ": Remont\xc3\xa9"
                          "e";

  // The rows fill TReadiness by position, so a change in the order of its fields shifts them all.
  // The fourth flag counts only when the third is set: with both false there is no reason, with
  // only the third set the journal is reported as not open.
  const struct {
    TReadiness R;
    std::vector<std::string> Reasons;
  } cases[] = {
      {{true, true, false, false, "", std::nullopt, ""}, {}},
      {{true, true, true, true, writable, std::nullopt, ""}, {}},
      {{false, true, false, false, "", std::nullopt, ""}, {"document not loaded"}},
      {{false, false, false, false, "", std::nullopt, ""},
       {"document not loaded", "port 11111 not listening"}},
      {{true, true, true, false, "", std::nullopt, ""}, {"journal not open"}},
      {{true, true, true, true, missing, std::nullopt, ""},
       {"journal folder " + missing + " not writable: No such file or directory"}},
      {{true, false, false, false, "", since,
        "Remont\xc3\xa9"
        "e"},
       {"port 11111 not listening", box}},
  };
  // Whole vectors are compared, so the order of the reasons counts too: document before port, and
  // port before box.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ReadinessReasons(cases[i].R), cases[i].Reasons) << i;
}

}  // namespace
}  // namespace orvane
