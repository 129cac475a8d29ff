// The TCP endpoint: a listening socket and its client connections, with the
// accept, receive and disconnect events delivered one handler at a time.
// Connections are the accepted descriptors themselves, non-blocking: one
// read() per message and one send() per reply, with none of a buffered
// socket's copies and size queries. A reply made while a turn delivers what
// its poll gave is held until those deliveries are done (see
// CONST_HELD_REPLY_BYTES), then sent with the other replies of the poll. The
// listening socket and every connection are watched by one readiness set of
// the endpoint's own (app/lreadiness_unit.h), which Qt's loop watches through
// one socket notifier: a turn of the loop costs the connections that are
// ready, not every open one.
//
// Invariants:
//  - An activation of the readiness set (a turn) polls it, handles at most
//    CONST_READY_PER_TURN ready descriptors (accept, read, send) and delivers
//    what they gave, then polls again, without sleeping, until nothing has
//    been ready for the current wait (at most CONST_READY_LINGER_US, see
//    there) or the turn has lasted CONST_READY_TURN_US; then the timers and
//    the other notifiers have theirs. A first poll that finds nothing ends
//    the turn at once.
//  - The readiness handlers only capture what happened (a new connection, the
//    bytes of a read, a close) and append it to one FIFO. The FIFO is drained
//    once every ready descriptor of the turn has been handled (at the end of
//    the turn, or by a queued call for what timers captured), never while
//    THandlerGuard is busy (another handler runs, maybe waiting in a modal
//    box). Events keep their order; none is lost or merged.
//  - Before the FIFO delivers an event that was not read ahead, it hands the
//    messages of that event and the ones after it (CONST_READ_AHEAD_EVENTS
//    events at most) to OnReceiveAhead, which only reads; so every message
//    is read ahead once, before its own receive event.
//  - Each event's handler runs through HandlerGuard().Run, so an exception
//    ends that handler only: the connection stays open and later events are
//    delivered as usual.
//  - A receive event carries the bytes of one read: at most
//    CONST_MAX_MESSAGE_SIZE bytes, never empty while the connection is open.
//    A read of CONST_LARGE_READ bytes or more starts a large message: the
//    reads that follow it on that connection within CONST_GATHER_MS of each
//    other join it, up to CONST_MAX_MESSAGE_SIZE bytes, and the whole goes
//    out as one receive event. A smaller read is queued at once.
//  - A large message that reaches CONST_MAX_MESSAGE_SIZE bytes is cut there:
//    the bytes that follow it in the same burst are no request of their own.
//    They are read and dropped until the connection has been quiet for
//    CONST_GATHER_MS; then, if any were dropped, a cut event gives their
//    count. Bytes sent after such a quiet start a message as usual.
//  - A close, by the peer or a failed read or write, gives one last receive
//    event whose message is empty, then the disconnect event. The connection
//    object stays valid until its disconnect handler has returned.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include "common/lnetaddress_unit.h"

struct sockaddr_storage;

