#include "app/ladmin_unit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <memory>

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace orvane {

namespace {

// The port of the request protocol, which the admin listener never takes.
constexpr uint16_t kRequestPort = 11111;

// Qt holds at most this much of a connection's input: past the request
// bound, so the bound is seen, but never much more.
constexpr int64_t kReadBuffer = 2 * CONST_ADMIN_HTTP_MAX_REQUEST_BYTES;

}  // namespace

std::vector<std::string> ReadinessReasons(const TReadiness& R) {
  std::vector<std::string> reasons;
  if (!R.DocumentLoaded) reasons.emplace_back("document not loaded");
  if (!R.Listening) reasons.emplace_back("port 11111 not listening");
  if (R.JournalAsked && !R.JournalOpen) {
    reasons.emplace_back("journal not open");
  } else if (R.JournalOpen && ::access(R.JournalFolder.c_str(), W_OK) != 0) {
    reasons.push_back("journal folder " + R.JournalFolder + " not writable: " + std::strerror(errno));
  }
  if (R.BoxSince) {
    const std::time_t since = std::chrono::system_clock::to_time_t(*R.BoxSince);
    std::tm local{};
    localtime_r(&since, &local);
    char at[16];
    std::strftime(at, sizeof at, "%H:%M:%S", &local);
    reasons.push_back(std::string("report box open since ") + at + ": " + R.BoxText);
  }
  return reasons;
}

// The listening socket: every connection passes the bounds before the HTTP
// server sees it.
class TAdminListener::TServer final : public QTcpServer {
 public:
  explicit TServer(TAdminListener* Owner) : fOwner(Owner) {}
  void Add(QTcpSocket* Socket) { addPendingConnection(Socket); }

 protected:
  void incomingConnection(qintptr Fd) override { fOwner->Accepted(this, Fd); }

 private:
  TAdminListener* fOwner;
};

namespace {

// What the bounds keep of one connection; a child of its socket, so it
// goes with the socket however the socket goes (the HTTP server drops every
// signal of a socket whose request it cannot parse), and the count of
// connections held goes down with it.
class TConnectionWatch final : public QObject {
 public:
  TConnectionWatch(QTcpSocket* Socket, std::shared_ptr<size_t> Count)
      : QObject(Socket), fCount(std::move(Count)) {
    ++*fCount;
    Timer.setSingleShot(true);
  }
  ~TConnectionWatch() override { --*fCount; }
  int64_t Received = 0;  // bytes of the request being read
  bool Closing = false;  // a bound closes it on the next turn
  QTimer Timer;          // the idle bound

 private:
  std::shared_ptr<size_t> fCount;
};

TConnectionWatch* WatchOf(QTcpSocket* Socket) {
  // The watch is the socket's only child of its kind, made by Accepted.
  for (QObject* child : Socket->children())
    if (auto* watch = dynamic_cast<TConnectionWatch*>(child)) return watch;
  return nullptr;
}

}  // namespace

TAdminListener::TAdminListener(TAdminProbes Probes, QObject* Parent)
    : QAbstractHttpServer(Parent), fProbes(std::move(Probes)) {}

TAdminListener::~TAdminListener() = default;

bool TAdminListener::Listen(const TListenAddress& At) {
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(At.Address)) ||
      address.protocol() != QAbstractSocket::IPv4Protocol) {
    fListenError = At.Address + " is no IPv4 address";
    return false;
  }
  if (At.Port == kRequestPort) {
    fListenError = "port 11111 is the request protocol's";
    return false;
  }
  auto server = std::make_unique<TServer>(this);
  if (!server->listen(address, At.Port)) {
    fListenError = server->errorString().toStdString();
    return false;
  }
  fListenError.clear();
  fPort = server->serverPort();
  fServer = server.release();
  bind(fServer);  // the HTTP server takes it (and becomes its parent)
  return true;
}

