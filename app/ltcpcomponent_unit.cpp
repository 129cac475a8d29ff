#include "app/ltcpcomponent_unit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <QHostAddress>

#include "app/lhandler_guard_unit.h"
#include "app/lmetrics_unit.h"
#include "app/lreadiness_unit.h"

namespace orvane {

static_assert(CONST_READY_PER_TURN <= CONST_READY_POLL_MAX, "a poll reports the descriptors of one turn");

namespace {

// Dotted IPv4 without the port; an IPv4-mapped IPv6 address is unmapped.
std::string DottedAddress(const QHostAddress& address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString().toStdString();
  return address.toString().toStdString();
}

// Failures of accept() that concern only the connection being taken (it was
// reset meanwhile, say): the next one is taken as usual.
bool ConnectionOnly(int Error) {
  return Error == ECONNABORTED || Error == EPROTO || Error == EPERM || Error == ENETDOWN ||
         Error == ENOPROTOOPT || Error == EHOSTDOWN || Error == ENONET || Error == EHOSTUNREACH ||
         Error == EOPNOTSUPP || Error == ENETUNREACH;
}

// The client's IPv4 address in host byte order (unmapped from an IPv6
// socket's IPv4-mapped form); nullopt for an IPv6 client.
std::optional<uint32_t> PeerIpv4(const sockaddr_storage& Peer) {
  if (Peer.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(Peer).sin_addr.s_addr);
  if (Peer.ss_family != AF_INET6) return std::nullopt;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(Peer).sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  return (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) | (uint32_t{a.s6_addr[14]} << 8) |
         uint32_t{a.s6_addr[15]};
}

// Errors that only mean "not now".
bool WouldBlock(int Error) { return Error == EAGAIN || Error == EWOULDBLOCK; }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TLSocket::~TLSocket() {
  if (fFd < 0) return;
  if (fWatched) ReadySetForget(fReadySet, fFd);
  ::close(fFd);
  ServerMetrics().ConnectionClosed();
}

void TLSocket::ClearOutput() {
  if (fOutput.capacity() > CONST_KEPT_OUTPUT_BUFFER)
    std::string().swap(fOutput);
  else
    fOutput.clear();
  fOutputSent = 0;
}

TLTCPComponent::TLTCPComponent(QObject* parent) : QObject(parent) {
  // A failed accept for want of resources pauses accepting; it resumes after
  // a pause.
  fAcceptRetryTimer.setSingleShot(true);
  fAcceptRetryTimer.setInterval(CONST_ACCEPT_RETRY_MS);
  QObject::connect(&fAcceptRetryTimer, &QTimer::timeout, this, [this] {
    if (fServer.isListening()) WatchListening(true);
  });
  fDrainTimer.setSingleShot(true);
  fDrainTimer.setInterval(0);
  QObject::connect(&fDrainTimer, &QTimer::timeout, this, [this] { DrainOne(); });
  fGatherTimer.setSingleShot(true);
  fGatherTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&fGatherTimer, &QTimer::timeout, this, [this] { GatherTimeout(); });
  fResumeTimer.setInterval(CONST_RESUME_CHECK_MS);
  QObject::connect(&fResumeTimer, &QTimer::timeout, this, [this] {
    if (fAwaitingRoomQueue.empty())
      fResumeTimer.stop();
    else
      ResumeReading();
  });
  HandlerGuard().AddIdleListener(this, [this] { ScheduleDrain(); });
  // A box may wait for as long as the operator takes: the replies made so
  // far go out first.
  HandlerGuard().AddWaitListener(this, [this] { SendHeldReplies(); });
  fReadySet = ReadySetCreate();
  if (fReadySet >= 0) {
    fReadyNotifier = std::make_unique<QSocketNotifier>(fReadySet, QSocketNotifier::Read);
    QObject::connect(fReadyNotifier.get(), &QSocketNotifier::activated, this, [this] { HandleReady(); });
  }
}

TLTCPComponent::~TLTCPComponent() {
  HandlerGuard().RemoveIdleListener(this);
  HandlerGuard().RemoveWaitListener(this);
  SendHeldReplies();
  WatchListening(false);
  fServer.close();
  fSockets.clear();  // out of the set: no handler runs from here on
  fEvents.clear();
  fReadyNotifier.reset();  // before its descriptor
  if (fReadySet >= 0) ::close(fReadySet);
}

void TLTCPComponent::WatchListening(bool On) {
  if (On == fListeningWatched) return;
  const int listening = static_cast<int>(fServer.socketDescriptor());
  if (On)
    fListeningWatched = ReadySetWatch(fReadySet, listening, nullptr, CONST_READY_READ, false);
  else {
    ReadySetForget(fReadySet, listening);
    fListeningWatched = false;
  }
}

bool TLTCPComponent::Listen(uint16_t APort, const std::string& AAddress) {
  fAcceptRetryTimer.stop();
  WatchListening(false);
  fServer.close();
  if (fReadySet < 0) return false;
  fListenError.clear();
  const QHostAddress address(QString::fromStdString(AAddress));
  if (address.isNull()) {
    fListenError = "not an IP address: \"" + AAddress + "\"";
    return false;
  }
  // Room for a burst of connecting clients while a handler runs: with Qt's
  // default of 50, the kernel drops the others' connection requests and they
  // retry only seconds later.
  fServer.setListenBacklogSize(CONST_LISTEN_BACKLOG);
  if (!fServer.listen(address, APort)) {
    fListenError = fServer.errorString().toStdString();
    return false;
  }
  return StartListening();
}

bool TLTCPComponent::ListenOn(int Descriptor) {
  fAcceptRetryTimer.stop();
  WatchListening(false);
  fServer.close();
  fListenError.clear();
  // The endpoint's accept loop takes connections until none is left: a
  // blocking socket would stop it in accept().
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  const bool stream =
      ::getsockopt(Descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof listening;
  const bool accepts =
      stream && ::getsockopt(Descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
  const int flags = ::fcntl(Descriptor, F_GETFL);
  if (fReadySet < 0 || !accepts || flags < 0 || ::fcntl(Descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    fListenError = "descriptor " + std::to_string(Descriptor) + " is no listening TCP socket";
    ::close(Descriptor);
    return false;
  }
  if (!fServer.setSocketDescriptor(Descriptor)) {
    fListenError = fServer.errorString().toStdString();
    ::close(Descriptor);
    return false;
  }
  return StartListening();
}

bool TLTCPComponent::StartListening() {
  rlimit files{};
  fDescriptorLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int64_t>(files.rlim_cur)
                         : 0;
  fServer.pauseAccepting();
  WatchListening(true);
  if (fListeningWatched) return true;
  fListenError = "the listening socket cannot be watched";
  fServer.close();
  return false;
}

void TLTCPComponent::HandleReady() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastHandled;
  bool handledAny = false;
  if (fLingerRanOut) {
    // What a longer wait would have bought: this request, if it came within
    // the longest wait.
    fLingerRanOut = false;
    if (start - fLastHandledAt <= std::chrono::microseconds(fReadyLingerMaxUs))
      fReadyLingerUs = std::min(fReadyLingerMaxUs, std::max(CONST_READY_LINGER_START_US, 2 * fReadyLingerUs));
    else
      fReadyLingerUs = 0;
  }
  // What the turn captures is delivered by the turn itself, not on the zero
  // timer: starting and stopping that timer for each read costs more than
  // the read's own bookkeeping. A turn nested in a box's loop leaves the flag to
  // the turn it is nested in.
  const bool outermost = !fInReadyTurn;
  fInReadyTurn = true;
  TReady ready[CONST_READY_PER_TURN];
  for (;;) {
    const int n = ReadySetPoll(fReadySet, ready, CONST_READY_PER_TURN);
    // No connection is released while the descriptors of one poll are
    // handled (only the drain and the sweep release them): every Data stays
    // valid.
    for (int i = 0; i < n; ++i) {
      if (!ready[i].Data) {
        if (fListeningWatched) AcceptPending();
        continue;
      }
      TLSocket* s = static_cast<TLSocket*>(ready[i].Data);
      if ((ready[i].Mask & CONST_READY_WRITE) && (s->fWatched & CONST_READY_WRITE)) SendPending(s);
      if ((ready[i].Mask & CONST_READY_READ) && (s->fWatched & CONST_READY_READ)) {
        CaptureReads(s);
        // The close came with bytes before it: the read took them, the end
        // of input is left, and nothing new will come to report it.
        if ((ready[i].Mask & CONST_READY_PEER_CLOSED) && (s->fWatched & CONST_READY_READ)) CaptureReads(s);
      }
    }
    // Not while a handler runs: this turn is then in the loop of its box,
    // captures only, and the events wait for the guard's idle listener.
    if (HandlerGuard().Busy()) break;
    if (!fEvents.empty()) {
      fDrainTimer.stop();
      DrainOne();
    }
    const Clock::time_point now = Clock::now();
    if (n > 0) {
      handledAny = true;
      lastHandled = now;
    }
    // Gathering (SetReplyGather): the held replies wait while requests keep
    // coming, within their bounds, and the turn polls on for them.
    const bool gathering = !fHeldReplies.empty() && fReplyGatherWanted &&
                           now - lastHandled < std::chrono::microseconds(CONST_REPLY_GATHER_US) &&
                           now - fFirstHeldAt < std::chrono::microseconds(fHeldReplyWaitUs) &&
                           fReplyGatherWanted();
    if (!gathering) SendHeldReplies();
    if (now - start >= std::chrono::microseconds(CONST_READY_TURN_US)) break;
    if (gathering) continue;
    if (n == 0 && !handledAny) break;
    if (n == 0 && now - lastHandled >= std::chrono::microseconds(fReadyLingerUs)) {
      fLingerRanOut = true;
      fLastHandledAt = lastHandled;
      break;
    }
  }
  // A turn cut by its time bound while gathering sends what it holds (one
  // in a box's loop has nothing held: the box sent it).
  if (!HandlerGuard().Busy()) SendHeldReplies();
  if (outermost) fInReadyTurn = false;
  ScheduleDrain();  // what is left (a handler's box held it), on a later turn
}

void TLTCPComponent::AcceptPending() {
  const int listening = static_cast<int>(fServer.socketDescriptor());
  // A bounded batch per turn; the notifier calls again while more wait.
  for (int taken = 0; taken < CONST_LISTEN_BACKLOG; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Accept(fd, peer);
      continue;
    }
    if (errno == EINTR || ConnectionOnly(errno)) continue;
    if (!WouldBlock(errno)) {
      // No descriptor or memory left: the kernel keeps the connection waiting
      // until accepting resumes.
      WatchListening(false);
      fAcceptRetryTimer.start();
    }
    return;
  }
}

int64_t TLTCPComponent::GetMessage(std::string& Msg, TLSocket* ASocket) {
  Msg.clear();
  if (!ASocket) return 0;
  Msg.swap(ASocket->fMessage);
  return static_cast<int64_t>(Msg.size());
}

int64_t TLTCPComponent::SendMessage(const std::string& Text, TLSocket* ASocket) {
  if (!ASocket || !ASocket->TakesReplies()) return 0;
  TLSocket* s = ASocket;
  if (s->fHeld) {
    SendHeld(s);  // each reply is one send, in order
    if (!s->TakesReplies()) return 0;
  }
  const size_t waiting = s->Waiting();
  if (waiting > 0 && static_cast<int64_t>(waiting + Text.size()) > fMaxPendingOutput) {
    Abort(s);
    return 0;
  }
  while (fTotalPendingOutput + static_cast<int64_t>(Text.size()) > fMaxTotalPendingOutput) {
    TLSocket* largest = nullptr;
    size_t most = 0;
    for (const auto& [key, c] : fSockets) {
      const size_t w = c->Waiting();
      if (c->Sends() && w > most) {
        most = w;
        largest = c.get();
      }
    }
    if (!largest) break;
    Abort(largest);
    if (largest == s) return 0;
  }
  size_t sent = 0;
  if (waiting == 0 && fInReadyTurn && Text.size() <= CONST_HELD_REPLY_BYTES) {
    // Held for the end of the poll's deliveries.
    if (fHeldReplies.empty()) fFirstHeldAt = std::chrono::steady_clock::now();
    s->fOutput.assign(Text);
    s->fOutputSent = 0;
    s->fHeld = true;
    fHeldReplies.push_back(s);
    fTotalPendingOutput += static_cast<int64_t>(Text.size());
    return static_cast<int64_t>(Text.size());
  }
  if (waiting == 0) {
    // The reply goes to the kernel now: the client waits for it.
    if (OnBeforeSend) OnBeforeSend();
    while (sent < Text.size()) {
      const ssize_t n = ::send(s->fFd, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        ServerMetrics().BytesOut(static_cast<uint64_t>(n));
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) break;
      CaptureClose(s);  // the peer is gone
      return 0;
    }
    s->ClearOutput();
  }
  if (sent < Text.size()) {
    fTotalPendingOutput += static_cast<int64_t>(Text.size() - sent);
    s->fOutput.append(Text, sent, std::string::npos);
    UpdateInterest(s);
  }
  return static_cast<int64_t>(Text.size());
}

void TLTCPComponent::Accept(int fd, const sockaddr_storage& Peer) {
  if (!fAllowed.empty()) {
    const std::optional<uint32_t> v4 = PeerIpv4(Peer);
    if (!v4 || !InIpv4Networks(fAllowed, *v4)) {
      Refuse(fd, Peer);
      return;
    }
  }
  // Descriptors are handed out lowest first: one this high means that fewer
  // than the reserve are left.
  if (fDescriptorLimit > 0 && fd >= fDescriptorLimit - CONST_RESERVED_DESCRIPTORS) {
    ::close(fd);
    return;
  }
  // Replies go out at once: a client waits for each one before it sends on.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  auto owned = std::make_unique<TLSocket>();
  TLSocket* s = owned.get();
  s->fFd = fd;
  s->fReadySet = fReadySet;
  s->fPeerAddress = DottedAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&Peer)));
  fSockets.emplace(s, std::move(owned));
  ServerMetrics().ConnectionAccepted();
  Push(TEventKind::Accept, s);
  UpdateInterest(s);
}

