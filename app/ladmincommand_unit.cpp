/*
 * Serves one-line admin commands on a Unix socket from Qt's event loop, without blocking on that
 * socket. Accept admits one permitted peer at a time into fConnection; ReadLine gathers its line,
 * Start parses it, and Run turns the outcome into a reply that WriteSome sends before
 * CloseConnection ends the connection. Status runs at once, while the other commands wait in
 * fWaiting until the handler guard is idle, so they do not start in the middle of a handler.
 * Exceptions thrown below Run become ERR replies there. Open must succeed before anything is
 * served.
 */
#include "app/ladmincommand_unit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include "app/lhandler_guard_unit.h"
#include "app/orvaneserver_unit.h"
#include "common/lcodepage_unit.h"
#include "common/ltrace_unit.h"

namespace orvane {

namespace {

// Must run straight after the call that failed: a close or unlink in between may change errno.
std::string ErrnoText(const std::string& What) { return What + ": " + std::strerror(errno); }

// Text (UTF-8) with its control characters written as the log writes them,
// so that one text stays one line of a reply.
std::string EscapedUtf8(std::string_view Text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Two hex digits, high half first: 0x1B gives 1 and 11, so it is written \x1b. Bytes from
      // 0x80 up take the last branch unchanged, which keeps multi-byte UTF-8 characters whole.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// A report of the messenger (Windows-1252) as a reply shows it: escaped as
// the log escapes it, then in UTF-8.
std::string ReportLine(const std::string& Report) {
  std::string escaped;
  TOrvaneServer_Form::AppendLogEscaped(escaped, Report);
  return AnsiToUtf8(escaped);
}

// Writes all of Text to a new file Path and syncs it; throws on failure.
void WriteSyncedFile(const std::string& Path, const std::string& Text) {
  // O_EXCL makes an existing file an error, so a caller that reuses a name has to unlink it first.
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(ErrnoText("cannot create " + Path));
  size_t done = 0;
  while (done < Text.size()) {
    // write may take only part of the text; done marks where the next call goes on.
    const ssize_t n = ::write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close and unlink, which may overwrite errno. The partial file is
      // removed, so a failure leaves nothing under Path.
      const std::string error = ErrnoText("cannot write " + Path);
      ::close(fd);
      ::unlink(Path.c_str());
      throw std::runtime_error(error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string error = ErrnoText("cannot sync " + Path);
    ::close(fd);
    ::unlink(Path.c_str());
    throw std::runtime_error(error);
  }
  ::close(fd);
}

// Syncs the folder itself: a file's own fsync does not make its name durable, so a renamed file
// needs this as well.
void SyncFolder(const std::string& Folder) {
  const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(ErrnoText("cannot open " + Folder));
  const int synced = ::fsync(fd);
  // Kept across close, which may set errno itself, so the message below names the fsync's error.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (synced != 0) throw std::runtime_error(ErrnoText("cannot sync " + Folder));
}

bool Exists(const std::string& Path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as a name already taken.
  return ::lstat(Path.c_str(), &st) == 0;
}

// Forwards every report to the sink it replaces and keeps the texts that
// would open a box: the reports of one admin import.
class TRecordingForwardSink final : public TMessengerSink {
 public:
  // Installs itself and remembers the sink it displaced; the destructor puts that one back. Such
  // sinks must therefore end in the reverse order of their making, which a plain local variable
  // ensures.
  TRecordingForwardSink() : fNext(SetMessengerSink(this)) {}
  ~TRecordingForwardSink() override { SetMessengerSink(fNext); }
  bool HasTrace() const override { return fNext != nullptr && fNext->HasTrace(); }
  void TraceLine(const std::string& line) override {
    if (fNext != nullptr) fNext->TraceLine(line);
  }
  void RefreshTrace() override {
    if (fNext != nullptr) fNext->RefreshTrace();
  }
  void ShowBox(const std::string& line) override {
    // Recorded before it is forwarded, so the text is kept whatever the next sink does with it.
    Reports.push_back(line);
    if (fNext != nullptr) fNext->ShowBox(line);
  }
  std::vector<std::string> Reports;

 private:
  TMessengerSink* fNext;
};

}  // namespace

// Splits at the first space only, so "backup /srv/my files" names the folder "/srv/my files".
// Words are matched exactly, case included. Error is written only when nullopt is returned.
std::optional<TAdminCommand> ParseAdminCommand(std::string_view Line, std::string& Error) {
  const size_t space = Line.find(' ');
  const std::string_view word = Line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : Line.substr(space + 1);
  const bool hasArgument = space != std::string_view::npos;
  TAdminCommand command;
  if (word == "status" || word == "snapshot") {
    // Tests for the space, not for text after it: "status " with a trailing space is refused too.
    if (hasArgument) {
      Error = std::string(word) + " takes no argument";
      return std::nullopt;
    }
    command.Kind = word == "status" ? TAdminCommand::TKind::Status : TAdminCommand::TKind::Snapshot;
    return command;
  }
  if (word == "import") {
    if (argument == "articles") {
      command.Kind = TAdminCommand::TKind::ImportArticles;
      return command;
    }
    if (argument == "clients") {
      command.Kind = TAdminCommand::TKind::ImportClients;
      return command;
    }
    Error = "import takes articles or clients";
    return std::nullopt;
  }
  if (word == "backup") {
    if (argument.empty() || argument[0] != '/') {
      Error = "backup takes the absolute path of an existing folder";
      return std::nullopt;
    }
    for (const char c : argument) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
      // count as below 0x20. A zero byte has to be refused, because the system calls would take
      // the path to end there.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        Error = "the backup folder's name holds a control character";
        return std::nullopt;
      }
    }
    command.Kind = TAdminCommand::TKind::Backup;
    command.Folder = std::string(argument);
    return command;
  }
  // The word comes from the peer, so it is escaped: a stray carriage return shows as \r and the
  // reply stays on one line.
  Error = "unknown command " + EscapedUtf8(word) + " (status, snapshot, backup DIR, import articles|clients)";
  return std::nullopt;
}

// Server is the effective user of this process; user 0 is root.
bool AdminPeerAllowed(uid_t Peer, uid_t Server) { return Peer == Server || Peer == 0; }

// The line format that sha256sum -c reads: digest, two spaces, name. Backup passes the bare file
// name, so the check works from inside the folder wherever that folder is moved.
std::string Sha256SumLine(std::string_view HexDigest, std::string_view FileName) {
  std::string line(HexDigest);
  line += "  ";
  line += FileName;
  line += '\n';
  return line;
}

// Hashes the file in pieces of 1 MiB (1 << 20 bytes), so memory use does not grow with its size.
// Throws when the file cannot be opened or read.
std::string Sha256OfFile(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(ErrnoText("cannot read " + Path));
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = ErrnoText("cannot read " + Path);
      ::close(fd);
      throw std::runtime_error(error);
    }
    if (n == 0) break;
    hash.addData(QByteArrayView(buffer.data(), n));
  }
  ::close(fd);
  return hash.result().toHex().toStdString();
}

