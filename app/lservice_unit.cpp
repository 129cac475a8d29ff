/*
 * Connects the process to its service manager: it checks a listening socket handed over, reports
 * status and keep-alives, and turns SIGTERM into an orderly close. At start-up the socket is taken
 * by its own call, while a session object sends the readiness line, runs the timers and watches
 * the pipe the signal handler writes to. Status texts are built from the open box and the last
 * import, and pass through one sender that remembers what went out last. That memory, the
 * keep-alive clock and the change count are file-level variables without a lock, so their users
 * must share one thread.
 */
#include "app/lservice_unit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <QSocketNotifier>

#include "app/lhandler_guard_unit.h"
#include "app/orvaneserver_unit.h"

namespace orvane {

namespace {

// Zero means off: ServiceKeepAlive then returns before it reads the clock.
std::chrono::microseconds gKeepAliveInterval{0};  // set by the session alive
std::chrono::steady_clock::time_point gLastKeepAlive;
uint64_t gUnsavedChanges = 0;
std::string gLastImport;  // ServingStatus's part on the last import
std::string gStatusSent;  // the last STATUS= sent

// Sends STATUS=Status (with the lines of Before first) unless it was the
// last one sent.
void SendStatus(const std::string& Status, std::string_view Before = {}) {
  // Lines in Before are events, not state, so they force a send even when the status text is
  // unchanged.
  if (Status == gStatusSent && Before.empty()) return;
  gStatusSent = Status;
  NotifyServiceManager(std::string(Before) + "STATUS=" + Status);
}

std::string LocalTime(std::chrono::system_clock::time_point At) {
  const std::time_t t = std::chrono::system_clock::to_time_t(At);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The pipe SIGTERM writes to; made once, kept for the life of the process.
int gTermPipe[2] = {-1, -1};
// The process that watches it: a child made by fork (a snapshot's) has the
// handler too, and must not write into its parent's pipe.
pid_t gTermOwner = -1;

void TermHandler(int) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back at the end.
  const int saved = errno;
  if (::getpid() != gTermOwner) {
    // SIGTERM is blocked while its handler runs, so the raised signal stays pending and ends the
    // child by default once the handler returns.
    std::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  } else {
    const char byte = 'T';
    // A full pipe already holds a signal that has not been taken yet.
    [[maybe_unused]] const ssize_t n = ::write(gTermPipe[1], &byte, 1);
  }
  errno = saved;
}

std::string Errno(int Error) { return std::strerror(Error); }

}  // namespace

// The checks run from general to specific: the port can be read from the address only once the
// family is known. The length is set again before each call because the kernel overwrites it with
// the size it returned.
std::string HandedSocketProblem(int Fd, uint16_t Port) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(Fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
    return "descriptor " + std::to_string(Fd) + " is no socket (" + Errno(errno) + ")";
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return "descriptor " + std::to_string(Fd) + " has no address (" + Errno(errno) + ")";
  const int family = address.ss_family;
  if ((family != AF_INET && family != AF_INET6) || type != SOCK_STREAM)
    return "descriptor " + std::to_string(Fd) + " is no TCP socket";
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
    return "descriptor " + std::to_string(Fd) + " is a TCP socket that does not listen";
  const uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                          : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  if (port != Port)
    return "descriptor " + std::to_string(Fd) + " listens on port " + std::to_string(port) + ", not " +
           std::to_string(Port);
  if (family == AF_INET6) {
    int v6only = 0;
    length = sizeof v6only;
    // A failed query counts as a refusal too, since IPv4 connections could not be promised.
    if (::getsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) != 0 || v6only)
      return "descriptor " + std::to_string(Fd) + " listens on IPv6 only (BindIPv6Only=ipv6-only)";
  }
  return {};
}

