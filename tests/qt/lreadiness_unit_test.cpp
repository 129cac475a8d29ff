// The readiness set's four functions on a socket pair: what a poll reports
// for a descriptor watched by level and by edges, after a change of what it
// is watched for, after it is forgotten, and once its peer has closed.
#include "app/lreadiness_unit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// A connected pair of non-blocking stream sockets: Mine is watched, Peer is
// the other end.
struct TPair {
  int Mine = -1;
  int Peer = -1;
  TPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      Mine = fds[0];
      Peer = fds[1];
    }
  }
  ~TPair() {
    if (Mine >= 0) close(Mine);
    if (Peer >= 0) close(Peer);
  }
};

// A readiness set, closed at the end.
struct TSet {
  int Fd = ReadySetCreate();
  ~TSet() {
    if (Fd >= 0) close(Fd);
  }
};

// What one poll reports: the masks of the descriptors watched with Data.
std::vector<unsigned> Poll(int Set, void* Data) {
  TReady ready[CONST_READY_POLL_MAX];
  const int n = ReadySetPoll(Set, ready, CONST_READY_POLL_MAX);
  std::vector<unsigned> masks;
  for (int i = 0; i < n; ++i)
    if (ready[i].Data == Data) masks.push_back(ready[i].Mask);
  return masks;
}

void Send(int Fd, const std::string& Bytes) {
  ASSERT_EQ(write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
}

TEST(ReadinessSetTest, ByLevelAReadyDescriptorIsReportedAtEveryPoll) {
  TSet set;
  TPair pair;
  ASSERT_GE(set.Fd, 0);
  ASSERT_GE(pair.Mine, 0);
  int tag = 0;
  ASSERT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ, /*Watched=*/false));
  EXPECT_TRUE(Poll(set.Fd, &tag).empty()) << "nothing to read yet";
  Send(pair.Peer, "abc");
  for (int poll = 0; poll < 3; ++poll)
    EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ}) << poll;
  char buffer[8];
  ASSERT_EQ(read(pair.Mine, buffer, sizeof buffer), 3);
  EXPECT_TRUE(Poll(set.Fd, &tag).empty()) << "read to its end";
}

TEST(ReadinessSetTest, ByEdgesADescriptorIsReportedOnceForEachNewThing) {
  TSet set;
  TPair pair;
  int tag = 0;
  ASSERT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ | CONST_READY_EDGES, false));
  Send(pair.Peer, "abc");
  EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ});
  EXPECT_TRUE(Poll(set.Fd, &tag).empty()) << "the bytes are still there, but nothing new came";
  Send(pair.Peer, "d");
  EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ}) << "new bytes";
  // Changing what it is watched for reports it again while it is ready:
  // whoever leaves bytes behind asks for the report this way.
  ASSERT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ | CONST_READY_EDGES, true));
  EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ}) << "asked again";
  // Watched for writing too: room to send is reported with the bytes.
  ASSERT_TRUE(
      ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ | CONST_READY_WRITE | CONST_READY_EDGES, true));
  EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ | CONST_READY_WRITE});
}

TEST(ReadinessSetTest, AForgottenDescriptorIsNotReported) {
  TSet set;
  TPair pair;
  int tag = 0;
  ASSERT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ, false));
  ReadySetForget(set.Fd, pair.Mine);
  Send(pair.Peer, "abc");
  EXPECT_TRUE(Poll(set.Fd, &tag).empty());
  // Once forgotten it is added anew, not changed.
  EXPECT_FALSE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ, /*Watched=*/true));
  EXPECT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, CONST_READY_READ, /*Watched=*/false));
  EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{CONST_READY_READ});
}

// A peer that shuts down its sending side, or closes, is reported as such,
// whatever the descriptor is watched for; a close also reports writing (an
// attempt then fails at once).
TEST(ReadinessSetTest, ThePeersCloseIsReported) {
  struct TCloseCase {
    const char* Name;
    unsigned Watched;
    bool WholeClose;  // close() rather than shutdown(SHUT_WR)
    unsigned Reported;
  };
  const std::vector<TCloseCase> cases = {
      {"shut down, watched for reading", CONST_READY_READ | CONST_READY_EDGES, false,
       CONST_READY_READ | CONST_READY_PEER_CLOSED},
      {"closed, watched for reading", CONST_READY_READ | CONST_READY_EDGES, true,
       CONST_READY_READ | CONST_READY_WRITE | CONST_READY_PEER_CLOSED},
      {"closed, watched for writing only", CONST_READY_WRITE | CONST_READY_EDGES, true,
       CONST_READY_READ | CONST_READY_WRITE | CONST_READY_PEER_CLOSED},
  };
  for (const TCloseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSet set;
    TPair pair;
    int tag = 0;
    ASSERT_TRUE(ReadySetWatch(set.Fd, pair.Mine, &tag, c.Watched, false));
    (void)Poll(set.Fd, &tag);  // room to send, if watched for it
    if (c.WholeClose) {
      close(pair.Peer);
      pair.Peer = -1;
    } else {
      ASSERT_EQ(shutdown(pair.Peer, SHUT_WR), 0);
    }
    EXPECT_EQ(Poll(set.Fd, &tag), std::vector<unsigned>{c.Reported});
  }
}

TEST(ReadinessSetTest, APollReportsAtMostMax) {
  TSet set;
  std::vector<TPair> pairs(5);
  std::vector<int> tags(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(ReadySetWatch(set.Fd, pairs[i].Mine, &tags[i], CONST_READY_READ, false));
    Send(pairs[i].Peer, "x");
  }
  TReady ready[CONST_READY_POLL_MAX];
  EXPECT_EQ(ReadySetPoll(set.Fd, ready, 3), 3);
  EXPECT_EQ(ReadySetPoll(set.Fd, ready, CONST_READY_POLL_MAX), 5) << "by level: all five again";
  EXPECT_EQ(ReadySetPoll(-1, ready, CONST_READY_POLL_MAX), 0) << "a failed poll reports nothing";
}

}  // namespace
}  // namespace orvane