// The stamp is in UTC, so no hour repeats when local clocks go back. Second 0 with the suffix "-2"
// gives globaldb-19700101-000000-2.xml.
std::string BackupFileName(int64_t UnixSeconds, std::string_view Suffix) {
  const std::time_t t = static_cast<std::time_t>(UnixSeconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string("globaldb-") + stamp + std::string(Suffix) + ".xml";
}

// The connection being served: its descriptor, what it sent, what it is
// sent back. Its life: reading its line (the read notifier on), then waiting
// or running (no notifier), then writing its reply (the write notifier on
// while the socket does not take it all), then closed.
struct TAdminCommands::TConnection {
  int Fd = -1;
  std::unique_ptr<QSocketNotifier> ReadNotifier;
  std::unique_ptr<QSocketNotifier> WriteNotifier;
  std::string In;
  std::string Out;
  size_t Sent = 0;
  ~TConnection() {
    // The notifiers go before the descriptor is closed, since they must not watch a number the
    // system may hand out again.
    ReadNotifier.reset();
    WriteNotifier.reset();
    if (Fd >= 0) ::close(Fd);
  }
};

TAdminCommands::TAdminCommands(TOrvaneServer_Form& Form) : fForm(Form) {
  fIdleTimer.setSingleShot(true);
  fIdleTimer.setInterval(CONST_ADMIN_IDLE_MS);
  // One timer bounds both waits on the peer, for its line and for its taking the reply. It is
  // stopped while a command waits or runs, so a long import does not lose its connection.
  QObject::connect(&fIdleTimer, &QTimer::timeout, [this] { CloseConnection(); });
  // A command that waits for the handlers runs from the loop once the
  // outermost one has returned, never from inside the guard's own call.
  HandlerGuard().AddIdleListener(this, [this] {
    // fIdleTimer is the call's context: if this object goes first, the queued call is dropped with
    // it. RunWhenIdle checks again, as another handler may have started by then.
    if (fWaiting) QTimer::singleShot(0, &fIdleTimer, [this] { RunWhenIdle(); });
  });
}

TAdminCommands::~TAdminCommands() {
  // Removed first, so the guard cannot call into an object being taken apart.
  HandlerGuard().RemoveIdleListener(this);
  fConnection.reset();
  fClosed.clear();
  fListenNotifier.reset();
  // The socket file is unlinked only if Open succeeded here; otherwise the name is not this
  // object's to remove.
  if (fListenFd >= 0) {
    ::close(fListenFd);
    ::unlink(fSocketPath.c_str());
  }
}

bool TAdminCommands::Open(std::string& Error) {
  const std::string folder(CONST_ADMIN_FOLDER);
  // An existing folder is accepted at this point; its owner and mode are dealt with below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    Error = ErrnoText("cannot make " + folder);
    return false;
  }
  // The folder is what keeps other users out: it must be this user's own
  // folder, not a link to somewhere else, and searchable by no one else.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    Error = ErrnoText("cannot open " + folder + " as a folder (a link is refused)");
    return false;
  }
  struct stat st {};
  // Works on the open descriptor, so the folder checked is the one changed, even if the name is
  // replaced meanwhile. fchmod is needed although mkdir was given 0700, because a folder that
  // already existed keeps its old mode.
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(dir, 0700) != 0) {
    Error = folder + " belongs to another user or cannot be set to mode 0700";
    ::close(dir);
    return false;
  }
  ::close(dir);

  const std::string path(CONST_ADMIN_SOCKET);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with Linux's 108 bytes, a name of 107 is accepted and
  // one of 108 refused.
  if (path.size() >= sizeof address.sun_path) {
    Error = "the socket's name is too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Only one server works on a data folder (its lock): a socket found here
  // was left by a server that has ended.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    // Only a socket is removed; any other kind of file under this name is left alone and stops
    // Open.
    if (!S_ISSOCK(old.st_mode)) {
      Error = path + " exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  // Non-blocking, so the loop in Accept ends when no connection is waiting.
  fListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fListenFd < 0) {
    Error = ErrnoText("cannot make a Unix socket");
    return false;
  }
  // The order counts: bind creates the file with a mode that depends on the umask, and nobody can
  // connect before listen, so the socket is already 0600 when the first peer can reach it.
  if (::bind(fListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fListenFd, 8) != 0) {
    Error = ErrnoText("cannot listen on " + path);
    ::close(fListenFd);
    // Back to -1, so the destructor neither closes the number again nor unlinks the name.
    fListenFd = -1;
    ::unlink(path.c_str());
    return false;
  }
  fSocketPath = path;
  fListenNotifier = std::make_unique<QSocketNotifier>(fListenFd, QSocketNotifier::Read);
  QObject::connect(fListenNotifier.get(), &QSocketNotifier::activated, [this] { Accept(); });
  return true;
}

// MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE, which would
// end the process by default.
void TAdminCommands::RefuseAndClose(int Fd, const std::string& Text) {
  // A peer that does not read loses the line; the server does not wait.
  (void)::send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  DrainAndClose(Fd);
}

void TAdminCommands::DrainAndClose(int Fd) {
  // What the peer sent and was not read is dropped first: a socket closed
  // with bytes unread resets the peer, which could then lose its reply.
  char buffer[1024];
  // Bounded, so a peer that keeps sending cannot hold the loop; the last read may pass the bound
  // by less than one buffer.
  for (size_t drained = 0; drained < CONST_ADMIN_MAX_LINE;) {
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(Fd);
}

void TAdminCommands::Accept() {
  // Bounded per activation; the rest waits for the next turn.
  for (int i = 0; i < 16; ++i) {
    const int fd = ::accept4(fListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, so the peer cannot choose them. They are checked
    // before the busy test, so a foreign user is refused and counted in fRefused even while a
    // command is being served.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !AdminPeerAllowed(peer.uid, ::geteuid())) {
      ++fRefused;
      RefuseAndClose(fd, "ERR refused: user " + std::to_string(peer.uid) +
                             " may not use this server's admin commands (only its own user and root)\n");
      continue;
    }
    // There is no queue: a second permitted peer gets this line at once and has to ask again. It
    // is not counted in fRefused.
    if (fConnection) {
      RefuseAndClose(fd, "ERR busy: another admin command is being served; ask again once it has ended\n");
      continue;
    }
    fConnection = std::make_unique<TConnection>();
    fConnection->Fd = fd;
    fConnection->ReadNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(fConnection->ReadNotifier.get(), &QSocketNotifier::activated, [this] { ReadLine(); });
    // Started once per connection and not renewed by partial reads, so a peer that sends byte by
    // byte still has to finish its line within CONST_ADMIN_IDLE_MS.
    fIdleTimer.start();
  }
}

// Called whenever bytes are there; collects them in In until a line end appears or the bound is
// passed, and reads on until the socket has no more.
void TAdminCommands::ReadLine() {
  TConnection& c = *fConnection;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // Gone before its line was whole: nothing to run.
      CloseConnection();
      return;
    }
    c.In.append(buffer, static_cast<size_t>(n));
    // No line end yet is npos, past any bound.
    const size_t end = c.In.find('\n');
    // A line of exactly CONST_ADMIN_MAX_LINE bytes, line end not counted, still passes. Whatever
    // follows the line end is ignored.
    if (end <= CONST_ADMIN_MAX_LINE) {
      // Off from here on, so further bytes or a hang-up cannot start a second command. It also
      // means that a peer that leaves does not cancel a command that is waiting.
      c.ReadNotifier->setEnabled(false);
      fIdleTimer.stop();
      Start(c.In.substr(0, end));
      return;
    }
    // Greater, not equal: with exactly the bound received, the next byte may still be the line
    // end.
    if (c.In.size() > CONST_ADMIN_MAX_LINE) {
      c.ReadNotifier->setEnabled(false);
      Reply("ERR the command line is longer than " + std::to_string(CONST_ADMIN_MAX_LINE) + " bytes\n");
      return;
    }
  }
}