void TAdminListener::Accepted(TServer* Server, qintptr Fd) {
  if (*fConnections >= fMaxConnections) {
    ::close(static_cast<int>(Fd));
    ++fClosedByBounds;
    return;
  }
  auto* socket = new QTcpSocket(Server);
  if (!socket->setSocketDescriptor(Fd)) {
    ::close(static_cast<int>(Fd));
    delete socket;
    return;
  }
  socket->setReadBufferSize(kReadBuffer);
  auto* watch = new TConnectionWatch(socket, fConnections);
  QObject::connect(&watch->Timer, &QTimer::timeout, socket, [this, socket] { CloseByBounds(socket); });
  watch->Timer.start(fIdleMs);
  // Connected before the HTTP server's own slot, so it sees each read's new
  // bytes before they are parsed (within a request, the HTTP server keeps
  // what it read, and bytesAvailable() counts only what arrived since).
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, watch] {
    watch->Received += socket->bytesAvailable();
    if (watch->Received > CONST_ADMIN_HTTP_MAX_REQUEST_BYTES) CloseByBounds(socket);
  });
  Server->Add(socket);
}

void TAdminListener::CloseByBounds(QTcpSocket* Socket) {
  TConnectionWatch* watch = WatchOf(Socket);
  if (!watch || watch->Closing) return;
  watch->Closing = true;
  ++fClosedByBounds;
  // Not in the middle of a signal of the socket: the HTTP server's own slot
  // for it may still be called after this one, and a close now would have it
  // release its request first. abort() drops what waits and emits
  // disconnected, on which the HTTP server releases the connection; the
  // socket is released here too, for one the HTTP server no longer watches.
  QMetaObject::invokeMethod(
      Socket,
      [Socket] {
        Socket->abort();
        Socket->deleteLater();
      },
      Qt::QueuedConnection);
}

bool TAdminListener::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  TConnectionWatch* watch = WatchOf(Socket);
  if (watch) {
    watch->Received = 0;
    watch->Timer.start(fIdleMs);
  }
  if (Socket->bytesToWrite() > CONST_ADMIN_HTTP_MAX_UNREAD_BYTES || (watch && watch->Closing)) {
    CloseByBounds(Socket);
    return true;
  }
  QHttpServerResponder responder = makeResponder(Request, Socket);
  const QByteArray text = "text/plain; charset=utf-8";
  if (Request.method() != QHttpServerRequest::Method::Get) {
    responder.write(QByteArray("only GET\n"), text, QHttpServerResponder::StatusCode::MethodNotAllowed);
    return true;
  }
  const QString path = Request.url().path();
  if (path == QLatin1String("/livez")) {
    responder.write(QByteArray("ok\n"), text, QHttpServerResponder::StatusCode::Ok);
  } else if (path == QLatin1String("/readyz")) {
    const std::vector<std::string> reasons =
        fProbes.NotReady ? fProbes.NotReady() : std::vector<std::string>{};
    if (reasons.empty()) {
      responder.write(QByteArray("ready\n"), text, QHttpServerResponder::StatusCode::Ok);
    } else {
      QByteArray body;
      for (const std::string& r : reasons)
        body.append(r.data(), static_cast<qsizetype>(r.size())).append('\n');
      responder.write(body, text, QHttpServerResponder::StatusCode::ServiceUnavailable);
    }
  } else if (path == QLatin1String("/metrics")) {
    const std::string body = fProbes.Metrics ? fProbes.Metrics() : std::string();
    responder.write(QByteArray(body.data(), static_cast<qsizetype>(body.size())),
                    "text/plain; version=0.0.4; charset=utf-8", QHttpServerResponder::StatusCode::Ok);
  } else if (path == QLatin1String("/slowlog")) {
    const std::string body = fProbes.SlowLog ? fProbes.SlowLog() : std::string();
    responder.write(QByteArray(body.data(), static_cast<qsizetype>(body.size())), text,
                    QHttpServerResponder::StatusCode::Ok);
  } else {
    responder.write(QByteArray("not found\n"), text, QHttpServerResponder::StatusCode::NotFound);
  }
  return true;
}

void TAdminListener::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  // handleRequest answers every request; kept for the base's contract.
  makeResponder(Request, Socket).write(QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace orvane
