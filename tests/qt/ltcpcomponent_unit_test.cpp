// The TCP endpoint over real sockets on 127.0.0.1: what one read yields, the
// close sequence, the peer address, exact replies, the pending-output bound,
// and events held while a handler runs.
#include "app/ltcpcomponent_unit.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <QEventLoop>
#include <QTimer>

#include "app/lhandler_guard_unit.h"
#include "app/ltrace_form_unit.h"
#include "common/lrequest_unit.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::SpinEventLoop;
using testing::TTestClient;
using testing::WaitUntil;

// A component on a free loopback port that records its events as
// "accept <address>", "receive <message>", "disconnect <address>".
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxCloser().texts.clear();
    endpoint = std::make_unique<TLTCPComponent>();
    endpoint->OnAccept = [this](TLSocket* s) { events.push_back("accept " + s->PeerAddress()); };
    endpoint->OnReceive = [this](TLSocket* s) {
      std::string msg;
      const int64_t n = endpoint->GetMessage(msg, s);
      EXPECT_EQ(n, static_cast<int64_t>(msg.size()));
      messages.push_back(msg);
      events.push_back("receive " + msg);
      if (onReceive) onReceive(s, msg);
    };
    endpoint->OnDisconnect = [this](TLSocket* s) { events.push_back("disconnect " + s->PeerAddress()); };
    endpoint->OnMessageCut = [this](TLSocket*, int64_t dropped) {
      events.push_back("cut " + std::to_string(dropped));
      cuts.push_back(dropped);
    };
    ASSERT_TRUE(endpoint->Listen(0, "127.0.0.1"));
    port = endpoint->ListeningPort();
  }

  bool WaitForEvents(size_t n) {
    return WaitUntil([&] { return events.size() >= n; });
  }

  // Clients numbered in the order they were accepted, the bytes each is to
  // send (its own pattern), and the bytes its connection delivered.
  struct TNumberedClients {
    std::map<TLSocket*, int> clientOf;
    std::vector<std::unique_ptr<TTestClient>> clients;
    std::vector<std::string> payloads;
    std::vector<std::string> received;
    size_t ReceivedBytes() const {
      size_t total = 0;
      for (const std::string& r : received) total += r.size();
      return total;
    }
  };

  // Connects Count clients one after another, each accepted before the next,
  // with payloads of Each bytes; the component's accept and receive events
  // fill Numbered.
  void ConnectNumbered(TNumberedClients& Numbered, int Count, size_t Each) {
    Numbered.received.assign(static_cast<size_t>(Count), std::string());
    endpoint->OnAccept = [&Numbered](TLSocket* s) {
      const int index = static_cast<int>(Numbered.clientOf.size());
      Numbered.clientOf[s] = index;
    };
    onReceive = [&Numbered](TLSocket* s, const std::string& msg) {
      Numbered.received[Numbered.clientOf.at(s)] += msg;
    };
    for (int i = 0; i < Count; ++i) {
      Numbered.clients.push_back(std::make_unique<TTestClient>(port));
      ASSERT_TRUE(WaitUntil([&] { return Numbered.clientOf.size() == size_t(i + 1); }));
      std::string payload(Each, '\0');
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>((j * (i + 3)) % 251);
      Numbered.payloads.push_back(std::move(payload));
    }
  }

  // Connects Count clients, waits until each is accepted, then has client i
  // send "c<i>", all of it in the kernel before the loop runs again.
  void ConnectAndSendAtOnce(std::vector<std::unique_ptr<TTestClient>>& Clients, int Count) {
    const size_t before = events.size();
    for (int i = 0; i < Count; ++i) Clients.push_back(std::make_unique<TTestClient>(port));
    ASSERT_TRUE(WaitForEvents(before + Count));
    HandlerGuard().Run([&] {
      for (int i = 0; i < Count; ++i) {
        Clients[i]->Send("c" + std::to_string(i));
        Clients[i]->Socket().flush();
      }
    });
  }

  // The endpoint answers each message with "r"; returns a blocking socket
  // connected to it (for a client in another thread), or -1.
  int ConnectAnsweringClient() {
    onReceive = [this](TLSocket* s, const std::string& msg) {
      if (!msg.empty()) endpoint->SendMessage("r", s);
    };
    return RawConnect();
  }

  // A blocking socket connected to the endpoint (the kernel completes the
  // handshake, the loop need not run), or -1.
  int RawConnect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // A message smaller than a large read, so never gathered, with a pattern
  // of its own for each I.
  static constexpr size_t kPiece = 16000;
  static_assert(int64_t{kPiece} < CONST_LARGE_READ);
  static std::string Piece(size_t I) {
    std::string piece(kPiece, '\0');
    for (size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((j + 7 * I) % 253);
    return piece;
  }

  std::unique_ptr<TLTCPComponent> endpoint;
  uint16_t port = 0;
  std::vector<std::string> events;
  std::vector<std::string> messages;
  std::vector<int64_t> cuts;  // the counts of the cut events
  std::function<void(TLSocket*, const std::string&)> onReceive;
};

TEST_F(EndpointTest, ClientCloseGivesEmptyReceiveThenDisconnectWithAddress) {
  TTestClient client(port);
  ASSERT_TRUE(client.Connected());
  client.Send("abc");
  ASSERT_TRUE(WaitForEvents(2));
  client.Close();
  ASSERT_TRUE(WaitForEvents(4));
  SpinEventLoop();
  EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive abc", "receive ",
                                              "disconnect 127.0.0.1"}));
}

TEST_F(EndpointTest, ConnectionWithoutDataGivesOnlyAccept) {
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  SpinEventLoop();
  EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1"}));
}

