#include "app/ltcpcomponent_unit.h"

#include <algorithm>

#include <QHostAddress>
#include <QTcpSocket>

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

}  // namespace

TLTCPComponent::TLTCPComponent(QObject* parent) : QObject(parent) {
  QObject::connect(&fServer, &QTcpServer::newConnection, this,
                   [this] { AcceptConnections(); });
  fDrainTimer.setSingleShot(true);
  fDrainTimer.setInterval(0);
  QObject::connect(&fDrainTimer, &QTimer::timeout, this, [this] { DrainOne(); });
  HandlerGuard().AddIdleListener(this, [this] { ScheduleDrain(); });
}

TLTCPComponent::~TLTCPComponent() {
  HandlerGuard().RemoveIdleListener(this);
  fServer.disconnect(this);
  fServer.close();
  // Closing a socket emits disconnected(); the handlers behind it must not
  // run into a window that is being destroyed, so the signals go first.
  for (auto& [key, s] : fSockets) {
    s->fSocket->disconnect(this);
    s->fSocket->abort();
    delete s->fSocket;
  }
  fSockets.clear();
  fEvents.clear();
}

bool TLTCPComponent::Listen(uint16_t APort, const std::string& AAddress) {
  fServer.close();
  const QHostAddress address(QString::fromStdString(AAddress));
  if (address.isNull()) return false;
  return fServer.listen(address, APort);
}

int64_t TLTCPComponent::GetMessage(std::string& Msg, TLSocket* ASocket) {
  Msg.clear();
  if (!ASocket) return 0;
  Msg.swap(ASocket->fMessage);
  return static_cast<int64_t>(Msg.size());
}

int64_t TLTCPComponent::SendMessage(const std::string& Text, TLSocket* ASocket) {
  if (!ASocket || ASocket->fClosed) return 0;
  QTcpSocket* socket = ASocket->fSocket;
  if (socket->state() != QAbstractSocket::ConnectedState) return 0;
  if (socket->bytesToWrite() + static_cast<int64_t>(Text.size()) > fMaxPendingOutput) {
    socket->abort();  // its disconnected() captures the close
    return 0;
  }
  const qint64 written = socket->write(Text.data(), static_cast<qint64>(Text.size()));
  // Hand the reply to the kernel now rather than on a later turn of the loop:
  // the client waits for it. What the kernel does not take stays buffered.
  socket->flush();
  return written < 0 ? 0 : written;
}

void TLTCPComponent::AcceptConnections() {
  while (QTcpSocket* socket = fServer.nextPendingConnection()) {
    auto owned = std::make_unique<TLSocket>();
    TLSocket* s = owned.get();
    s->fSocket = socket;
    s->fPeerAddress = DottedAddress(socket->peerAddress());
    fSockets.emplace(s, std::move(owned));
    // Qt then holds at most one message's worth of bytes and signals again
    // after each read, so one read is one message.
    socket->setReadBufferSize(CONST_MAX_MESSAGE_SIZE);
    // Replies go out at once: a client waits for each one before it sends on.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, s] { CaptureReads(s); });
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this, s] { CaptureClose(s); });
    Push(TEventKind::Accept, s);
    CaptureReads(s);  // bytes that came with the connection
  }
}

void TLTCPComponent::CaptureReads(TLSocket* s, bool AllBuffered) {
  if (s->fClosed) return;
  // Bytes left in Qt's buffer stay there (and the kernel's) until the
  // handlers of this connection have caught up; DrainOne reads them then.
  while (s->fSocket->bytesAvailable() > 0 &&
         (AllBuffered || s->fPendingInput < CONST_MAX_PENDING_INPUT)) {
    // Sized to what is there: read(n) allocates n bytes before it shrinks.
    QByteArray bytes =
        s->fSocket->read(std::min<qint64>(s->fSocket->bytesAvailable(), CONST_MAX_MESSAGE_SIZE));
    if (bytes.isEmpty()) break;
    s->fPendingInput += bytes.size();
    Push(TEventKind::Receive, s, bytes.toStdString());
  }
}

void TLTCPComponent::CaptureClose(TLSocket* s) {
  if (s->fClosed) return;
  CaptureReads(s, /*AllBuffered=*/true);  // whatever was still buffered comes first
  s->fClosed = true;
  Push(TEventKind::Receive, s);  // the empty message of the close
  Push(TEventKind::Disconnect, s);
}

void TLTCPComponent::Push(TEventKind kind, TLSocket* s, std::string message) {
  fEvents.push_back({kind, s, std::move(message)});
  ScheduleDrain();
}

void TLTCPComponent::ScheduleDrain() {
  if (fDrainTimer.isActive() || fEvents.empty()) return;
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
        s->fPendingInput -= static_cast<int64_t>(event.Message.size());
        s->fMessage = std::move(event.Message);
        if (OnReceive) HandlerGuard().Run([&] { OnReceive(s); });
        s->fMessage.clear();
        CaptureReads(s);  // what waited in Qt's buffer while the bound held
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

void TLTCPComponent::Release(TLSocket* s) {
  auto it = fSockets.find(s);
  if (it == fSockets.end()) return;
  s->fSocket->disconnect(this);
  s->fSocket->deleteLater();
  fSockets.erase(it);
}

}  // namespace orvane