namespace orvane {

// The largest message one read yields.
inline constexpr int64_t CONST_MAX_MESSAGE_SIZE = 262144;
// A connection's reply buffer keeps up to this much memory once emptied.
inline constexpr size_t CONST_KEPT_OUTPUT_BUFFER = 65536;
// Input held (captured and not yet delivered) is counted by the memory it
// takes, not by its bytes: each held message costs its queued event and its
// buffer's capacity, with this much more for the allocator's own record of a
// buffer. So the two bounds below bound memory however small the reads: a
// client that sends one byte per segment makes one event per byte.
inline constexpr int64_t CONST_ALLOCATION_OVERHEAD = 16;
// The memory of input a connection may hold: once it holds this much (at most
// one message more), the endpoint stops reading that connection until its
// handlers have caught up, so a client that sends while a handler waits in a
// modal box fills its own TCP window instead of the server's memory.
// (Messages read after such a pause can hold several requests, as any delayed
// read can.)
inline constexpr int64_t CONST_MAX_PENDING_INPUT = 4 * CONST_MAX_MESSAGE_SIZE;
// The memory of input all connections together may hold: past it no
// connection is read (at most one read passes it), so that many clients
// sending while a handler waits in a modal box wait in TCP instead of taking
// the server's memory. Reading resumes as the handlers catch up, the
// connections stopped first being read first.
inline constexpr int64_t CONST_MAX_TOTAL_PENDING_INPUT = int64_t{64} * 1024 * 1024;
// A read of at least this much (far more than one loopback or network
// segment) is the start of a large message; see the invariants above.
inline constexpr int64_t CONST_LARGE_READ = 16384;
// How long a large message waits for its next bytes before it is queued as it is.
inline constexpr int CONST_GATHER_MS = 5;
// While connections wait for room under the bound of all input, the room is
// also looked at this often, so that they are read again even when no
// delivery is left to look at it.
inline constexpr int CONST_RESUME_CHECK_MS = 10;
// The most events one call of OnReceiveAhead looks at.
inline constexpr size_t CONST_READ_AHEAD_EVENTS = 32;
// Ready descriptors handled per poll of the readiness set.
inline constexpr int CONST_READY_PER_TURN = 128;
// The longest a turn of the readiness set keeps polling it after the last
// descriptor it found ready, before the thread goes back to the loop and
// sleeps there: a server thread that sleeps after each reply and is woken by
// the next request spends more of its time in the sleep and the wake-up than
// in the request.
// The wait itself adapts to what it buys: it starts at none, and each time
// the next request came after the wait had run out but within this long, it
// doubles (from CONST_READY_LINGER_START_US, up to this); a request that comes
// later than this sets it back to none. A client that asks again at once finds
// the server awake; one that asks every millisecond costs no polling.
inline constexpr int CONST_READY_LINGER_US = 50;
inline constexpr int CONST_READY_LINGER_START_US = 10;
// The longest a turn of the readiness set keeps the thread (a handler that
// runs longer ends it once it has returned): timers, window events and the
// other notifiers have theirs at least this often under any load.
inline constexpr int CONST_READY_TURN_US = 2000;
// Replies made while a turn of the readiness set delivers the events of its
// poll are held, one a connection and of at most this many bytes, and sent
// together once the poll's deliveries are done (as Redis sends its replies
// before it waits again): a client that serves many connections then finds
// several replies ready each time it wakes, instead of waking for each. A
// second reply
// to the same connection sends the held one first (each reply stays one
// send); so do a modal box (HandlerGuard().AboutToWait()), a disconnect, and
// CONST_HELD_REPLY_US after the first reply held: a long request does not
// keep the replies of the ones before it.
inline constexpr size_t CONST_HELD_REPLY_BYTES = 16 * 1024;
inline constexpr int CONST_HELD_REPLY_US = 200;
// When the held replies wait for something slow (the journal's sync, see
// SetReplyGather), they are not sent after each poll
// but once the requests stop coming: no new one for this long since the
// last, or CONST_HELD_REPLY_US after the first reply held. Clients that were
// answered together ask again a few microseconds apart; gathering them makes
// the next sync serve them all, instead of splitting them into batches that
// take turns at the disk.
inline constexpr int CONST_REPLY_GATHER_US = 30;
// The most reply bytes a connection may have waiting to be sent. A client that
// does not read its replies would otherwise grow the server's memory without
// limit: a send that would pass this bound closes that connection instead
// (its close events follow as for any close). The bound is for bytes the
// client leaves unread: a reply that finds none of its connection's earlier
// replies waiting is always taken, whatever its size, so one reply that the
// result budget allows (with an identifier up to the message bound) reaches a
// client that reads it; a client that leaves it unread holds it alone, and
// its next reply closes it.
inline constexpr int64_t CONST_MAX_PENDING_OUTPUT = int64_t{64} * 1024 * 1024;
// The most reply bytes all connections together may have waiting: past it,
// the connections with the most waiting are closed, largest first, so that
// many clients that do not read cannot take the server's memory either.
inline constexpr int64_t CONST_MAX_TOTAL_PENDING_OUTPUT = int64_t{512} * 1024 * 1024;
// When a connection cannot be accepted for want of resources (no descriptor
// left), the listening socket stops accepting; it starts again this long
// after, so the server comes back once clients have gone.
inline constexpr int CONST_ACCEPT_RETRY_MS = 100;
// Connections the kernel may hold completed before the server accepts them.
inline constexpr int CONST_LISTEN_BACKLOG = 1024;
// Descriptors kept free for the rest of the process (files, the threads the
// window starts to paint, which end the process when they find none): a
// connection that would leave fewer is closed as soon as it is accepted.
inline constexpr int64_t CONST_RESERVED_DESCRIPTORS = 32;
// Refused connections (see SetAllowed) whose refuse events wait for their
// delivery: past this many, a refused connection is still closed and
// counted, but gets no event, so that a flood of them while a handler waits
// in a box cannot grow the server's memory.
inline constexpr size_t CONST_MAX_PENDING_REFUSALS = 1024;

class TLTCPComponent;

// One client connection, owned by the endpoint.
class TLSocket {
 public:
  TLSocket() = default;
  // Takes the descriptor out of the readiness set, then closes it.
  ~TLSocket();
  TLSocket(const TLSocket&) = delete;
  TLSocket& operator=(const TLSocket&) = delete;