// A client that resets its connection before the server has taken it from
// the kernel: the connection is still accepted, and the address comes with it.
TEST_F(EndpointTest, AConnectionResetBeforeItIsAcceptedKeepsItsAddress) {
  // The loop has not run, so nothing is accepted yet.
  const int fd = RawConnect();
  ASSERT_GE(fd, 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  ASSERT_TRUE(WaitForEvents(3));
  SpinEventLoop();
  EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive ", "disconnect 127.0.0.1"}));
}

// Bytes and then the close or the shutdown of the client's sending side,
// all in before the loop looks again: the bytes come first, then the close's
// events, though the kernel reports them together.
TEST_F(EndpointTest, BytesAndACloseThatComeTogetherGiveBoth) {
  for (const bool shutdownOnly : {false, true}) {
    SCOPED_TRACE(shutdownOnly ? "shutdown" : "close");
    events.clear();
    const int fd = RawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitForEvents(1));  // accepted
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    if (shutdownOnly)
      ::shutdown(fd, SHUT_WR);
    else
      ::close(fd);
    ASSERT_TRUE(WaitForEvents(4));
    SpinEventLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive abc", "receive ",
                                                "disconnect 127.0.0.1"}));
    if (shutdownOnly) ::close(fd);
  }
}

TEST_F(EndpointTest, OneReadYieldsAtMost262144Bytes) {
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  TTestClient client(port);
  client.Send(payload);
  // The first 262,144 bytes are the message; the rest of the burst is dropped.
  ASSERT_TRUE(WaitUntil([&] { return !cuts.empty(); }));
  std::string joined;
  for (const std::string& m : messages) {
    EXPECT_FALSE(m.empty());
    EXPECT_LE(m.size(), size_t{262144});
    joined += m;
  }
  EXPECT_TRUE(joined == payload.substr(0, 262144));  // in order, nothing doubled
  EXPECT_EQ(cuts, (std::vector<int64_t>{300000 - 262144}));
}

TEST_F(EndpointTest, SendMessageSendsTheBytesAsTheyAre) {
  const std::string reply("r\0\xff;\r\n", 6);
  int64_t sent = -1;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (!msg.empty()) sent = endpoint->SendMessage(reply, s);
  };
  TTestClient client(port);
  client.Send("x");
  ASSERT_TRUE(client.WaitForTail(reply));
  EXPECT_EQ(client.received, reply);
  EXPECT_EQ(sent, 6);
}

// Replies far larger than the kernel takes at once wait in the server and go
// out as the client reads: every byte, in order, nothing closed; then their
// memory goes back.
TEST_F(EndpointTest, LargeRepliesArriveWholeAndInOrder) {
  std::string expected;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    for (char c : msg) {
      const std::string reply = std::string(1, c) + std::string(3 * 1024 * 1024 + c, c);
      expected += reply;
      EXPECT_EQ(endpoint->SendMessage(reply, s), static_cast<int64_t>(reply.size()));
    }
  };
  TTestClient client(port);
  client.Send("abcde");
  ASSERT_TRUE(WaitUntil([&] { return client.received.size() >= 5 * 3 * 1024 * 1024; }));
  ASSERT_TRUE(WaitUntil([&] { return client.received.size() >= expected.size(); }));
  EXPECT_TRUE(client.received == expected) << client.received.size() << " of " << expected.size();
  EXPECT_TRUE(client.Connected());
  // Sent, the replies no longer take memory: the connection stays open, idle.
  EXPECT_LE(endpoint->OutputBufferBytes(), CONST_KEPT_OUTPUT_BUFFER);
}

// More connections ready at once than one turn handles: each is read and
// answered on its own connection, the ones left over at the next turns.
TEST_F(EndpointTest, MoreReadyConnectionsThanOneTurnTakesAreAllServed) {
  constexpr int kClients = 3 * CONST_READY_PER_TURN + 7;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (!msg.empty()) endpoint->SendMessage("r:" + msg, s);
  };
  std::vector<std::unique_ptr<TTestClient>> clients;
  ConnectAndSendAtOnce(clients, kClients);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->WaitForTail("r:c" + std::to_string(i))) << i;
    EXPECT_EQ(clients[i]->received, "r:c" + std::to_string(i)) << i;
  }
  EXPECT_EQ(endpoint->ConnectionCount(), size_t{kClients});
}