void TAdminCommands::Start(const std::string& Line) {
  std::string error;
  const std::optional<TAdminCommand> command = ParseAdminCommand(Line, error);
  if (!command) {
    Reply("ERR " + error + "\n");
    return;
  }
  // Status changes nothing, so it may answer while a handler is running or waits in a box, which
  // is when it is most useful.
  if (command->Kind == TAdminCommand::TKind::Status) {
    Run(*command);
    return;
  }
  fWaiting = command;
  // Runs the command right away if the guard is idle; otherwise it stays in fWaiting for the idle
  // listener.
  RunWhenIdle();
}

void TAdminCommands::RunWhenIdle() {
  if (!fWaiting || HandlerGuard().Busy()) return;  // the idle listener calls again
  // Copied and cleared before the run: Import enters the guard itself, and a command still in
  // fWaiting would be taken up again once the guard is idle.
  const TAdminCommand command = *fWaiting;
  fWaiting.reset();
  Run(command);
}

void TAdminCommands::Run(const TAdminCommand& Command) {
  // Counted before the command runs, so the first status reports itself as 1 served. Lines that do
  // not parse never get here and are not counted.
  ++fServed;
  std::string reply;
  try {
    switch (Command.Kind) {
      case TAdminCommand::TKind::Status: reply = Status(); break;
      case TAdminCommand::TKind::Snapshot: reply = Snapshot(); break;
      case TAdminCommand::TKind::Backup: reply = Backup(Command.Folder); break;
      case TAdminCommand::TKind::ImportArticles:
      case TAdminCommand::TKind::ImportClients: reply = Import(Command.Kind); break;
    }
  } catch (const std::exception& e) {
    // Caught here so that no exception reaches Qt's event loop, and the peer still gets an answer.
    reply = "ERR " + EscapedUtf8(ErrorReportText(e.what()).toStdString()) + "\n";
  }
  Reply(std::move(reply));
}

void TAdminCommands::Reply(std::string Text) {
  if (!fConnection) return;
  fConnection->Out = std::move(Text);
  fConnection->Sent = 0;
  // The whole reply has to be taken within this one interval; WriteSome does not restart the
  // timer.
  fIdleTimer.start();
  WriteSome();
}