  // The client's IPv4 address in dotted decimal, without the port; captured
  // when the connection was accepted, so it is still there after the close.
  const std::string& PeerAddress() const { return fPeerAddress; }

 private:
  friend class TLTCPComponent;

  // A connection's life. It starts Reading; its transitions:
  //
  //   Reading -> AwaitingRoom    a read finds the bound of all input reached;
  //                              it is not read until that bound leaves room
  //   AwaitingRoom -> Reading    the bound leaves room (ResumeReading)
  //   Reading, AwaitingRoom -> InputEnded
  //                              a read finds the end of the peer's input (it
  //                              may still read): the close's receive and
  //                              disconnect events are queued
  //   InputEnded -> Closing      the close's receive event is delivered: no
  //                              more replies are taken, those waiting go out
  //   Reading, AwaitingRoom, InputEnded, Closing -> Closed
  //                              a reset, a failed read or send, an abort:
  //                              nothing more goes out, what waits is dropped,
  //                              and the close's events are queued unless
  //                              they were
  //   Closing -> Lingering       the disconnect event is delivered with
  //                              replies still waiting (with none, and from
  //                              Closed, the connection is released at once)
  //   Lingering -> Finished      its last reply is out, or it closes as above
  //   Finished                   released by the next sweep
  enum class TLife { Reading, AwaitingRoom, InputEnded, Closing, Closed, Lingering, Finished };
  TLife fLife = TLife::Reading;
  // The peer's input has not ended: no close's events are queued yet.
  bool InputOpen() const { return fLife == TLife::Reading || fLife == TLife::AwaitingRoom; }
  // SendMessage takes replies for it.
  bool TakesReplies() const { return InputOpen() || fLife == TLife::InputEnded; }
  // What waits to be sent still goes out.
  bool Sends() const { return fLife != TLife::Closed && fLife != TLife::Finished; }

  int fFd = -1;           // non-blocking, closed with the TLSocket
  int fReadySet = -1;     // the endpoint's readiness set
  unsigned fWatched = 0;  // what the set watches fFd for (0: not in the set)
  std::string fPeerAddress;
  std::string fMessage;  // the message of the receive event being delivered
  std::string fOutput;   // reply bytes the kernel has not taken yet, from fOutputSent
  size_t fOutputSent = 0;
  size_t Waiting() const { return fOutput.size() - fOutputSent; }  // reply bytes not yet sent
  // fOutput is one reply held for the end of the turn's deliveries (see
  // CONST_HELD_REPLY_BYTES); the connection is in the endpoint's list of them.
  // A flag beside the life, not a step of it: a reply is held within one turn,
  // in any life that takes replies, until the turn's deliveries end, a second
  // reply, a box or the disconnect event sends it; a close drops it with
  // whatever else waits.
  bool fHeld = false;
  // Empties fOutput; the memory of a large reply goes back, an idle
  // connection must not hold it.
  void ClearOutput();
  int64_t fPendingInput = 0;    // the memory of its input held (see CONST_ALLOCATION_OVERHEAD)
  std::string fGathered;        // a large message being gathered, not yet queued
  int64_t fGatheredHeld = 0;    // the memory of fGathered's buffer, counted as held input
  int64_t fGatherDeadline = 0;  // when it is queued as it is, or the drop ends (ms of a steady clock)
  // The rest of a burst whose message was cut is being dropped; so many
  // bytes so far.
  bool fDropping = false;
  int64_t fDropped = 0;
};

class TLTCPComponent : public QObject {
 public:
  using THandler = std::function<void(TLSocket* ASocket)>;