// What has arrived on a blocking socket so far, left there; "" when nothing.
std::string Arrived(int Fd) {
  char buffer[256];
  const ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Reads a blocking socket until the peer closes it (or 10 s pass).
std::string ReadToTheEnd(int Fd) {
  timeval wait{10, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(Fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<size_t>(n));
  return all;
}

// Raw clients for the held replies: each is accepted, then each sends "c<i>"
// before the loop runs again, so that one poll finds them all.
class HeldRepliesTest : public EndpointTest {
 protected:
  void ConnectRaw(int Count) {
    for (int i = 0; i < Count; ++i) {
      fds.push_back(RawConnect());
      ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(WaitForEvents(static_cast<size_t>(Count)));
  }
  void SendAll() {
    for (size_t i = 0; i < fds.size(); ++i) {
      const std::string m = "c" + std::to_string(i);
      ASSERT_EQ(::write(fds[i], m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  static int Client(const std::string& Msg) { return std::stoi(Msg.substr(1)); }
  std::vector<int> fds;
};

// The replies made while one poll's messages are delivered go out once they
// all are; a second reply to the same connection sends its first one before
// it is held in turn, so the replies stay in order, each its own send.
TEST_F(HeldRepliesTest, TheRepliesOfOnePollGoOutOnceItsMessagesAreDelivered) {
  endpoint->SetHeldReplyWait(10'000'000);
  ConnectRaw(3);
  std::vector<std::string> seen;  // at each handler's end: what each client had
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg.empty()) return;
    const std::string i = msg.substr(1);
    endpoint->SendMessage("r" + i + "a;", s);
    endpoint->SendMessage("r" + i + "b;", s);
    std::string line;
    for (int fd : fds) line += "[" + Arrived(fd) + "]";
    seen.push_back(line);
  };
  SendAll();
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string want = "r" + std::to_string(i) + "a;r" + std::to_string(i) + "b;";
    ASSERT_TRUE(WaitUntil([&] { return Arrived(fds[i]).size() >= want.size(); })) << i;
    EXPECT_EQ(Arrived(fds[i]), want) << i;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"[r0a;][][]", "[r0a;][r1a;][]", "[r0a;][r1a;][r2a;]"}));
}

// A modal box may wait for as long as the operator takes: the replies held
// so far go out before it shows.
TEST_F(HeldRepliesTest, AModalBoxSendsTheHeldRepliesFirst) {
  endpoint->SetHeldReplyWait(10'000'000);
  ConnectRaw(2);
  std::string beforeBox, afterBox;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg.empty()) return;
    if (Client(msg) == 1) {
      beforeBox = Arrived(fds[0]);
      ShowModalBox("a box");
      afterBox = Arrived(fds[0]);
    }
    endpoint->SendMessage("r" + msg.substr(1), s);
  };
  SendAll();
  ASSERT_TRUE(WaitUntil([&] { return Arrived(fds[1]) == "r1"; }));
  EXPECT_EQ(beforeBox, "");
  EXPECT_EQ(afterBox, "r0");
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"a box"}));
}

// A long handler does not keep the replies held before it: past their wait
// they go out once it has returned, before the next message's handler.
TEST_F(HeldRepliesTest, RepliesHeldPastTheirWaitGoOutAfterTheHandlerThatPassedIt) {
  endpoint->SetHeldReplyWait(1000);
  ConnectRaw(3);
  std::string atTheLast;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg.empty()) return;
    const int i = Client(msg);
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 2) atTheLast = "[" + Arrived(fds[0]) + "][" + Arrived(fds[1]) + "]";
    endpoint->SendMessage("r" + msg.substr(1), s);
  };
  SendAll();
  ASSERT_TRUE(WaitUntil([&] { return Arrived(fds[2]) == "r2"; }));
  EXPECT_EQ(atTheLast, "[r0][r1]");
}

// A reply held for a client that shut down its sending side in the same
// poll goes out before the connection is released, then the close.
TEST_F(HeldRepliesTest, AHeldReplyToAHalfClosedClientArrivesBeforeTheClose) {
  endpoint->SetHeldReplyWait(10'000'000);
  ConnectRaw(1);
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (!msg.empty()) endpoint->SendMessage("r:" + msg + ";", s);
  };
  SendAll();
  ASSERT_EQ(::shutdown(fds[0], SHUT_WR), 0);
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(ReadToTheEnd(fds[0]), "r:c0;");
  EXPECT_EQ(events,
            (std::vector<std::string>{"accept 127.0.0.1", "receive c0", "receive ", "disconnect 127.0.0.1"}));
  SpinEventLoop();
  EXPECT_EQ(endpoint->ConnectionCount(), size_t{0});
  EXPECT_EQ(endpoint->PendingOutputBytes(), 0);
}

// Each message is handed to OnReceiveAhead once, before its receive event,
// in order, at most CONST_READ_AHEAD_EVENTS a call; the empty message of a
// close is not.
TEST_F(EndpointTest, MessagesAreReadAheadBeforeTheirReceiveEvents) {
  constexpr int kClients = CONST_READ_AHEAD_EVENTS + 9;
  size_t largest = 0;
  endpoint->OnReceiveAhead = [&](std::span<const std::string_view> m) {
    largest = std::max(largest, m.size());
    for (const std::string_view s : m) events.push_back("ahead " + std::string(s));
  };
  std::vector<std::unique_ptr<TTestClient>> clients;
  ConnectAndSendAtOnce(clients, kClients);
  ASSERT_TRUE(WaitUntil([&] { return messages.size() == size_t{kClients}; }));
  clients[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return messages.size() == size_t{kClients} + 1; }));
  SpinEventLoop();
  EXPECT_EQ(largest, CONST_READ_AHEAD_EVENTS);  // one turn captured them all
  std::vector<std::string> ahead, received;
  for (const std::string& e : events) {
    if (e.starts_with("ahead ")) {
      ahead.push_back(e.substr(6));
    } else if (e.starts_with("receive ")) {
      const std::string m = e.substr(8);
      if (m.empty()) continue;
      received.push_back(m);
      // Read ahead already, by this call or an earlier one.
      EXPECT_NE(std::find(ahead.begin(), ahead.end(), m), ahead.end()) << m;
    }
  }
  EXPECT_EQ(ahead, received);
}

TEST_F(EndpointTest, GetMessageHandsTheMessageOnce) {
  std::string second = "unset";
  onReceive = [&](TLSocket* s, const std::string&) { endpoint->GetMessage(second, s); };
  TTestClient client(port);
  client.Send("once");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(messages, (std::vector<std::string>{"once"}));
  EXPECT_EQ(second, "");
}

