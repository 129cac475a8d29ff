// Admin commands for the server's own user: status, snapshot, backup and the
// two imports, asked over a Unix socket that only that user and root reach.
//
// The socket is CONST_ADMIN_SOCKET, in the folder CONST_ADMIN_FOLDER of mode
// 0700 that the server makes (or takes back to 0700) before it listens: a
// user who cannot search that folder cannot connect at all. Every accepted
// connection is checked once more by its peer's credentials (SO_PEERCRED):
// only the server's effective user and root are served; anyone else gets one
// refusal line and the connection is closed.
//
// A connection carries one command, one line ended by a line feed (at most
// CONST_ADMIN_MAX_LINE bytes), and gets one reply: a status line, "OK " or
// "ERR " and a summary, then detail lines, each ended by a line feed; the
// server then closes the connection. Texts in a reply are UTF-8, escaped as
// the log escapes them (one text, one line).
//
//   status               the server's state; answered at once, also while a
//                        report box waits (it reads and changes nothing)
//   snapshot             writes the journal's new base (refused without one)
//   backup DIR           writes the document into the existing folder DIR
//                        (an absolute path) as globaldb-<UTC time>.xml,
//                        replaced atomically, with <file>.sha256 beside it
//                        in the form sha256sum writes and checks
//   import articles      runs the articles import as its button does,
//   import clients       under the handler guard, write included; replies
//                        once it has ended, with its outcome and reports
//
// One command at a time: while one is read, waits or runs, a second
// connection is told so and closed. A command other than status never runs
// inside another handler (a request, an import, or the box one of them
// waits in): it waits until the outermost handler has returned, as a click
// does. A connection that has not sent its whole line within
// CONST_ADMIN_IDLE_MS, or does not take its reply within that time, is
// closed. A command read whole runs even when its client has gone before
// its reply (an import is not undone by a closed terminal). Nothing here is
// reachable through port 11111.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QTimer>

class QSocketNotifier;

namespace orvane {

class TOrvaneServer_Form;

inline constexpr std::string_view CONST_ADMIN_FOLDER = "./Data/.orvane-admin";
inline constexpr std::string_view CONST_ADMIN_SOCKET = "./Data/.orvane-admin/socket";
// A command line longer than this is refused without being read further.
inline constexpr size_t CONST_ADMIN_MAX_LINE = 4096;
// How long a connection may take to send its line, or to take its reply.
inline constexpr int CONST_ADMIN_IDLE_MS = 10000;
// An import's reply lists at most this many of its reports, then their count.
inline constexpr size_t CONST_ADMIN_REPORT_LINES = 100;

// One parsed command line.
struct TAdminCommand {
  enum class TKind { Status, Snapshot, Backup, ImportArticles, ImportClients };
  TKind Kind = TKind::Status;
  std::string Folder;  // Backup: the folder, absolute
};

// Parses one command line (without its line feed; a final CR is not
// removed). nullopt with a one-line reason in Error for a line that is no
// command: an unknown word, a missing or extra argument, a backup folder
// that is not absolute or holds a control character.
std::optional<TAdminCommand> ParseAdminCommand(std::string_view Line, std::string& Error);

// True when a peer of user Peer may use the commands of a server that runs
// as user Server: the same user, or root.
bool AdminPeerAllowed(uid_t Peer, uid_t Server);

// The line sha256sum writes for a file: the lowercase hex digest, two
// spaces (text mode), the name, a line feed.
std::string Sha256SumLine(std::string_view HexDigest, std::string_view FileName);

// The SHA-256 of a file's bytes in lowercase hex; throws std::runtime_error
// when it cannot be read.
std::string Sha256OfFile(const std::string& Path);

// The name a backup takes in its folder for a given time: globaldb-,
// the UTC date and time as YYYYMMDD-HHMMSS, then Suffix (empty, or "-2",
// "-3"... when that name is taken), then ".xml".
std::string BackupFileName(int64_t UnixSeconds, std::string_view Suffix);

// The admin socket of one server window. Commands act on that window.
class TAdminCommands {
 public:
  explicit TAdminCommands(TOrvaneServer_Form& Form);
  // Closes every connection and the socket, and removes the socket's name.
  ~TAdminCommands();
  TAdminCommands(const TAdminCommands&) = delete;
  TAdminCommands& operator=(const TAdminCommands&) = delete;

  // Makes CONST_ADMIN_FOLDER (mode 0700; an existing one must be a folder of
  // this user, not a link, and is set back to 0700), removes a socket left
  // by an earlier run (the data folder's lock says none other runs there),
  // and listens on CONST_ADMIN_SOCKET. False with a one-line reason in
  // Error when it cannot; nothing listens then.
  bool Open(std::string& Error);

  // Figures, for the tests and the status command.
  uint64_t Served() const { return fServed; }
  uint64_t Refused() const { return fRefused; }
  // True while a command read whole waits for the handler that runs to end.
  bool CommandWaiting() const { return fWaiting.has_value(); }
  // Test hook: how long a connection may take to send its line or to take
  // its reply (CONST_ADMIN_IDLE_MS unless set).
  void SetIdleTimeout(int Ms) { fIdleTimer.setInterval(Ms); }

 private:
  struct TConnection;
  void Accept();
  void ReadLine();
  // The line is complete: runs it now or once no handler runs.
  void Start(const std::string& Line);
  void RunWhenIdle();
  void Run(const TAdminCommand& Command);
  void Reply(std::string Text);
  void WriteSome();
  void CloseConnection();
  // Writes Text to Fd without waiting and closes it: the refusals.
  static void RefuseAndClose(int Fd, const std::string& Text);
  static void DrainAndClose(int Fd);

  std::string Status();
  std::string Snapshot();
  std::string Backup(const std::string& Folder);
  std::string Import(TAdminCommand::TKind Kind);

  TOrvaneServer_Form& fForm;
  int fListenFd = -1;
  std::string fSocketPath;  // the name bound, removed at the end
  std::unique_ptr<QSocketNotifier> fListenNotifier;
  std::unique_ptr<TConnection> fConnection;  // the one command being served
  // Closed ones, freed from the loop (a close may run inside their notifier).
  std::vector<std::unique_ptr<TConnection>> fClosed;
  std::optional<TAdminCommand> fWaiting;  // parsed, waiting for no handler to run
  QTimer fIdleTimer;
  uint64_t fServed = 0;
  uint64_t fRefused = 0;
};

}  // namespace orvane
