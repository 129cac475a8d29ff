// What the server takes from its service manager and what it tells it.
//
//  - The listening socket of port 11111, when the manager holds the port
//    itself and hands it over (socket activation: LISTEN_FDS and LISTEN_PID,
//    as sd_listen_fds reads them): the endpoint then serves that socket
//    instead of binding the port.
//  - The state of the server (NOTIFY_SOCKET, as sd_notify writes to it):
//    READY=1 once the document is read, the journal replayed and the port
//    served; STATUS= lines on the way; STOPPING=1 at a stop; WATCHDOG=1
//    keep-alives while the event loop turns, when the manager asks for them
//    (WATCHDOG_USEC and WATCHDOG_PID).
//  - SIGTERM, which ends the server as closing its window does.
// Without any of these variables (a server started by hand) nothing is sent
// and nothing is taken: sd_notify and sd_listen_fds do nothing then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace orvane {

struct TServerOptions;

// The log line of a connection refused by --allow: this, then the address.
// (Windows-1252, as every log line.)
inline constexpr std::string_view CONST_LOG_REFUSED =
    "Connexion refus\xE9"
    "e de ";

// The socket the service manager handed over, checked.
struct THandedSocket {
  int Descriptor = -1;  // -1: none handed over (or one that cannot serve: see Problem)
  std::string Problem;  // why what was handed over cannot serve; empty when it can
};

// Takes the sockets the service manager handed to this process (sd_listen_fds:
// only once, and the LISTEN_ variables are removed so that no child takes
// them). None: Descriptor -1 and no Problem, the caller listens itself. One
// that HandedSocketProblem accepts for Port: its descriptor (close-on-exec),
// now the caller's. Anything else (more than one, another kind of socket)
// gives a Problem, and every descriptor handed over is closed.
THandedSocket TakeHandedListeningSocket(uint16_t Port);

// Empty when Fd is a TCP socket that listens on Port and takes IPv4
// connections (IPv4, or IPv6 without IPV6_V6ONLY); else what it is instead.
std::string HandedSocketProblem(int Fd, uint16_t Port);

// Sends State (lines such as "READY=1" or "STATUS=...") to the service
// manager; nothing when none asked for it. Reports nothing. (One datagram:
// it could wait only if the manager stopped reading its socket.)
void NotifyServiceManager(std::string_view State);

// The interval of the watchdog's keep-alives the service manager asked this
// process for (half of WATCHDOG_USEC, so that one late turn is no miss);
// zero when it asked for none.
std::chrono::microseconds ServiceKeepAliveInterval();

// Sends WATCHDOG=1 when the watchdog is on and the last keep-alive is at least
// ServiceKeepAliveInterval() old. Cheap otherwise: a handler that keeps the
// thread long while it makes progress (an import) calls it as it goes.
void ServiceKeepAlive();

// The PUT and DELETE requests dispatched since the last import wrote the
// document file, or since the start: what a stop without the journal drops.
void CountUnsavedChange();
void ForgetUnsavedChanges();
uint64_t UnsavedChanges();

// Whether the server ends on SIGTERM as when its window is closed (see
// TServiceSession) rather than by the signal's default: when the command
// line names any of --journal (on), --reports=log, --admin, --allow,
// --log-stderr, or a service manager started it (NOTIFY_SOCKET set). A
// server run by hand without them stays the plain program, which the
// signal ends.
bool EndsCleanlyOnTerm(const TServerOptions& Options);

// While a service manager listens (NOTIFY_SOCKET), the status of a server
// that serves is looked at this often and sent when it has changed: a box
// that opens or closes shows in it within this long.
inline constexpr int CONST_SERVICE_STATUS_MS = 1000;
// A box's text is shown in the status up to this many bytes, on one line.
inline constexpr size_t CONST_SERVICE_STATUS_BOX_BYTES = 200;

// The status of a server that serves: "Serving port 11111", then "; a
// report box waits since 12:03:05: <its text>" while one waits (local time;
// line breaks become spaces, the text cut at CONST_SERVICE_STATUS_BOX_BYTES
// bytes), then "; last import <table file> ended at 12:03:05" (or "failed
// at") once an import has run.
std::string ServingStatus();

// For the life of an import of TableFile: STATUS=Importing <TableFile> is
// sent at once (the import holds the loop), and when it ends, the serving
// status with its outcome: ended when Succeeded() was called, else failed.
// Nothing is sent without a service manager.
class TServiceImportStatus {
 public:
  explicit TServiceImportStatus(std::string_view TableFile);
  ~TServiceImportStatus();
  TServiceImportStatus(const TServiceImportStatus&) = delete;
  TServiceImportStatus& operator=(const TServiceImportStatus&) = delete;
  void Succeeded() { fOk = true; }

 private:
  std::string fTableFile;
  bool fOk = false;
};

// The server's side of the service manager while its window runs. Created
// once the start-up has run:
//  - Serving: the start-up left port 11111 served: READY=1 with
//    ServingStatus(), which is then sent again each time it changes (see
//    CONST_SERVICE_STATUS_MS); otherwise the status says that the start-up
//    failed, and no READY=1 is sent (the manager's start timeout ends it).
//  - The watchdog's keep-alives from a timer of the event loop, so that a
//    box's nested loop keeps them going and a loop that stops turning
//    stops them.
//  - With CatchTerm, SIGTERM (through a pipe watched by the loop, never in
//    the signal handler): STOPPING=1, then, when Journaled is false, a line
//    of the standard error with UnsavedChanges(), then Close. A later
//    SIGTERM while Close runs does nothing more. Its destructor gives the
//    signal back its default.
class TServiceSession : public QObject {
 public:
  TServiceSession(bool Serving, bool CatchTerm, bool Journaled, std::function<void()> Close);
  ~TServiceSession() override;
  TServiceSession(const TServiceSession&) = delete;
  TServiceSession& operator=(const TServiceSession&) = delete;

  // Test hook: how many SIGTERMs were taken.
  uint64_t TermsTaken() const { return fTermsTaken; }

 private:
  void TermArrived();

  QTimer fKeepAliveTimer;
  QTimer fStatusTimer;
  std::unique_ptr<QSocketNotifier> fTermNotifier;
  bool fJournaled = false;
  std::function<void()> fClose;
  uint64_t fTermsTaken = 0;
};

// The line a stop without the journal writes to the standard error.
std::string DroppedChangesLine(uint64_t Changes);

}  // namespace orvane
