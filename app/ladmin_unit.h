// The admin listener: HTTP/1.1 probes and figures on an address of their
// own, never on port 11111.
//
//   GET /livez    200 "ok": the event loop turns (it answered).
//   GET /readyz   200 "ready" when TAdminProbes::NotReady gives no reason;
//                 else 503 with one reason a line.
//   GET /metrics  200, TAdminProbes::Metrics in the Prometheus text format.
//   GET /slowlog  200, TAdminProbes::SlowLog.
// Any other path is 404, any other method 405. A probe only reads: it runs
// no request and changes nothing, so the listener answers in every turn of
// Qt's loop, the nested loop of a modal box included (a box that waits is
// then what /readyz reports).
//
// Bounds, so that no client of the listener can take the server's memory or
// its descriptors: at most CONST_ADMIN_HTTP_MAX_CONNECTIONS connections (one
// more is closed as soon as it is accepted); a request of more than
// CONST_ADMIN_HTTP_MAX_REQUEST_BYTES closes its connection; so does a connection
// that has not completed a request within CONST_ADMIN_HTTP_IDLE_MS of its opening
// or of its last answer (a slow sender), and one that leaves more than
// CONST_ADMIN_HTTP_MAX_UNREAD_BYTES of answers unread (a slow reader).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include <QAbstractHttpServer>

#include "common/lnetaddress_unit.h"

class QTcpSocket;

namespace orvane {

inline constexpr size_t CONST_ADMIN_HTTP_MAX_CONNECTIONS = 64;
inline constexpr int64_t CONST_ADMIN_HTTP_MAX_REQUEST_BYTES = 8 * 1024;
inline constexpr int CONST_ADMIN_HTTP_IDLE_MS = 10000;
inline constexpr int64_t CONST_ADMIN_HTTP_MAX_UNREAD_BYTES = 1024 * 1024;

// The report of a start-up whose admin listener could not listen: its
// address, ": " and the reason follow.
inline constexpr std::string_view CONST_ADMIN_HTTP_LISTEN_FAILED =
    "TOrvaneServer_Form.FormCreate: cannot listen for the admin listener on ";

// What the server's readiness is made of.
struct TReadiness {
  bool DocumentLoaded = false;  // the document file was read at start
  bool Listening = false;       // port 11111 listens
  bool JournalAsked = false;    // the options turn the journal on
  bool JournalOpen = false;     // ... and it was opened
  std::string JournalFolder;    // its folder, which must stay writable
  // The report box that waits now, if any: since when, and its text.
  std::optional<std::chrono::system_clock::time_point> BoxSince;
  std::string BoxText;
};
// The reasons /readyz gives for R, one a line, in this order: "document not
// loaded", "port 11111 not listening", "journal not open" or "journal
// folder <folder> not writable: <reason>", "report box open since
// HH:MM:SS: <text>" (local time); empty when R is ready.
std::vector<std::string> ReadinessReasons(const TReadiness& R);

// What the probes read from the server, each called once per request.
struct TAdminProbes {
  // Why the server cannot serve now, one reason a line; empty: ready.
  std::function<std::vector<std::string>()> NotReady;
  std::function<std::string()> Metrics;
  std::function<std::string()> SlowLog;
};

class TAdminListener : public QAbstractHttpServer {
 public:
  explicit TAdminListener(TAdminProbes Probes, QObject* Parent = nullptr);
  ~TAdminListener() override;

  // Listens on At (IPv4; port 0 picks a free one). False, with
  // ListenError() saying why, when the address cannot be bound, is no IPv4
  // address, or names port 11111.
  bool Listen(const TListenAddress& At);
  const std::string& ListenError() const { return fListenError; }
  uint16_t Port() const { return fPort; }
  // Connections held now.
  size_t Connections() const { return *fConnections; }
  // Connections closed by the bounds since the start (too many, too large,
  // too slow, answers unread).
  uint64_t ClosedByBounds() const { return fClosedByBounds; }

  // Test hooks: lower the connection bound and the idle time.
  void SetMaxConnections(size_t Connections) { fMaxConnections = Connections; }
  void SetIdleTimeout(int Milliseconds) { fIdleMs = Milliseconds; }

 protected:
  bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
  void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

 private:
  class TServer;
  friend class TServer;
  // A connection has been accepted on descriptor Fd: kept under the bounds
  // and handed to the HTTP server, or closed.
  void Accepted(TServer* Server, qintptr Fd);
  void CloseByBounds(QTcpSocket* Socket);

  TAdminProbes fProbes;
  TServer* fServer = nullptr;  // owned by the QAbstractHttpServer once bound
  std::string fListenError;
  uint16_t fPort = 0;
  // Connections held; shared with each connection's watch, which may
  // outlive the listener's own members while Qt releases the children.
  std::shared_ptr<size_t> fConnections = std::make_shared<size_t>(0);
  uint64_t fClosedByBounds = 0;
  size_t fMaxConnections = CONST_ADMIN_HTTP_MAX_CONNECTIONS;
  int fIdleMs = CONST_ADMIN_HTTP_IDLE_MS;
};

}  // namespace orvane