void TLTCPComponent::Refuse(int fd, const sockaddr_storage& Peer) {
  // An orderly close, not a reset: a client whose connect has not yet been
  // seen through when a reset comes may take it for a failed attempt and
  // connect again at once, over and over. (Bytes it already sent, which are
  // never read, make the kernel reset it all the same.)
  ::close(fd);
  ++fRefused;
  ServerMetrics().ConnectionRefused();
  if (!OnRefuse || fPendingRefusals >= CONST_MAX_PENDING_REFUSALS) return;
  ++fPendingRefusals;
  Push(TEventKind::Refuse, nullptr, DottedAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&Peer))));
}

void TLTCPComponent::UpdateInterest(TLSocket* s, bool ReportAgain) {
  unsigned wanted = 0;
  // Dropped bytes are not held: a drop reads past the bounds of held input.
  if (s->fLife == TLSocket::TLife::Reading && (s->fPendingInput < CONST_MAX_PENDING_INPUT || s->fDropping))
    wanted |= CONST_READY_READ;
  if (s->Sends() && !s->fHeld && s->Waiting() > 0) wanted |= CONST_READY_WRITE;
  if (wanted == s->fWatched && !(ReportAgain && wanted != 0)) return;
  if (wanted == 0)
    ReadySetForget(fReadySet, s->fFd);
  else if (!ReadySetWatch(fReadySet, s->fFd, s, wanted | CONST_READY_EDGES, s->fWatched != 0)) {
    // The kernel refuses to watch it (no memory): a connection that cannot be
    // watched cannot be served.
    if (s->fWatched) ReadySetForget(fReadySet, s->fFd);
    s->fWatched = 0;
    Abort(s);
    return;
  }
  s->fWatched = wanted;
}

