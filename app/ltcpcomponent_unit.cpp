#include "app/ltcpcomponent_unit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QHostAddress>

#include "app/lhandler_guard_unit.h"

namespace orvane {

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
         Error == ENOPROTOOPT || Error == EHOSTDOWN || Error == ENONET ||
         Error == EHOSTUNREACH || Error == EOPNOTSUPP || Error == ENETUNREACH;
}

// Errors that only mean "not now".
bool WouldBlock(int Error) { return Error == EAGAIN || Error == EWOULDBLOCK; }

}  // namespace

TLSocket::~TLSocket() {
  // The notifiers go before their descriptor.
  fReadNotifier.reset();
  fWriteNotifier.reset();
  if (fFd >= 0) ::close(fFd);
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
    if (fAcceptNotifier) fAcceptNotifier->setEnabled(true);
  });
  fDrainTimer.setSingleShot(true);
  fDrainTimer.setInterval(0);
  QObject::connect(&fDrainTimer, &QTimer::timeout, this, [this] { DrainOne(); });
  HandlerGuard().AddIdleListener(this, [this] { ScheduleDrain(); });
}

TLTCPComponent::~TLTCPComponent() {
  HandlerGuard().RemoveIdleListener(this);
  fAcceptNotifier.reset();  // before its descriptor
  fServer.close();
  fSockets.clear();  // with their notifiers: no handler runs from here on
  fEvents.clear();
}

bool TLTCPComponent::Listen(uint16_t APort, const std::string& AAddress) {
  fAcceptRetryTimer.stop();
  fAcceptNotifier.reset();
  fServer.close();
  rlimit files{};
  fDescriptorLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int64_t>(files.rlim_cur)
                         : 0;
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
  fServer.pauseAccepting();
  fAcceptNotifier = std::make_unique<QSocketNotifier>(fServer.socketDescriptor(), QSocketNotifier::Read);
  QObject::connect(fAcceptNotifier.get(), &QSocketNotifier::activated, this, [this] { AcceptPending(); });
  return true;
}

void TLTCPComponent::AcceptPending() {
  const int listening = static_cast<int>(fServer.socketDescriptor());
  // A bounded batch per turn; the notifier calls again while more wait.
  for (int taken = 0; taken < CONST_LISTEN_BACKLOG; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Accept(fd, peer);
      continue;
    }
    if (errno == EINTR || ConnectionOnly(errno)) continue;
    if (!WouldBlock(errno)) {
      // No descriptor or memory left: the kernel keeps the connection waiting
      // until accepting resumes.
      fAcceptNotifier->setEnabled(false);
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
  if (!ASocket || ASocket->fClosed || ASocket->fCloseHanded) return 0;
  TLSocket* s = ASocket;
  const size_t waiting = s->Waiting();
  if (static_cast<int64_t>(waiting + Text.size()) > fMaxPendingOutput) {
    Abort(s);
    return 0;
  }
  while (fTotalPendingOutput + static_cast<int64_t>(Text.size()) > fMaxTotalPendingOutput) {
    TLSocket* largest = nullptr;
    size_t most = 0;
    for (const auto& [key, c] : fSockets) {
      const size_t w = c->Waiting();
      if (!c->fClosed && w > most) {
        most = w;
        largest = c.get();
      }
    }
    if (!largest) break;
    Abort(largest);
    if (largest == s) return 0;
  }
  size_t sent = 0;
  if (waiting == 0) {
    // The reply goes to the kernel now: the client waits for it.
    while (sent < Text.size()) {
      const ssize_t n = ::send(s->fFd, Text.data() + sent, Text.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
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
    s->fWriteNotifier->setEnabled(true);
  }
  return static_cast<int64_t>(Text.size());
}

void TLTCPComponent::Accept(int fd, const sockaddr_storage& Peer) {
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
  s->fPeerAddress = DottedAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&Peer)));
  s->fReadNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  s->fWriteNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  s->fWriteNotifier->setEnabled(false);
  QObject::connect(s->fReadNotifier.get(), &QSocketNotifier::activated, this,
                   [this, s] { CaptureReads(s); });
  QObject::connect(s->fWriteNotifier.get(), &QSocketNotifier::activated, this,
                   [this, s] { SendPending(s); });
  fSockets.emplace(s, std::move(owned));
  Push(TEventKind::Accept, s);
}