TEST_F(EndpointTest, SendPastThePendingOutputBoundClosesTheConnection) {
  endpoint->SetMaxPendingOutput(1024 * 1024);
  std::vector<int64_t> sent;
  int64_t afterClose = -1;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg.empty()) return;
    // The client reads nothing meanwhile: once the kernel's buffer is full,
    // replies pile up in the server until the bound closes the connection.
    for (int i = 0; i < 200; ++i) {
      sent.push_back(endpoint->SendMessage(std::string(600 * 1024, 'a'), s));
      if (sent.back() == 0) break;
    }
    afterClose = endpoint->SendMessage("c", s);
  };
  TTestClient client(port);
  client.Send("go");
  ASSERT_TRUE(WaitForEvents(4));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), 0);
  for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i], 600 * 1024) << i;
  EXPECT_EQ(afterClose, 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"accept 127.0.0.1", "receive go", "receive ", "disconnect 127.0.0.1"}));
  EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); }));
}

// The pending-output bound is for bytes a client leaves unread: one reply as
// large as the result budget allows, after an identifier of 150,000 bytes,
// reaches a client that reads it as it comes.
TEST_F(EndpointTest, TheLargestReplyTheResultBudgetAllowsReachesAClientThatReads) {
  const std::string id(150000, 'i');
  const std::string reply = id + ";" + std::string(CONST_MAX_RESULT_BYTES, 'r');
  static_assert(CONST_MAX_RESULT_BYTES + 150001 > size_t{CONST_MAX_PENDING_OUTPUT});
  int64_t queued = -1;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (!msg.empty() && queued < 0) queued = endpoint->SendMessage(reply, s);
  };
  const int fd = RawConnect();
  ASSERT_GE(fd, 0);
  std::atomic<size_t> arrived{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; arrived < reply.size() && (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      if (std::memcmp(buffer.data(), reply.data() + arrived, static_cast<size_t>(n)) != 0) intact = false;
      arrived += static_cast<size_t>(n);
    }
  });
  ASSERT_EQ(::write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
  const bool whole = WaitUntil([&] { return arrived >= reply.size() || queued == 0; }, 30000) &&
                     WaitUntil([&] { return arrived >= reply.size(); }, 2000);
  ::shutdown(fd, SHUT_RDWR);  // ends the reader if the reply stopped short
  reader.join();
  ::close(fd);
  EXPECT_EQ(queued, static_cast<int64_t>(reply.size()));
  EXPECT_TRUE(whole) << arrived << " of " << reply.size();
  EXPECT_TRUE(intact);
}

TEST_F(EndpointTest, PastTheTotalBoundTheLargestBacklogIsClosed) {
  constexpr int64_t kTotal = 4 * 1024 * 1024;
  constexpr size_t kReply = 600 * 1024;
  endpoint->SetMaxTotalPendingOutput(kTotal);
  TLSocket* first = nullptr;
  int64_t toSecond = -1;
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg == "a") first = s;
    if (msg != "b" || !first) return;
    // Within this one handler neither client reads: the first one's replies
    // pile up until one more reply would pass the total bound.
    for (int i = 0; i < 400 && endpoint->PendingOutputBytes() + int64_t{kReply} <= kTotal; ++i)
      ASSERT_EQ(endpoint->SendMessage(std::string(kReply, 'a'), first), int64_t{kReply});
    ASSERT_GT(endpoint->PendingOutputBytes() + int64_t{kReply}, kTotal);
    // The second client's reply closes the first, which holds the most.
    toSecond = endpoint->SendMessage(std::string(kReply, 'b'), s);
    EXPECT_LE(endpoint->PendingOutputBytes(), kTotal);
  };
  TTestClient a(port);
  a.Send("a");
  ASSERT_TRUE(WaitForEvents(2));
  TTestClient b(port);
  b.Send("b");
  ASSERT_TRUE(WaitUntil([&] { return toSecond >= 0 && !a.Connected(); }));
  EXPECT_EQ(toSecond, int64_t{kReply});
  ASSERT_TRUE(b.WaitForTail(std::string(1000, 'b')));
  EXPECT_TRUE(b.Connected());
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect 127.0.0.1"), 1);
}

TEST_F(EndpointTest, EventsWaitWhileAHandlerRunsAndKeepTheirOrder) {
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  HandlerGuard().Run([&] {
    // Captured, one message each, but not delivered while this handler runs.
    for (const char* m : {"m1", "m2", "m3"}) {
      const size_t before = endpoint->PendingEvents();
      client.Send(m);
      ASSERT_TRUE(WaitUntil([&] { return endpoint->PendingEvents() > before; })) << m;
    }
    SpinEventLoop();
    EXPECT_TRUE(messages.empty());
  });
  ASSERT_TRUE(WaitForEvents(4));
  EXPECT_EQ(messages, (std::vector<std::string>{"m1", "m2", "m3"}));
}

// A handler delivered in the turn that read its message may wait in a nested
// loop (a modal box): the same connection's later messages are read there,
// one event each, and are delivered only after it returns, in order.
TEST_F(EndpointTest, MessagesReadWhileADeliveredHandlerWaitsComeAfterItOneEach) {
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  std::vector<std::string> seenInTheBox;
  onReceive = [&](TLSocket*, const std::string& msg) {
    if (msg != "m1") return;
    for (const char* m : {"m2", "m3", "m4"}) {
      const size_t before = endpoint->PendingEvents();
      client.Send(m);
      // Read by the nested loop, as a box's loop would.
      QEventLoop box;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &box, [&] {
        if (endpoint->PendingEvents() > before) box.quit();
      });
      QTimer::singleShot(5000, &box, &QEventLoop::quit);
      poll.start(1);
      box.exec();
      ASSERT_GT(endpoint->PendingEvents(), before) << m;
    }
    seenInTheBox = messages;
  };
  client.Send("m1");
  ASSERT_TRUE(WaitUntil([&] { return messages.size() >= 4; }));
  EXPECT_EQ(seenInTheBox, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
}