  // The events. Each runs one handler at a time (see above); an event with
  // no handler is dropped.
  THandler OnAccept;      // a connection has been accepted
  THandler OnReceive;     // bytes have arrived, or the connection was closed
  THandler OnDisconnect;  // after the receive event that found the close
  // A large message was cut at CONST_MAX_MESSAGE_SIZE bytes and Dropped bytes
  // of its burst were dropped (see the invariants); after that message's
  // receive event, before the close's.
  std::function<void(TLSocket* ASocket, int64_t Dropped)> OnMessageCut;
  // A connection from a host outside the allowed networks (SetAllowed) was
  // closed as it was accepted; Address is the client's, as PeerAddress
  // gives it. Delivered in order with the other events (at most
  // CONST_MAX_PENDING_REFUSALS waiting).
  std::function<void(const std::string& Address)> OnRefuse;
  // Called before an event is delivered that was not read ahead yet, with
  // the messages of the receive events among it and the events after it (at
  // most CONST_READ_AHEAD_EVENTS events, in order; no close's empty
  // message): a handler may start fetching what those messages will need, so
  // that their waits for memory overlap. It must change nothing the handlers
  // see; the views last for the call.
  std::function<void(std::span<const std::string_view> Messages)> OnReceiveAhead;
  // Called before any byte of a reply reaches the kernel: a reply sent at
  // once, a held one, the rest of one that waited for room. What a reply
  // could show must be made durable here (the journal's commit): every
  // reply of a turn waits for it, so one call serves them all. It may end
  // the process; it must not run a handler or send.
  std::function<void()> OnBeforeSend;

  explicit TLTCPComponent(QObject* parent = nullptr);
  ~TLTCPComponent() override;
  TLTCPComponent(const TLTCPComponent&) = delete;
  TLTCPComponent& operator=(const TLTCPComponent&) = delete;

  // Listens on APort of the IPv4 address AAddress ("0.0.0.0": every IPv4
  // interface); port 0 picks a free port. False on failure, with no report;
  // ListenError() then says why. The listening socket never gets SO_REUSEPORT.
  bool Listen(uint16_t APort, const std::string& AAddress);
  // Serves Descriptor, a TCP socket that already listens (handed over by the
  // service manager), as Listen serves its own; the endpoint owns it from
  // here on, and closes it on failure too. False on failure, with
  // ListenError() saying why.
  bool ListenOn(int Descriptor);
  // Why the last Listen failed ("The bound address is already in use", say);
  // empty after one that succeeded.
  const std::string& ListenError() const { return fListenError; }
  bool Listening() const { return fServer.isListening(); }
  uint16_t ListeningPort() const { return fServer.serverPort(); }

  // Only clients whose IPv4 address is in one of Networks are served; every
  // other connection (an IPv6 client's included) is closed as soon as it is
  // accepted, before any byte of it is read, counted, and given to
  // OnRefuse. Empty (the default): every client is served.
  void SetAllowed(std::vector<TIpv4Network> Networks) { fAllowed = std::move(Networks); }
  // The connections refused so far.
  uint64_t RefusedConnections() const { return fRefused; }

  // Moves the message of the receive event being delivered for ASocket into
  // Msg and returns its length. Msg is empty when the connection was closed,
  // outside a receive event, or when the message was already taken.
  int64_t GetMessage(std::string& Msg, TLSocket* ASocket);

  // Queues Text's bytes for ASocket as they are, nothing added, as one write.
  // Returns the number of bytes queued: 0 when the connection is closed or
  // when the send would pass the pending-output bound with earlier replies
  // still waiting (the connection is then closed; see
  // CONST_MAX_PENDING_OUTPUT). Nothing is reported.
  int64_t SendMessage(const std::string& Text, TLSocket* ASocket);