// Sends from Sent onwards until all is out or the socket is full. When it is full, the write
// notifier calls this again later, so a slow peer does not hold up the loop.
void TAdminCommands::WriteSome() {
  TConnection& c = *fConnection;
  while (c.Sent < c.Out.size()) {
    const ssize_t n = ::send(c.Fd, c.Out.data() + c.Sent, c.Out.size() - c.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.WriteNotifier) {
        c.WriteNotifier = std::make_unique<QSocketNotifier>(c.Fd, QSocketNotifier::Write);
        QObject::connect(c.WriteNotifier.get(), &QSocketNotifier::activated, [this] { WriteSome(); });
      }
      c.WriteNotifier->setEnabled(true);
      return;
    }
    // Falls through to the same close as a finished reply: nobody is left to tell.
    if (n <= 0) break;  // the peer has gone
    c.Sent += static_cast<size_t>(n);
  }
  CloseConnection();
}

void TAdminCommands::CloseConnection() {
  fIdleTimer.stop();
  // A command that has not started yet goes with its connection.
  fWaiting.reset();
  if (fConnection) {
    // Freed from the loop: this may run inside one of its notifiers' calls.
    if (fConnection->ReadNotifier) fConnection->ReadNotifier->setEnabled(false);
    if (fConnection->WriteNotifier) fConnection->WriteNotifier->setEnabled(false);
    DrainAndClose(fConnection->Fd);
    // Marks the descriptor as closed. Otherwise the destructor, which runs a turn later, would
    // close that number again, perhaps when it already belongs to another connection.
    fConnection->Fd = -1;
    // Moving it out leaves fConnection empty, so the next peer can be accepted before the old
    // object is freed.
    fClosed.push_back(std::move(fConnection));
    QTimer::singleShot(0, &fIdleTimer, [this] { fClosed.clear(); });
  }
}