// The processor time this thread has used so far.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Events held while a handler waits (in a modal box, say) cost no work: the
// loop sleeps until something happens instead of retrying the delivery.
TEST_F(EndpointTest, HeldEventsLeaveTheLoopIdle) {
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  double cpuSeconds = -1;
  HandlerGuard().Run([&] {
    client.Send("m1");
    ASSERT_TRUE(WaitUntil([&] { return endpoint->PendingEvents() > 0; }));
    const double start = ThreadCpuSeconds();
    QEventLoop wait;  // as a modal box's loop
    QTimer::singleShot(500, &wait, &QEventLoop::quit);
    wait.exec();
    cpuSeconds = ThreadCpuSeconds() - start;
  });
  // A loop that retries burns the whole half second.
  EXPECT_LT(cpuSeconds, 0.1);
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(messages, (std::vector<std::string>{"m1"}));
}

// A client in another thread that sends its next request as soon as a reply
// has come, with turns that keep polling far longer than it takes the client
// to answer, keeps every turn busy until its bound: the loop's timers still
// get their turn, and once the client stops, the thread goes back to sleeping
// in the loop.
TEST_F(EndpointTest, AStreamOfRequestsLeavesTimersTheirTurnAndTheLoopIdleAfter) {
  endpoint->SetReadyLinger(1000000);
  const int fd = ConnectAnsweringClient();
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  std::thread client([&] {
    char byte;
    while (!stop && ::send(fd, "q", 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &byte, 1, 0) == 1) ++replies;
  });
  ASSERT_TRUE(WaitUntil([&] { return replies > 100; }));
  int ticks = 0;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  const long repliesBefore = replies;
  timer.start();
  QEventLoop wait;
  QTimer::singleShot(300, &wait, &QEventLoop::quit);
  wait.exec();
  timer.stop();
  const long repliesDuring = replies - repliesBefore;
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  client.join();
  ::close(fd);
  // The stream went on all the while, and a turn that never ended would
  // have left the timer no tick (sixty are due).
  EXPECT_GT(repliesDuring, 100);
  EXPECT_GE(ticks, 10);
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= 3 && events.back().rfind("disconnect", 0) == 0; }));
  const double start = ThreadCpuSeconds();
  QEventLoop idle;
  QTimer::singleShot(300, &idle, &QEventLoop::quit);
  idle.exec();
  EXPECT_LT(ThreadCpuSeconds() - start, 0.05);
}

// The wait for the next request follows the client: it grows while each
// request comes soon after the reply before it, and is gone, with the
// polling it costs, once requests come seldom.
TEST_F(EndpointTest, TheWaitForTheNextRequestGrowsForABusyClientAndEndsForASlowOne) {
  // A longest wait far above the gaps of the busy client, even on a loaded
  // machine, and below those of the slow one.
  endpoint->SetReadyLinger(100000);
  EXPECT_EQ(endpoint->ReadyLingerUs(), 0);
  const int fd = ConnectAnsweringClient();
  ASSERT_GE(fd, 0);
  // Asks Count times, each time Pause after the reply before.
  std::atomic<int> answered{0};
  const auto ask = [&](int Count, std::chrono::milliseconds Pause) {
    return std::thread([&answered, fd, Count, Pause] {
      char byte;
      for (int i = 0; i < Count; ++i) {
        std::this_thread::sleep_for(Pause);
        if (::send(fd, "q", 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) return;
        ++answered;
      }
    });
  };
  std::thread busy = ask(200, std::chrono::milliseconds(0));
  EXPECT_TRUE(WaitUntil([&] { return answered == 200; }));
  busy.join();
  EXPECT_GT(endpoint->ReadyLingerUs(), 0);

  answered = 0;
  std::thread slow = ask(3, std::chrono::milliseconds(150));
  {
    // The loop sleeps between the requests, as a server's does (WaitUntil
    // would keep it turning).
    QEventLoop wait;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (answered == 3) wait.quit();
    });
    check.start(10);
    QTimer::singleShot(10000, &wait, &QEventLoop::quit);
    wait.exec();
  }
  EXPECT_EQ(answered, 3);
  slow.join();
  EXPECT_EQ(endpoint->ReadyLingerUs(), 0);
  ::close(fd);
}