void TLTCPComponent::CaptureReads(TLSocket* s) {
  if (s->fInputEnded) return;
  if (s->fPendingInput >= CONST_MAX_PENDING_INPUT) {
    // The rest waits in the kernel (and the client's window) until the
    // handlers of this connection have caught up; DrainOne turns reading on.
    s->fReadNotifier->setEnabled(false);
    return;
  }
  if (fReadBuffer.empty()) fReadBuffer.resize(CONST_MAX_MESSAGE_SIZE);
  ssize_t n;
  do {
    n = ::read(s->fFd, fReadBuffer.data(), fReadBuffer.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    s->fPendingInput += n;
    Push(TEventKind::Receive, s, std::string(fReadBuffer.data(), static_cast<size_t>(n)));
    if (s->fPendingInput >= CONST_MAX_PENDING_INPUT) s->fReadNotifier->setEnabled(false);
  } else if (n == 0) {
    // The peer has closed, or only shut down its sending side: the replies
    // to what it sent before still go out until the close's receive event.
    EndInput(s);
  } else if (!WouldBlock(errno)) {
    CaptureClose(s);  // reset
  }
}

void TLTCPComponent::EndInput(TLSocket* s) {
  if (s->fInputEnded) return;
  s->fInputEnded = true;
  s->fReadNotifier->setEnabled(false);
  Push(TEventKind::Receive, s);  // the empty message of the close
  Push(TEventKind::Disconnect, s);
}

void TLTCPComponent::CaptureClose(TLSocket* s) {
  CloseOutput(s);
  EndInput(s);
}

void TLTCPComponent::CloseOutput(TLSocket* s) {
  if (s->fClosed) return;
  s->fClosed = true;
  s->fWriteNotifier->setEnabled(false);
  fTotalPendingOutput -= static_cast<int64_t>(s->Waiting());
  s->ClearOutput();
  if (s->fReleased) ScheduleSweep();
}

void TLTCPComponent::SendPending(TLSocket* s) {
  while (!s->fClosed && s->fOutputSent < s->fOutput.size()) {
    const ssize_t n = ::send(s->fFd, s->fOutput.data() + s->fOutputSent,
                             s->Waiting(), MSG_NOSIGNAL);
    if (n >= 0) {
      s->fOutputSent += static_cast<size_t>(n);
      fTotalPendingOutput -= n;
      continue;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      // The notifier calls again. The bytes already sent are dropped once they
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
  s->fWriteNotifier->setEnabled(false);
  if (s->fReleased) ScheduleSweep();
}

void TLTCPComponent::Abort(TLSocket* s) {
  // Reset rather than a graceful close: the peer does not read, and the
  // replies it left are dropped.
  const linger reset{1, 0};
  ::setsockopt(s->fFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(s->fFd, SHUT_RDWR);
  CaptureClose(s);
}

void TLTCPComponent::Push(TEventKind kind, TLSocket* s, std::string message) {
  fEvents.push_back({kind, s, std::move(message)});
  ScheduleDrain();
}

void TLTCPComponent::ScheduleDrain() {
  // While a handler runs (maybe in a modal box) nothing is delivered: the
  // guard's idle listener schedules the drain once it has returned. A timer
  // started now would only fire again and again in the box's loop.
  if (fDrainTimer.isActive() || fEvents.empty() || HandlerGuard().Busy()) return;
  fDrainTimer.start();
}

void TLTCPComponent::DrainOne() {
  // The events captured so far run in order in this turn; what arrives
  // meanwhile waits for the next turn, so the loop keeps reading sockets. While
  // a handler runs (maybe in a modal box), events wait: the guard's idle
  // listener schedules the next drain once it has returned.
  for (size_t n = fEvents.size(); n > 0 && !fEvents.empty() && !HandlerGuard().Busy(); --n) {
    TEvent event = std::move(fEvents.front());
    fEvents.pop_front();
    TLSocket* s = event.Socket;
    switch (event.Kind) {
      case TEventKind::Accept:
        if (OnAccept) HandlerGuard().Run([&] { OnAccept(s); });
        break;
      case TEventKind::Receive:
        // The close's receive event closes the connection: it takes no more
        // replies, and those still waiting go out before it is released.
        if (event.Message.empty()) s->fCloseHanded = true;
        s->fPendingInput -= static_cast<int64_t>(event.Message.size());
        s->fMessage = std::move(event.Message);
        if (OnReceive) HandlerGuard().Run([&] { OnReceive(s); });
        s->fMessage.clear();
        // Reading resumes once the handlers have caught up with the bound.
        if (!s->fInputEnded && s->fPendingInput < CONST_MAX_PENDING_INPUT)
          s->fReadNotifier->setEnabled(true);
        break;
      case TEventKind::Disconnect:
        if (OnDisconnect) HandlerGuard().Run([&] { OnDisconnect(s); });
        Release(s);
        break;
    }
  }
  ScheduleDrain();  // what is left, on the next turn of the loop
}

int64_t TLTCPComponent::PendingInputBytes() const {
  int64_t total = 0;
  for (const auto& [key, s] : fSockets) total += s->fPendingInput;
  return total;
}

size_t TLTCPComponent::OutputBufferBytes() const {
  size_t total = 0;
  for (const auto& [key, s] : fSockets) total += s->fOutput.capacity();
  return total;
}

void TLTCPComponent::Release(TLSocket* s) {
  auto it = fSockets.find(s);
  if (it == fSockets.end()) return;
  if (!s->fClosed && s->Waiting() > 0) {
    // A client that only shut down its sending side still reads: the
    // connection stays until its replies are out (or it fails, or is
    // aborted under the bounds), then goes with the next sweep.
    s->fReleased = true;
    return;
  }
  fSockets.erase(it);
}

void TLTCPComponent::ScheduleSweep() {
  // Not at once: the caller may be the connection's own notifier.
  if (fSweepScheduled) return;
  fSweepScheduled = true;
  QMetaObject::invokeMethod(this, [this] { Sweep(); }, Qt::QueuedConnection);
}

void TLTCPComponent::Sweep() {
  fSweepScheduled = false;
  std::erase_if(fSockets, [](const auto& entry) {
    const TLSocket& s = *entry.second;
    return s.fReleased && (s.fClosed || s.Waiting() == 0);
  });
}

}  // namespace orvane