// Reads the state and formats it, one item a line. It can run while a handler is under way, so
// whatever it reads has to be readable at that moment.
std::string TAdminCommands::Status() {
  std::string out = "OK status\n";
  out += "pid: " + std::to_string(::getpid()) + "\n";
  out += "user: " + std::to_string(::geteuid()) + "\n";
  // A handler that waits in a box may be in the middle of a change: the
  // document's size is counted only between handlers.
  if (!fForm.MainDB.DocumentRead())
    out += "document: not read\n";
  else if (HandlerGuard().Busy())
    out += "document: read\n";
  else
    out += "document: read, " + std::to_string(fForm.MainDB.DocumentHeld()) + " bytes held\n";
  out +=
      std::string("port 11111: ") + (fForm.LTCPComponent1.Listening() ? "listening" : "not listening") + "\n";
  // The pointer is null when no journal is used.
  if (const TJournal* journal = fForm.Journal()) {
    out += std::string("journal: ") + (journal->Mode() == TJournalMode::Always ? "always" : "interval") +
           ", generation " + std::to_string(journal->Generation()) + ", next record " +
           std::to_string(journal->NextSeq()) + "\n";
  } else {
    out += "journal: off\n";
  }
  out += std::string("handler: ") +
         (HandlerGuard().Busy() ? "running (a request, an import or its box)" : "idle") + "\n";
  if (const std::optional<TOpenBox> box = OpenBox()) {
    const std::time_t since = std::chrono::system_clock::to_time_t(box->Since);
    std::tm local{};
    ::localtime_r(&since, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    out += std::string("report box: open since ") + clock + ": " + box->Text + "\n";
  } else {
    out += "report box: none\n";
  }
  out += std::string("reports: ") + (ReportsToLog() ? "log" : "window") + ", " +
         std::to_string(ReportsShown()) + " boxes shown, " + std::to_string(ReportsLogged()) + " logged\n";
  out += "admin commands: " + std::to_string(fServed) + " served, " + std::to_string(fRefused) + " refused\n";
  return out;
}

std::string TAdminCommands::Snapshot() {
  if (fForm.Journal() == nullptr) return "ERR snapshot: this server runs without a journal (--journal=off)\n";
  fForm.SnapshotJournalNow();
  // Asked for after the snapshot, so the generation and record number in the reply are the new
  // ones.
  const TJournal& journal = *fForm.Journal();
  return "OK snapshot: generation " + std::to_string(journal.Generation()) + " begins at record " +
         std::to_string(journal.NextSeq()) + "\n";
}

std::string TAdminCommands::Backup(const std::string& Folder) {
  if (!fForm.MainDB.DocumentRead()) return "ERR backup: no document was read at start-up\n";
  struct stat st {};
  // stat follows links, so a link to a folder is accepted here, unlike for the socket's folder in
  // Open.
  if (::stat(Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "ERR backup: " + EscapedUtf8(Folder) + " is no folder\n";
  // back() needs a non-empty string, which ParseAdminCommand ensures by requiring a leading slash.
  // "/srv" becomes "/srv/", and "/srv/" stays as it is.
  const std::string base = Folder.back() == '/' ? Folder : Folder + "/";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string name = BackupFileName(now, "");
  // The digest's name is tested too, so a leftover digest is not overwritten either. The time is
  // read once: a second backup in the same second gets "-2", the next "-3".
  for (int n = 2; Exists(base + name) || Exists(base + name + ".sha256"); ++n)
    name = BackupFileName(now, "-" + std::to_string(n));
  const std::string file = base + name;
  // The document first, replaced atomically; then its digest, read back
  // from what is on disk, replaced the same way. A backup cut short leaves
  // no digest, which sha256sum -c reports.
  fForm.MainDB.SaveToFile(file);
  const std::string digest = Sha256OfFile(file);
  const std::string sumFile = file + ".sha256";
  // In the same folder as its target, because rename cannot cross file systems. A leftover of this
  // name is unlinked below, as WriteSyncedFile insists on a new file.
  const std::string temporary = base + "." + name + ".sha256.tmp";
  ::unlink(temporary.c_str());
  WriteSyncedFile(temporary, Sha256SumLine(digest, name));
  if (::rename(temporary.c_str(), sumFile.c_str()) != 0) {
    const std::string error = ErrnoText("cannot rename " + temporary);
    ::unlink(temporary.c_str());
    throw std::runtime_error(error);
  }
  // After the rename, so that the digest's final name is on disk before the reply says OK.
  SyncFolder(Folder);
  struct stat written {};
  ::stat(file.c_str(), &written);
  return "OK backup: " + EscapedUtf8(file) + "\nsha256: " + digest +
         "\nbytes: " + std::to_string(written.st_size) + "\n";
}

// Runs the same code as the form's import buttons, then reports the row count, the time taken and
// the reports that came up.
std::string TAdminCommands::Import(TAdminCommand::TKind Kind) {
  const bool articles = Kind == TAdminCommand::TKind::ImportArticles;
  const char* what = articles ? "articles" : "clients";
  std::string error;
  std::vector<std::string> reports;
  QElapsedTimer timer;
  timer.start();
  {
    // Set up outside the guard's call, so a report the guard itself makes of a failed import is
    // recorded too. The block ends before the reply is built, which puts the former sink back.
    TRecordingForwardSink sink;
    // As the button runs it: one entry point of the guard, whose box (or
    // log line) reports an error that ends the import.
    HandlerGuard().Run([&] {
      try {
        if (articles)
          fForm.Button1Click();
        else
          fForm.Button2Click();
      } catch (const std::exception& e) {
        // Noted for the reply, then thrown on, so the guard still reports it as it would for the
        // button. An empty error afterwards means the import succeeded.
        error = ErrorReportText(e.what()).toStdString();
        throw;
      } catch (...) {
        error = "an error of unknown kind";
        throw;
      }
    });
    // Taken out while the sink still exists; its list goes with it at the end of the block.
    reports = std::move(sink.Reports);
  }
  char seconds[32];
  // Nanoseconds to seconds with three decimals: 1234567890 gives 1.235. Time that a report box
  // spent waiting is included.
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(timer.nsecsElapsed()) / 1e9);
  std::string out;
  if (error.empty()) {
    const std::unique_ptr<TMyDatabase>& table = articles ? ArticlesDB : ClientsDB;
    // A table that does not exist counts as 0 rows.
    const int32_t rows = table ? table->DataCountWithDeleted() : 0;
    out = std::string("OK import ") + what + ": " + std::to_string(rows) + " rows, " +
          std::string(CONST_DB_FILENAME) + " written, in " + seconds + " s, " +
          std::to_string(reports.size()) + " reports\n";
  } else {
    out = std::string("ERR import ") + what + " failed after " + seconds + " s: " + EscapedUtf8(error) +
          "; " + std::to_string(reports.size()) + " reports\n";
  }
  // Only the first CONST_ADMIN_REPORT_LINES reports are written out, which bounds the reply; the
  // rest appear as a number. A successful import may have reports as well.
  for (size_t i = 0; i < reports.size() && i < CONST_ADMIN_REPORT_LINES; ++i)
    out += "report: " + ReportLine(reports[i]) + "\n";
  if (reports.size() > CONST_ADMIN_REPORT_LINES)
    out += "... " + std::to_string(reports.size() - CONST_ADMIN_REPORT_LINES) + " more reports\n";
  return out;
}

}  // namespace orvane