void TLTCPComponent::CaptureReads(TLSocket* s) {
  if (fReadBuffer.empty()) fReadBuffer.resize(CONST_MAX_MESSAGE_SIZE);
  if (s->fDropping) {
    ssize_t n;
    do {
      n = ::read(s->fFd, fReadBuffer.data(), fReadBuffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      ServerMetrics().BytesIn(static_cast<uint64_t>(n));
      s->fDropped += n;
      s->fGatherDeadline = SteadyMs() + CONST_GATHER_MS;
      if (!fGatherTimer.isActive()) fGatherTimer.start(CONST_GATHER_MS);
      UpdateInterest(s, /*ReportAgain=*/static_cast<size_t>(n) == fReadBuffer.size());
    } else if (n == 0) {
      EndInput(s);
    } else if (!WouldBlock(errno)) {
      CaptureClose(s);
    }
    return;
  }
  if (fTotalPendingInput >= fMaxTotalPendingInput) {
    // The rest waits in the kernel until the handlers have caught up; the
    // connections stopped so far are read again in the order they stopped.
    s->fLife = TLSocket::TLife::AwaitingRoom;
    fAwaitingRoomQueue.push_back(s);
    UpdateInterest(s);
    if (!fResumeTimer.isActive()) fResumeTimer.start();
    return;
  }
  // A large message being gathered takes no more than its room.
  const size_t room = CONST_MAX_MESSAGE_SIZE - s->fGathered.size();
  ssize_t n;
  do {
    n = ::read(s->fFd, fReadBuffer.data(), room);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    ServerMetrics().BytesIn(static_cast<uint64_t>(n));
    if (!s->fGathered.empty() || n >= CONST_LARGE_READ)
      Gather(s, fReadBuffer.data(), static_cast<size_t>(n));
    else
      PushHeld(s, std::string(fReadBuffer.data(), static_cast<size_t>(n)));
    // Past its own bound, the connection is no longer read until its handlers
    // have caught up (DrainOne watches it again). A read that filled its room
    // may have left bytes, which nothing new will report: the next poll
    // reports the connection again.
    UpdateInterest(s, /*ReportAgain=*/static_cast<size_t>(n) == room);
  } else if (n == 0) {
    // The peer has closed, or only shut down its sending side: the replies
    // to what it sent before still go out until the close's receive event.
    EndInput(s);
  } else if (!WouldBlock(errno)) {
    CaptureClose(s);  // reset
  }
}

void TLTCPComponent::Gather(TLSocket* s, const char* Bytes, size_t Size) {
  if (s->fGathered.empty()) {
    s->fGathered.reserve(CONST_MAX_MESSAGE_SIZE);
    s->fGatheredHeld = static_cast<int64_t>(s->fGathered.capacity()) + 1 + CONST_ALLOCATION_OVERHEAD;
    Hold(s, s->fGatheredHeld);
    fGathering.push_back(s);
  }
  s->fGathered.append(Bytes, Size);
  if (static_cast<int64_t>(s->fGathered.size()) >= CONST_MAX_MESSAGE_SIZE) {
    QueueGathered(s);
    StartDrop(s);
    return;
  }
  s->fGatherDeadline = SteadyMs() + CONST_GATHER_MS;
  if (!fGatherTimer.isActive()) fGatherTimer.start(CONST_GATHER_MS);
}

void TLTCPComponent::QueueGathered(TLSocket* s) {
  if (s->fGathered.empty()) return;
  std::erase(fGathering, s);
  std::string message;
  message.swap(s->fGathered);
  Hold(s, -s->fGatheredHeld);  // counted again with its event
  s->fGatheredHeld = 0;
  PushHeld(s, std::move(message));
}

void TLTCPComponent::StartDrop(TLSocket* s) {
  s->fDropping = true;
  s->fDropped = 0;
  fGathering.push_back(s);
  s->fGatherDeadline = SteadyMs() + CONST_GATHER_MS;
  if (!fGatherTimer.isActive()) fGatherTimer.start(CONST_GATHER_MS);
  UpdateInterest(s);
}

void TLTCPComponent::EndDrop(TLSocket* s) {
  if (!s->fDropping) return;
  s->fDropping = false;
  std::erase(fGathering, s);
  if (s->fDropped > 0) {
    fEvents.push_back({TEventKind::Cut, s, {}, s->fDropped});
    ScheduleDrain();
  }
  s->fDropped = 0;
  UpdateInterest(s);
}

void TLTCPComponent::GatherTimeout() {
  const int64_t now = SteadyMs();
  // A copy: reading or queuing changes the list.
  const std::vector<TLSocket*> gathering = fGathering;
  for (TLSocket* s : gathering) {
    if (s->fGatherDeadline > now) continue;
    if (s->fDropping) {
      // As for a message: bytes already waiting are of the burst still.
      const int64_t before = s->fDropped;
      if (s->fWatched & CONST_READY_READ) CaptureReads(s);
      if (s->fDropping && s->fDropped == before) EndDrop(s);
      continue;
    }
    // The loop may have been held past the deadline (a long handler) with the
    // next bytes already waiting: they are taken before the message is
    // called whole.
    const size_t before = s->fGathered.size();
    if (s->fWatched & CONST_READY_READ) CaptureReads(s);
    if (s->fGathered.size() == before) QueueGathered(s);
  }
  int64_t first = -1;
  for (const TLSocket* s : fGathering)
    if (first < 0 || s->fGatherDeadline < first) first = s->fGatherDeadline;
  if (first >= 0) fGatherTimer.start(static_cast<int>(std::max<int64_t>(first - now, 0)));
}

void TLTCPComponent::ResumeReading() {
  // Each connection read again may take one more message: as many resume as
  // the room left holds such messages, at least one, first stopped first.
  int64_t room = fMaxTotalPendingInput - fTotalPendingInput;
  while (room > 0 && !fAwaitingRoomQueue.empty()) {
    TLSocket* s = fAwaitingRoomQueue.front();
    fAwaitingRoomQueue.pop_front();
    s->fLife = TLSocket::TLife::Reading;
    UpdateInterest(s);
    if (OnResumedForTest) OnResumedForTest(s);
    room -= CONST_MAX_MESSAGE_SIZE;
  }
}

void TLTCPComponent::EndInput(TLSocket* s) {
  if (!s->InputOpen()) return;
  if (s->fLife == TLSocket::TLife::AwaitingRoom) std::erase(fAwaitingRoomQueue, s);
  s->fLife = TLSocket::TLife::InputEnded;
  UpdateInterest(s);
  QueueClose(s);
}

void TLTCPComponent::CaptureClose(TLSocket* s) {
  if (!s->Sends()) return;
  const bool inputOpen = s->InputOpen();
  if (s->fLife == TLSocket::TLife::AwaitingRoom) std::erase(fAwaitingRoomQueue, s);
  s->fLife = s->fLife == TLSocket::TLife::Lingering ? TLSocket::TLife::Finished : TLSocket::TLife::Closed;
  fTotalPendingOutput -= static_cast<int64_t>(s->Waiting());
  s->ClearOutput();
  UpdateInterest(s);
  if (inputOpen) QueueClose(s);
  if (s->fLife == TLSocket::TLife::Finished) ScheduleSweep();
}

void TLTCPComponent::QueueClose(TLSocket* s) {
  QueueGathered(s);  // what came before the close goes first
  EndDrop(s);
  Push(TEventKind::Receive, s);  // the empty message of the close
  Push(TEventKind::Disconnect, s);
}

void TLTCPComponent::SendPending(TLSocket* s) {
  if (OnBeforeSend && s->Sends() && s->fOutputSent < s->fOutput.size()) OnBeforeSend();
  while (s->Sends() && s->fOutputSent < s->fOutput.size()) {
    const ssize_t n = ::send(s->fFd, s->fOutput.data() + s->fOutputSent, s->Waiting(), MSG_NOSIGNAL);
    if (n >= 0) {
      ServerMetrics().BytesOut(static_cast<uint64_t>(n));
      s->fOutputSent += static_cast<size_t>(n);
      fTotalPendingOutput -= n;
      continue;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      // The readiness set reports it again. The bytes already sent are dropped once they
      // are the larger part: a client that keeps reading, however slowly,
      // never makes the buffer grow much past its bound.
      if (s->fOutputSent >= s->fOutput.size() / 2) {
        s->fOutput.erase(0, s->fOutputSent);
        s->fOutputSent = 0;
      }
      return;
    }
    CaptureClose(s);
    return;
  }
  s->ClearOutput();
  UpdateInterest(s);
  if (s->fLife == TLSocket::TLife::Lingering) s->fLife = TLSocket::TLife::Finished;
  if (s->fLife == TLSocket::TLife::Finished) ScheduleSweep();
}

void TLTCPComponent::SendHeld(TLSocket* s) {
  if (!s->fHeld) return;
  s->fHeld = false;
  SendPending(s);
  // The kernel did not take all of it: the rest waits for room, as any reply.
  if (s->Sends() && s->Waiting() > 0) UpdateInterest(s);
}

void TLTCPComponent::SendHeldReplies() {
  // A send may close a connection (its close events are queued), never
  // release one: every pointer stays valid.
  for (TLSocket* s : fHeldReplies) SendHeld(s);
  fHeldReplies.clear();
}

void TLTCPComponent::Abort(TLSocket* s) {
  // Reset rather than a graceful close: the peer does not read, and the
  // replies it left are dropped.
  const linger reset{1, 0};
  ::setsockopt(s->fFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(s->fFd, SHUT_RDWR);
  CaptureClose(s);
}

int64_t TLTCPComponent::HeldCost(const std::string& Message) {
  static const size_t inlineCapacity = std::string().capacity();
  int64_t cost = sizeof(TEvent);
  if (Message.capacity() > inlineCapacity)
    cost += static_cast<int64_t>(Message.capacity()) + 1 + CONST_ALLOCATION_OVERHEAD;
  return cost;
}

void TLTCPComponent::Hold(TLSocket* s, int64_t Memory) {
  s->fPendingInput += Memory;
  fTotalPendingInput += Memory;
}

void TLTCPComponent::PushHeld(TLSocket* s, std::string Message) {
  const int64_t held = HeldCost(Message);
  Hold(s, held);
  fEvents.push_back({TEventKind::Receive, s, std::move(Message), 0, held});
  ScheduleDrain();
}

void TLTCPComponent::Push(TEventKind kind, TLSocket* s, std::string message) {
  fEvents.push_back({kind, s, std::move(message)});
  ScheduleDrain();
}

void TLTCPComponent::ScheduleDrain() {
  // While a handler runs (maybe in a modal box) nothing is delivered: the
  // guard's idle listener schedules the drain once it has returned. A timer
  // started now would only fire again and again in the box's loop. A turn of
  // the readiness set delivers what it captures itself.
  if (fInReadyTurn || fDrainTimer.isActive() || fEvents.empty() || HandlerGuard().Busy()) return;
  fDrainTimer.start();
}

void TLTCPComponent::ReceiveAhead() {
  fAheadMessages.clear();
  fReadAhead = 0;
  for (const TEvent& event : fEvents) {
    if (fAheadMessages.size() == CONST_READ_AHEAD_EVENTS) break;
    ++fReadAhead;
    if (event.Kind == TEventKind::Receive && !event.Message.empty()) fAheadMessages.push_back(event.Message);
  }
  if (!fAheadMessages.empty()) OnReceiveAhead(fAheadMessages);
}

void TLTCPComponent::DrainOne() {
  // The events captured so far run in order in this turn; what arrives
  // meanwhile waits for the next turn, so the loop keeps reading sockets. While
  // a handler runs (maybe in a modal box), events wait: the guard's idle
  // listener schedules the next drain once it has returned.
  for (size_t n = fEvents.size(); n > 0 && !fEvents.empty() && !HandlerGuard().Busy(); --n) {
    // The next events are read ahead before the first of them is delivered.
    if (fReadAhead == 0 && OnReceiveAhead) ReceiveAhead();
    TEvent event = std::move(fEvents.front());
    fEvents.pop_front();
    if (fReadAhead > 0) --fReadAhead;
    TLSocket* s = event.Socket;
    switch (event.Kind) {
      case TEventKind::Accept:
        if (OnAccept) HandlerGuard().Run([&] { OnAccept(s); });
        break;
      case TEventKind::Receive:
        // The close's receive event closes the connection: it takes no more
        // replies, and those still waiting go out before it is released.
        if (event.Message.empty() && s->fLife == TLSocket::TLife::InputEnded)
          s->fLife = TLSocket::TLife::Closing;
        Hold(s, -event.Held);
        s->fMessage = std::move(event.Message);
        if (OnReceive) HandlerGuard().Run([&] { OnReceive(s); });
        if (!fHeldReplies.empty() &&
            std::chrono::steady_clock::now() - fFirstHeldAt >= std::chrono::microseconds(fHeldReplyWaitUs))
          SendHeldReplies();
        std::string().swap(s->fMessage);  // an idle connection holds no message memory
        // Reading resumes once the handlers have caught up with the bounds.
        UpdateInterest(s);
        ResumeReading();
        break;
      case TEventKind::Cut:
        if (OnMessageCut) HandlerGuard().Run([&] { OnMessageCut(s, event.Dropped); });
        break;
      case TEventKind::Disconnect:
        if (OnDisconnect) HandlerGuard().Run([&] { OnDisconnect(s); });
        Release(s);
        break;
      case TEventKind::Refuse:
        --fPendingRefusals;
        if (OnRefuse) HandlerGuard().Run([&] { OnRefuse(event.Message); });
        break;
    }
  }
  ScheduleDrain();  // what is left, on the next turn of the loop
}

size_t TLTCPComponent::OutputBufferBytes() const {
  size_t total = 0;
  for (const auto& [key, s] : fSockets) total += s->fOutput.capacity();
  return total;
}

void TLTCPComponent::Release(TLSocket* s) {
  auto it = fSockets.find(s);
  if (it == fSockets.end()) return;
  if (s->fHeld) {
    SendHeld(s);
    std::erase(fHeldReplies, s);
  }
  if (s->Sends() && s->Waiting() > 0) {
    // A client that only shut down its sending side still reads: the
    // connection stays until its replies are out (or it fails, or is
    // aborted under the bounds), then goes with the next sweep.
    s->fLife = TLSocket::TLife::Lingering;
    return;
  }
  fSockets.erase(it);
}

void TLTCPComponent::ScheduleSweep() {
  // Not at once: the caller may be the connection's own notifier.
  if (fSweepScheduled) return;
  fSweepScheduled = true;
  QMetaObject::invokeMethod(
      this, [this] { Sweep(); }, Qt::QueuedConnection);
}

void TLTCPComponent::Sweep() {
  fSweepScheduled = false;
  std::erase_if(fSockets, [](const auto& entry) {
    const TLSocket& s = *entry.second;
    return s.fLife == TLSocket::TLife::Finished;
  });
}

}  // namespace orvane