THandedSocket TakeHandedListeningSocket(uint16_t Port) {
  THandedSocket handed;
  const int count = sd_listen_fds(/*unset_environment=*/1);
  if (count == 0) return handed;
  // A negative count is an error number with its sign turned, hence the -count in the message.
  if (count < 0) {
    handed.Problem = "the sockets handed over by the service manager cannot be taken (" + Errno(-count) + ")";
    return handed;
  }
  if (count == 1)
    handed.Problem = HandedSocketProblem(SD_LISTEN_FDS_START, Port);
  else
    handed.Problem = "the service manager handed over " + std::to_string(count) +
                     " sockets; the server serves one, port " + std::to_string(Port);
  // Only a single descriptor that passed the check leaves here with its ownership given to the
  // caller. Otherwise all are closed: with two handed over, descriptors 3 and 4.
  if (handed.Problem.empty()) {
    handed.Descriptor = SD_LISTEN_FDS_START;
    return handed;
  }
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) ::close(fd);
  return handed;
}

void NotifyServiceManager(std::string_view State) {
  // The view need not end in a null byte, and sd_notify wants a C string, so a copy is made.
  sd_notify(/*unset_environment=*/0, std::string(State).c_str());
}

std::chrono::microseconds ServiceKeepAliveInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0) return std::chrono::microseconds(0);
  // The floor of 1 keeps a watchdog of 1 microsecond from halving to 0, which would mean off. A
  // watchdog of 30 s gives 15 s.
  return std::chrono::microseconds(std::max<uint64_t>(usec / 2, 1));
}

void ServiceKeepAlive() {
  if (gKeepAliveInterval.count() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - gLastKeepAlive < gKeepAliveInterval) return;
  gLastKeepAlive = now;
  NotifyServiceManager("WATCHDOG=1");
}

void CountUnsavedChange() { ++gUnsavedChanges; }
void ForgetUnsavedChanges() { gUnsavedChanges = 0; }
uint64_t UnsavedChanges() { return gUnsavedChanges; }

bool EndsCleanlyOnTerm(const TServerOptions& Options) {
  if (Options.Journal != TJournalMode::Off || Options.Reports == TReportMode::Log || Options.Admin ||
      !Options.Allow.empty() || Options.LogStderr)
    return true;
  // An empty variable counts as unset.
  const char* notify = std::getenv("NOTIFY_SOCKET");
  return notify != nullptr && *notify != '\0';
}

std::string ServingStatus() {
  std::string status = "Serving port " + std::to_string(CONST_LISTEN_PORT);
  if (const std::optional<TOpenBox> box = OpenBox()) {
    // The cut steps back while it stands on a continuation byte. With a two-byte character at
    // offsets 199 and 200, the cut moves from 200 to 199 and the whole character is left out.
    size_t cut = std::min(box->Text.size(), CONST_SERVICE_STATUS_BOX_BYTES);
    // Never inside a UTF-8 sequence.
    if (cut < box->Text.size())
      while (cut > 0 && (static_cast<unsigned char>(box->Text[cut]) & 0xC0) == 0x80) --cut;
    std::string text = box->Text.substr(0, cut);
    // A newline separates assignments in a notification, so one left in the text would end the
    // status early and have the rest read as another assignment.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    status += "; a report box waits since " + LocalTime(box->Since) + ": " + text;
  }
  if (!gLastImport.empty()) status += "; last import " + gLastImport;
  return status;
}

TServiceImportStatus::TServiceImportStatus(std::string_view TableFile) : fTableFile(TableFile) {
  SendStatus("Importing " + fTableFile);
}

// The outcome is stored before the status is built, because ServingStatus reads it from there. An
// import left early, by a return or an exception, never reaches Succeeded and so is recorded as
// failed.
TServiceImportStatus::~TServiceImportStatus() {
  gLastImport =
      fTableFile + (fOk ? " ended at " : " failed at ") + LocalTime(std::chrono::system_clock::now());
  SendStatus(ServingStatus());
}

std::string DroppedChangesLine(uint64_t Changes) {
  return "OrvaneServer: stopped by SIGTERM without the journal: " + std::to_string(Changes) +
         " PUT and DELETE requests since the last import (or the start) are dropped; the document file "
         "does not hold them";
}