  // Whether the held replies of a turn are gathered over its polls (see
  // CONST_REPLY_GATHER_US) before they leave: for a server whose every send
  // waits for a sync, which then serves more replies at once.
  // Wanted tells, each time, whether the replies held now wait for such a
  // sync (replies that do not are never held longer); null: never gather.
  void SetReplyGather(std::function<bool()> Wanted) { fReplyGatherWanted = std::move(Wanted); }
  // Test hook: lowers or raises the pending-output bounds (of one connection,
  // of all together).
  void SetMaxPendingOutput(int64_t Bytes) { fMaxPendingOutput = Bytes; }
  void SetMaxTotalPendingOutput(int64_t Bytes) { fMaxTotalPendingOutput = Bytes; }
  // Test hook: sets the longest a turn of the readiness set keeps polling
  // after the last descriptor it found ready (CONST_READY_LINGER_US
  // otherwise).
  void SetReadyLinger(int Microseconds) {
    fReadyLingerMaxUs = Microseconds;
    fReadyLingerUs = std::min(fReadyLingerUs, Microseconds);
  }
  // Test hook: sets how long the first reply held by a turn may wait for the
  // others (CONST_HELD_REPLY_US otherwise).
  void SetHeldReplyWait(int Microseconds) { fHeldReplyWaitUs = Microseconds; }
  // Test hook: how long a turn keeps polling now, in microseconds (0: not at
  // all).
  int ReadyLingerUs() const { return fReadyLingerUs; }
  // Test hook: lowers or raises the bound of input held for all connections.
  void SetMaxTotalPendingInput(int64_t Bytes) { fMaxTotalPendingInput = Bytes; }
  // Test hooks: what the endpoint holds now (nothing in the server reads
  // these). Reply bytes waiting to be sent, all connections together.
  int64_t PendingOutputBytes() const { return fTotalPendingOutput; }
  // Connections held: open ones, and closed ones whose replies are still going out.
  size_t ConnectionCount() const { return fSockets.size(); }

  // Events captured and not yet delivered, and the memory of the input held
  // (their messages and the large messages being gathered, as
  // CONST_ALLOCATION_OVERHEAD says).
  size_t PendingEvents() const { return fEvents.size(); }
  int64_t PendingInputBytes() const { return fTotalPendingInput; }
  // Test hook: the memory one held message of Bytes bytes is counted for.
  static int64_t HeldMessageCost(size_t Bytes) { return HeldCost(std::string(Bytes, '\0')); }
  // Connections not read until the bound of input held for all connections
  // leaves room.
  size_t ConnectionsAwaitingRoom() const { return fAwaitingRoomQueue.size(); }
  // Connections dropping the rest of a burst whose message was cut.
  size_t ConnectionsDropping() const {
    return static_cast<size_t>(
        std::count_if(fGathering.begin(), fGathering.end(), [](const TLSocket* s) { return s->fDropping; }));
  }
  // Test hook: called with each connection that the bound of all input
  // stopped, when it is read again (the order they resume in).
  std::function<void(TLSocket* ASocket)> OnResumedForTest;
  // The memory that the connections' reply buffers hold, sent or not.
  size_t OutputBufferBytes() const;

 private:
  enum class TEventKind { Accept, Receive, Cut, Disconnect, Refuse };
  struct TEvent {
    TEventKind Kind;
    TLSocket* Socket;
    std::string Message;  // a refuse event's: the client's address
    int64_t Dropped = 0;  // a cut event's count
    int64_t Held = 0;     // the memory a receive event's message is counted for
  };
  // The memory a held receive event takes: the event and its message's
  // buffer (none when the message fits in the string itself).
  static int64_t HeldCost(const std::string& Message);
  // Queues Message as a receive event of s, counted as held input.
  void PushHeld(TLSocket* s, std::string Message);
  void Hold(TLSocket* s, int64_t Memory);