// A client that sends and then shuts down its sending side, while a handler
// runs: its requests are answered, in order, before the close's receive event
// closes the connection; a reply sent from that event goes nowhere.
TEST_F(EndpointTest, RequestsBeforeAHalfCloseAreAnsweredAfterABusyHandler) {
  onReceive = [&](TLSocket* s, const std::string& msg) { endpoint->SendMessage("r:" + msg + ";", s); };
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  HandlerGuard().Run([&] {
    const size_t before = endpoint->PendingEvents();
    client.Send("m1");
    ASSERT_TRUE(WaitUntil([&] { return endpoint->PendingEvents() > before; }));
    ASSERT_EQ(::shutdown(static_cast<int>(client.Socket().socketDescriptor()), SHUT_WR), 0);
    // The end of the input is captured too before this handler returns.
    ASSERT_TRUE(WaitUntil([&] { return endpoint->PendingEvents() >= before + 3; }));
    EXPECT_TRUE(messages.empty());
  });
  ASSERT_TRUE(WaitForEvents(4));
  ASSERT_TRUE(WaitUntil([&] { return client.Socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(client.received, "r:m1;");
  EXPECT_EQ(events,
            (std::vector<std::string>{"accept 127.0.0.1", "receive m1", "receive ", "disconnect 127.0.0.1"}));
}

// A reply far larger than the kernel takes at once, to a client that has
// shut down its sending side: it arrives whole before the connection closes,
// and then the connection is gone.
TEST_F(EndpointTest, ALargeReplyToAHalfClosedClientArrivesWhole) {
  std::string reply(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (!msg.empty()) endpoint->SendMessage(reply, s);
  };
  TTestClient client(port);
  client.Send("big");
  ASSERT_TRUE(WaitForEvents(2));
  ASSERT_EQ(::shutdown(static_cast<int>(client.Socket().socketDescriptor()), SHUT_WR), 0);
  ASSERT_TRUE(WaitForEvents(4));  // the close's events come before the reply is out
  ASSERT_TRUE(WaitUntil([&] { return client.Socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(client.received == reply) << client.received.size() << " of " << reply.size();
  EXPECT_TRUE(WaitUntil([&] { return endpoint->ConnectionCount() == 0; }));
  EXPECT_EQ(endpoint->PendingOutputBytes(), 0);
}

TEST_F(EndpointTest, InputCapturedWhileAHandlerRunsIsBoundedAndComesInOrder) {
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  std::string sent;
  int64_t heldAtTheBound = 0;
  HandlerGuard().Run([&] {
    // Messages smaller than a large read, each sent once the one before is
    // read, until the connection's bound stops reading it.
    for (size_t i = 0; endpoint->PendingInputBytes() < CONST_MAX_PENDING_INPUT; ++i) {
      const int64_t before = endpoint->PendingInputBytes();
      const std::string piece = Piece(i);
      client.Send(piece);
      sent += piece;
      ASSERT_TRUE(WaitUntil([&] { return endpoint->PendingInputBytes() >= before + int64_t(piece.size()); }));
    }
    heldAtTheBound = endpoint->PendingInputBytes();
    EXPECT_LT(heldAtTheBound, CONST_MAX_PENDING_INPUT + CONST_MAX_MESSAGE_SIZE);
    // Two more wait in the kernel: the server must not take them.
    for (size_t i = 1000; i < 1002; ++i) {
      client.Send(Piece(i));
      sent += Piece(i);
    }
    SpinEventLoop(200);
    EXPECT_EQ(endpoint->PendingInputBytes(), heldAtTheBound);
    EXPECT_TRUE(messages.empty());
  });
  std::string joined;
  ASSERT_TRUE(WaitUntil([&] {
    joined.clear();
    for (const std::string& m : messages) joined += m;
    return joined.size() >= sent.size();
  }));
  for (const std::string& m : messages) EXPECT_LE(m.size(), size_t{262144});
  EXPECT_TRUE(joined == sent);
  EXPECT_TRUE(cuts.empty());
}

// Several clients send while a handler runs (a modal box, say), each less
// than its own connection's bound: together they would pass the bound of all
// connections, which stops reading instead; once the handler has returned,
// every byte of every connection arrives, in order.
TEST_F(EndpointTest, InputHeldForAllConnectionsIsBoundedAndArrivesWhole) {
  constexpr int64_t kTotal = 2 * CONST_MAX_MESSAGE_SIZE;
  constexpr int kClients = 6;
  constexpr int kPieces = 9;
  constexpr size_t kEach = kPieces * kPiece;
  static_assert(int64_t{kEach} < CONST_MAX_PENDING_INPUT);
  static_assert(int64_t{kEach} * kClients > kTotal + CONST_MAX_MESSAGE_SIZE);
  endpoint->SetMaxTotalPendingInput(kTotal);
  TNumberedClients numbered;
  ASSERT_NO_FATAL_FAILURE(ConnectNumbered(numbered, kClients, kEach));
  const std::vector<std::string>& payloads = numbered.payloads;
  const std::vector<std::string>& received = numbered.received;
  HandlerGuard().Run([&] {
    // Each client sends its messages one at a time, each once the one before
    // is read, until the bound of all input stops it; the rest of a stopped
    // client's messages wait in the kernel.
    for (int i = 0; i < kClients; ++i) {
      const size_t stoppedBefore = endpoint->ConnectionsAwaitingRoom();
      bool stopped = false;
      for (int k = 0; k < kPieces; ++k) {
        const int64_t before = endpoint->PendingInputBytes();
        numbered.clients[i]->Send(payloads[i].substr(k * kPiece, kPiece));
        if (stopped) continue;
        ASSERT_TRUE(WaitUntil([&] {
          return endpoint->PendingInputBytes() >= before + int64_t{kPiece} ||
                 endpoint->ConnectionsAwaitingRoom() > stoppedBefore;
        })) << i
            << " " << k;
        stopped = endpoint->ConnectionsAwaitingRoom() > stoppedBefore;
      }
    }
    // Nothing is delivered meanwhile, so what is held only grows: its last
    // value is its highest.
    SpinEventLoop(200);
    EXPECT_GE(endpoint->PendingInputBytes(), kTotal);
    EXPECT_LE(endpoint->PendingInputBytes(),
              kTotal + TLTCPComponent::HeldMessageCost(CONST_MAX_MESSAGE_SIZE));
    EXPECT_GT(endpoint->ConnectionsAwaitingRoom(), 0u);
    EXPECT_TRUE(messages.empty());
  });
  ASSERT_TRUE(WaitUntil([&] { return numbered.ReceivedBytes() >= kEach * kClients; }));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(received[i] == payloads[i]) << i;
  EXPECT_EQ(endpoint->PendingInputBytes(), 0);
  EXPECT_TRUE(cuts.empty());
}

// Held input is counted by the memory it takes: one-byte messages, each read
// on its own while a handler runs, stop the connection once their events take
// the bound, long before their bytes would; once the handler has returned they
// all arrive, in order.
TEST_F(EndpointTest, HeldInputIsCountedByItsMemoryNotItsBytes) {
  constexpr int64_t kTotal = 64 * 1024;
  constexpr int kMost = 4000;  // bytes far below the bound, their events far above it
  static_assert(kMost < kTotal / 8);
  endpoint->SetMaxTotalPendingInput(kTotal);
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  std::string sent;
  HandlerGuard().Run([&] {
    for (int i = 0; i < kMost && endpoint->ConnectionsAwaitingRoom() == 0; ++i) {
      const size_t before = endpoint->PendingEvents();
      const std::string byte(1, static_cast<char>('a' + i % 26));
      client.Send(byte);
      sent += byte;
      ASSERT_TRUE(WaitUntil([&] {
        return endpoint->PendingEvents() > before || endpoint->ConnectionsAwaitingRoom() > 0;
      })) << i;
    }
    EXPECT_EQ(endpoint->ConnectionsAwaitingRoom(), 1u) << sent.size() << " one-byte messages held";
    EXPECT_LE(endpoint->PendingInputBytes(), kTotal + TLTCPComponent::HeldMessageCost(1));
    // A held message takes at least the memory of its string.
    EXPECT_LE(endpoint->PendingEvents() * sizeof(std::string), size_t{kTotal});
    EXPECT_TRUE(messages.empty());
  });
  std::string joined;
  ASSERT_TRUE(WaitUntil([&] {
    joined.clear();
    for (const std::string& m : messages) joined += m;
    return joined.size() >= sent.size();
  }));
  EXPECT_EQ(joined, sent);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->PendingInputBytes() == 0; }));
}

// The connections that the bound of all input stopped are read again in the
// order they were stopped.
TEST_F(EndpointTest, ConnectionsStoppedByTheTotalInputBoundResumeFirstStoppedFirst) {
  constexpr int kClients = 5;
  // Each client's bytes stay below a message, so that none is cut; the bound
  // is below half of them, so that the first client is stopped too.
  constexpr size_t kEach = 200 * 1024;
  constexpr int64_t kTotal = 64 * 1024;
  static_assert(int64_t{kEach} < CONST_MAX_MESSAGE_SIZE && 2 * kTotal < int64_t{kEach});
  endpoint->SetMaxTotalPendingInput(kTotal);
  TNumberedClients numbered;
  const std::map<TLSocket*, int>& clientOf = numbered.clientOf;
  const std::vector<std::string>& payloads = numbered.payloads;
  const std::vector<std::string>& received = numbered.received;
  // The clients in the order they are first read again. (The order their
  // bytes are delivered in can differ: a large read waits a few
  // milliseconds for the rest of its message, a small one does not.)
  std::vector<int> firstResumed;
  endpoint->OnResumedForTest = [&](TLSocket* s) {
    const int i = clientOf.at(s);
    if (std::find(firstResumed.begin(), firstResumed.end(), i) == firstResumed.end())
      firstResumed.push_back(i);
  };
  ASSERT_NO_FATAL_FAILURE(ConnectNumbered(numbered, kClients, kEach));
  HandlerGuard().Run([&] {
    // The first client fills the bound with the first half of its bytes and
    // is stopped with the rest; each next one is stopped before it is read
    // at all.
    for (int i = 0; i < kClients; ++i) {
      const int64_t before = endpoint->PendingInputBytes();
      numbered.clients[i]->Send(payloads[i].substr(0, kEach / 2));
      ASSERT_TRUE(WaitUntil([&] {
        return endpoint->ConnectionsAwaitingRoom() == size_t(i + 1) ||
               endpoint->PendingInputBytes() >= before + int64_t{kEach / 2};
      })) << i;
      numbered.clients[i]->Send(payloads[i].substr(kEach / 2));
      ASSERT_TRUE(WaitUntil([&] { return endpoint->ConnectionsAwaitingRoom() == size_t(i + 1); })) << i;
    }
    EXPECT_GE(endpoint->PendingInputBytes(), kTotal);
    EXPECT_LE(endpoint->PendingInputBytes(),
              kTotal + TLTCPComponent::HeldMessageCost(CONST_MAX_MESSAGE_SIZE));
  });
  // The test's clients write their bytes only as the loop turns, which a
  // loaded machine slows down; a stall shows where it stopped.
  const bool whole = WaitUntil([&] { return numbered.ReceivedBytes() >= kEach * kClients; }, 30000);
  std::string state;
  for (const std::string& r : received) state += std::to_string(r.size()) + " ";
  ASSERT_TRUE(whole) << "received per client: " << state
                     << "awaiting room: " << endpoint->ConnectionsAwaitingRoom()
                     << ", input held: " << endpoint->PendingInputBytes()
                     << ", events: " << endpoint->PendingEvents();
  EXPECT_EQ(firstResumed, (std::vector<int>{0, 1, 2, 3, 4}));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(received[i] == payloads[i]) << i;
  // A connection the poll reported once more after its last bytes can be
  // stopped with nothing left to read; it is read again at the next look at
  // the room, at most CONST_RESUME_CHECK_MS later.
  EXPECT_TRUE(WaitUntil([&] { return endpoint->ConnectionsAwaitingRoom() == 0u; }))
      << "awaiting room: " << endpoint->ConnectionsAwaitingRoom();
}

// A read of at least CONST_LARGE_READ bytes starts a large message: what
// follows it on its connection joins it, up to CONST_MAX_MESSAGE_SIZE bytes,
// however the kernel cut it; what follows a message cut at that bound in the
// same burst is dropped and counted by one cut event. Each row: the bytes the
// client writes at once, the receive events they must give, and the bytes a
// cut event drops (0: no cut event).
TEST_F(EndpointTest, ALargeMessageArrivesAsOneReceiveEvent) {
  constexpr size_t kMax = CONST_MAX_MESSAGE_SIZE;
  const struct {
    size_t Size;
    std::vector<size_t> Messages;
    int64_t Dropped;
  } cases[] = {
      {size_t(CONST_LARGE_READ), {size_t(CONST_LARGE_READ)}, 0},
      {200000, {200000}, 0},
      {kMax, {kMax}, 0},
      {kMax + 17, {kMax}, 17},
      {300000, {kMax}, 300000 - kMax},
      {3 * kMax + 5, {kMax}, 2 * kMax + 5},
  };
  TTestClient client(port);
  ASSERT_TRUE(WaitForEvents(1));
  for (const auto& c : cases) {
    // Each round a few times: the kernel cuts the bytes differently each time.
    for (int round = 0; round < 5; ++round) {
      std::string payload(c.Size, '\0');
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>((j + round) % 253);
      messages.clear();
      cuts.clear();
      client.Send(payload);
      size_t expected = 0;
      for (size_t m : c.Messages) expected += m;
      size_t total = 0;
      ASSERT_TRUE(WaitUntil([&] {
        total = 0;
        for (const std::string& m : messages) total += m.size();
        return total >= expected && (c.Dropped == 0 || !cuts.empty());
      })) << c.Size;
      EXPECT_EQ(cuts, c.Dropped ? std::vector<int64_t>{c.Dropped} : std::vector<int64_t>{})
          << c.Size << " round " << round;
      std::vector<size_t> sizes;
      std::string joined;
      for (const std::string& m : messages) {
        sizes.push_back(m.size());
        joined += m;
      }
      EXPECT_EQ(sizes, c.Messages) << c.Size << " round " << round;
      EXPECT_TRUE(joined == payload.substr(0, expected)) << c.Size;
      // The next round's bytes come after a quiet: their own message.
      ASSERT_TRUE(WaitUntil([&] { return endpoint->ConnectionsDropping() == 0; }));
    }
  }
}

// The bytes that follow a cut message in its burst are no request: one send
// of a cut message and a request behind it gives the message and a cut event,
// and the request is dropped; a request sent after the burst, on its own, is
// one. With a close right behind the burst, the cut event comes before the
// close's events.
TEST_F(EndpointTest, WhatFollowsACutMessageInItsBurstIsDropped) {
  const std::string tail = "9;DELETE;articles";
  std::string burst = "2;PUT;notes.note=";
  burst.resize(size_t(CONST_MAX_MESSAGE_SIZE), 'A');
  for (const bool close : {false, true}) {
    TTestClient client(port);
    ASSERT_TRUE(WaitForEvents(1));
    client.Send(burst + tail);
    if (close) {
      client.Close();
      ASSERT_TRUE(WaitForEvents(5));
      EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive " + burst, "cut 17",
                                                  "receive ", "disconnect 127.0.0.1"}));
    } else {
      ASSERT_TRUE(WaitForEvents(3));
      client.Send("3;GET;x");
      ASSERT_TRUE(WaitForEvents(4));
      EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive " + burst, "cut 17",
                                                  "receive 3;GET;x"}));
      client.Close();
      ASSERT_TRUE(WaitForEvents(6));
    }
    events.clear();
  }
  EXPECT_EQ(endpoint->PendingInputBytes(), 0);
}