TServiceSession::TServiceSession(bool Serving, bool CatchTerm, bool Journaled, std::function<void()> Close)
    : fJournaled(Journaled), fClose(std::move(Close)) {
  // Forgetting the last text lets the failure status below go out even if the same one was sent
  // before.
  gStatusSent.clear();
  if (Serving) {
    SendStatus(ServingStatus(), "READY=1\n");
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify != nullptr && *notify != '\0') {
      fStatusTimer.setInterval(CONST_SERVICE_STATUS_MS);
      QObject::connect(&fStatusTimer, &QTimer::timeout, this, [] { SendStatus(ServingStatus()); });
      fStatusTimer.start();
    }
  } else {
    SendStatus("The start-up failed and port " + std::to_string(CONST_LISTEN_PORT) +
               " is not served: see the standard error");
  }

  gKeepAliveInterval = ServiceKeepAliveInterval();
  if (gKeepAliveInterval.count() > 0) {
    // Back to the clock's epoch, so that the call below normally finds the last keep-alive old
    // enough and sends one without waiting for the timer.
    gLastKeepAlive = {};
    ServiceKeepAlive();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gKeepAliveInterval).count();
    // An interval below one millisecond truncates to 0, and a zero QTimer fires on every pass of
    // the loop, so it is raised to 1. The upper limit keeps the value within an int.
    fKeepAliveTimer.setInterval(static_cast<int>(std::clamp<int64_t>(ms, 1, 1 << 30)));
    QObject::connect(&fKeepAliveTimer, &QTimer::timeout, this, [] { ServiceKeepAlive(); });
    fKeepAliveTimer.start();
  }

  if (!CatchTerm) return;
  // A later session reuses the pipe. It is non-blocking so that the handler cannot hang on a full
  // pipe and the loops that empty it stop once nothing is left.
  if (gTermPipe[0] < 0 && ::pipe2(gTermPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    gTermPipe[0] = gTermPipe[1] = -1;
    std::fprintf(stderr, "OrvaneServer: SIGTERM keeps its default (no pipe: %s)\n", Errno(errno).c_str());
    return;
  }
  // The owner and the notifier are set before the handler is installed, so the first signal
  // already finds a valid pipe and a reader.
  gTermOwner = ::getpid();
  fTermNotifier = std::make_unique<QSocketNotifier>(gTermPipe[0], QSocketNotifier::Read);
  QObject::connect(fTermNotifier.get(), &QSocketNotifier::activated, this, [this] { TermArrived(); });
  struct sigaction action {};
  action.sa_handler = TermHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

TServiceSession::~TServiceSession() {
  // Calls to ServiceKeepAlive made after the session has ended then send nothing.
  gKeepAliveInterval = std::chrono::microseconds(0);
  // Without a notifier this session installed no handler, and the signal's disposition is left as
  // it is.
  if (!fTermNotifier) return;
  // The handler goes first so that no new byte arrives, then the bytes left over are read, or a
  // later session would take an old signal for a new one.
  std::signal(SIGTERM, SIG_DFL);
  fTermNotifier.reset();
  char bytes[64];
  while (::read(gTermPipe[0], bytes, sizeof bytes) > 0) {
  }
}

void TServiceSession::TermArrived() {
  char bytes[64];
  // The notifier fires as long as bytes remain, so all are read. Several signals that arrive
  // before the loop turns therefore count as one.
  while (::read(gTermPipe[0], bytes, sizeof bytes) > 0) {
  }
  // Counted before Close runs, so a call that comes in from a nested event loop returns here.
  if (++fTermsTaken > 1) return;
  // Stopped first, or its next tick would replace the stopping status with the serving one.
  fStatusTimer.stop();
  SendStatus("Stopping on SIGTERM", "STOPPING=1\n");
  if (!fJournaled) {
    std::fprintf(stderr, "%s\n", DroppedChangesLine(UnsavedChanges()).c_str());
    std::fflush(stderr);
  }
  if (fClose) fClose();
}

}  // namespace orvane