  // One turn of the readiness set: handles the descriptors it reports ready
  // and delivers their events, poll after poll, as the invariants say.
  void HandleReady();
  // Takes the connections the kernel has completed. The endpoint accepts them
  // itself rather than through QTcpServer: accept() hands over the client's
  // address with the descriptor, and a client that resets at once has no
  // address left to ask for afterwards.
  void AcceptPending();
  void WatchListening(bool On);
  void Accept(int Fd, const sockaddr_storage& Peer);
  // Closes a connection from outside fAllowed (see SetAllowed).
  void Refuse(int Fd, const sockaddr_storage& Peer);
  // Whether the listening socket is in place: watched, with its limits read.
  bool StartListening();
  // Brings what the readiness set watches s for in line with its state:
  // reading while its input may grow, writing while replies wait. With
  // ReportAgain, a connection still watched is reported at the next poll if
  // it is ready, though nothing new came.
  void UpdateInterest(TLSocket* s, bool ReportAgain = false);
  void CaptureReads(TLSocket* s);
  void Gather(TLSocket* s, const char* Bytes, size_t Size);
  void QueueGathered(TLSocket* s);
  // The message just queued was cut: the rest of its burst is dropped.
  void StartDrop(TLSocket* s);
  // The connection has been quiet (or closed): the drop ends, and its cut
  // event is queued if anything was dropped.
  void EndDrop(TLSocket* s);
  void GatherTimeout();
  void ResumeReading();
  // The end of the peer's input: InputEnded, the close's events queued.
  void EndInput(TLSocket* s);
  // A reset, a failed read or send, an abort: Closed (or Finished).
  void CaptureClose(TLSocket* s);
  // Queues what came before the close, then the close's receive and
  // disconnect events.
  void QueueClose(TLSocket* s);
  void SendPending(TLSocket* s);
  // Sends s's held reply (what the kernel does not take waits as any reply);
  // s stays in fHeldReplies.
  void SendHeld(TLSocket* s);
  // Sends every held reply, in the order they were made.
  void SendHeldReplies();
  void Abort(TLSocket* s);
  void Push(TEventKind kind, TLSocket* s, std::string message = {});
  void ScheduleDrain();
  // Hands the messages of the next CONST_READ_AHEAD_EVENTS events to
  // OnReceiveAhead.
  void ReceiveAhead();
  void DrainOne();
  void Release(TLSocket* s);
  void ScheduleSweep();
  void Sweep();

  QTcpServer fServer;  // binds and listens; its own accepting stays paused
  int fReadySet = -1;  // the readiness set: the listening socket and every connection
  std::unique_ptr<QSocketNotifier> fReadyNotifier;  // Qt's loop watches the set through it
  bool fListeningWatched = false;
  std::map<TLSocket*, std::unique_ptr<TLSocket>> fSockets;
  std::vector<char> fReadBuffer;  // one read's bytes
  std::deque<TEvent> fEvents;
  std::vector<std::string_view> fAheadMessages;  // ReceiveAhead's, kept for its memory
  size_t fReadAhead = 0;                         // the first events of fEvents that were read ahead
  // Runs DrainOne on the next turn of the loop. A zero-interval timer rather
  // than a posted call: posting wakes the loop through a pipe write each time.
  QTimer fDrainTimer;
  QTimer fAcceptRetryTimer;                  // resumes accepting after a failed accept
  QTimer fGatherTimer;                       // at the first deadline of the large messages being gathered
  QTimer fResumeTimer;                       // runs while connections wait for room
  std::vector<TLSocket*> fGathering;         // connections gathering a large message or dropping
  std::deque<TLSocket*> fAwaitingRoomQueue;  // stopped by the total input bound, in order
  int64_t fMaxPendingOutput = CONST_MAX_PENDING_OUTPUT;
  int64_t fMaxTotalPendingOutput = CONST_MAX_TOTAL_PENDING_OUTPUT;
  int64_t fTotalPendingOutput = 0;  // the sum of every connection's waiting bytes
  int64_t fMaxTotalPendingInput = CONST_MAX_TOTAL_PENDING_INPUT;
  int64_t fTotalPendingInput = 0;  // the sum of every connection's fPendingInput
  bool fSweepScheduled = false;
  int fReadyLingerMaxUs = CONST_READY_LINGER_US;
  int fReadyLingerUs = 0;                    // the current wait; see CONST_READY_LINGER_US
  std::function<bool()> fReplyGatherWanted;  // see SetReplyGather
  // The last turn ended because nothing came within the wait, with its last
  // descriptor handled at fLastHandledAt: the next turn adapts the wait.
  bool fLingerRanOut = false;
  std::chrono::steady_clock::time_point fLastHandledAt;
  bool fInReadyTurn = false;            // a turn of the readiness set runs; it delivers what it captures
  std::vector<TLSocket*> fHeldReplies;  // connections with a held reply, in order
  std::chrono::steady_clock::time_point fFirstHeldAt;  // when the first of them was held
  int fHeldReplyWaitUs = CONST_HELD_REPLY_US;
  int64_t fDescriptorLimit = 0;  // the process's limit of open files; 0: none
  std::string fListenError;      // see ListenError()

  std::vector<TIpv4Network> fAllowed;  // see SetAllowed; empty: every client
  uint64_t fRefused = 0;
  size_t fPendingRefusals = 0;  // refuse events not yet delivered
};

}  // namespace orvane