TEST_F(EndpointTest, AnExceptionEndsOnlyItsHandler) {
  onReceive = [&](TLSocket* s, const std::string& msg) {
    if (msg == "bad") throw std::runtime_error("handler failed");
    if (!msg.empty()) endpoint->SendMessage("ok:" + msg, s);
  };
  TTestClient client(port);
  client.Send("bad");
  ASSERT_TRUE(WaitForEvents(2));
  client.Send("good");
  ASSERT_TRUE(client.WaitForTail("ok:good"));
  EXPECT_EQ(client.received, "ok:good");
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"handler failed"}));
  EXPECT_TRUE(client.Connected());
}

TEST_F(EndpointTest, ListenRefusesATakenPortAndABadAddress) {
  TLTCPComponent other;
  EXPECT_FALSE(other.Listen(port, "127.0.0.1"));
  // The reason as the system words it ("The bound address is already in use").
  EXPECT_NE(other.ListenError().find("in use"), std::string::npos) << other.ListenError();
  EXPECT_FALSE(other.Listen(0, "not an address"));
  EXPECT_EQ(other.ListenError(), "not an IP address: \"not an address\"");
  EXPECT_FALSE(other.Listening());
  // A listen that succeeds forgets the reason of the one before.
  EXPECT_TRUE(other.Listen(0, "127.0.0.1"));
  EXPECT_EQ(other.ListenError(), "");
}

TEST_F(EndpointTest, DestructionWithOpenConnectionsRunsNoHandler) {
  TTestClient client(port);
  client.Send("x");
  ASSERT_TRUE(WaitForEvents(2));
  endpoint.reset();
  SpinEventLoop();
  EXPECT_EQ(events, (std::vector<std::string>{"accept 127.0.0.1", "receive x"}));
  EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); }));
}

}  // namespace
}  // namespace orvane
