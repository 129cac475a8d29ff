// The server's one window: the operator's log, the import and child-count
// commands, the TCP endpoint and the request dispatcher. The window owns the
// document (MainDB) and the endpoint for the life of the process.
//
// A request is one message of three ";"-separated fields (a "\;" does not
// split): the request identifier, the instruction word and the path. The word
// is looked up in the dispatch table; a word without a row, the empty word
// included, gets no reply. A row runs its operation with the start node, taken
// afresh for every request, and the path still escaped, and turns the
// operation's result into the reply text. The reply is the identifier, ";" and
// that text, in one write, nothing added.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "app/llogview_unit.h"
#include "app/ltcpcomponent_unit.h"
#include "common/ldatabase_unit.h"
#include "common/lnetaddress_unit.h"
#include "core/orvaneimport_unit.h"
#include "core/orvanejournal_unit.h"
#include "core/orvanestore_unit.h"

class QLabel;
class QPushButton;
class QSocketNotifier;

namespace orvane {
class TAdminListener;
}

namespace Ui {
class TOrvaneServer_Form;
}

namespace orvane {

inline constexpr std::string_view CONST_DB_FILENAME = "./Data/globaldb.xml";
inline constexpr std::string_view CONST_ARTICLESDB_FILENAME = "./Data/Articles.db";
inline constexpr std::string_view CONST_CLIENTSDB_FILENAME = "./Data/Clients.db";
// The folder of the three files. One server at a time works on it: the
// start-up takes an exclusive lock on it (flock), held until the process ends.
inline constexpr std::string_view CONST_DATA_FOLDER = "./Data";
// The endpoint listens on this port of every IPv4 interface.
inline constexpr uint16_t CONST_LISTEN_PORT = 11111;
inline constexpr std::string_view CONST_LISTEN_ADDRESS = "0.0.0.0";
// The report of a start-up whose listen failed; the endpoint's reason follows.
inline constexpr std::string_view CONST_LISTEN_FAILED =
    "TOrvaneServer_Form.FormCreate: cannot listen on port 11111 of 0.0.0.0: ";
// The report of a start-up that cannot serve the listening socket handed over
// by the service manager; what was handed over follows.
inline constexpr std::string_view CONST_HANDED_SOCKET_REFUSED =
    "TOrvaneServer_Form.FormCreate: cannot serve the socket of port 11111 handed over by the service "
    "manager: ";
// The reports of a start-up that leaves the data folder to another server.
inline constexpr std::string_view CONST_DATA_FOLDER_IN_USE =
    "TOrvaneServer_Form.FormCreate: the data folder ./Data is in use by another server; "
    "this one does not start";
// ... and of one that cannot lock it; the system's reason follows.
inline constexpr std::string_view CONST_DATA_FOLDER_NOT_LOCKED =
    "TOrvaneServer_Form.FormCreate: cannot lock the data folder ./Data, this server does not "
    "start: ";
// The exit status of a server that did not start for one of these, once its
// report has been closed: a service manager sees the failure.
inline constexpr int CONST_EXIT_START_REFUSED = 75;
// The exit status of a server whose journal could not be written or synced:
// it stops at once, before any reply of that turn leaves, so a service
// manager restarts it and the replay recovers what was acknowledged.
inline constexpr int CONST_EXIT_JOURNAL_FAILED = 74;
// A replay shows no box: its reports go to the standard error, the first
// this many of them each on a line, then only counted.
inline constexpr uint64_t CONST_REPLAY_REPORT_LINES = 100;
// Log lines are gathered and written to Memo1 at most this often: each
// append repaints, and one append per request would spend the server's time
// repainting.
inline constexpr int CONST_LOG_FLUSH_MS = 100;
// A received message is logged whole up to this many bytes, a longer one by
// its first bytes and its length: laying out and keeping every full-size
// message would let one client take much of the server's time and memory
// with a few hundred messages.
inline constexpr size_t CONST_LOG_MAX_MESSAGE_BYTES = 256;
// Memo1 keeps the latest lines up to this many; older ones go first. Every
// request adds a line, so a log that only grew would take the server's memory
// without bound over a long run (or a client sending small messages fast).
inline constexpr int CONST_LOG_MAX_LINES = 50000;
// The handler keeps the memory of its reply for the next request up to this
// much.
inline constexpr size_t CONST_KEPT_REQUEST_BUFFER = 65536;
// During an import the window is repainted at once for the last row and for
// any row at least this long after the previous repaint: a repaint costs far
// more than a row, so painting every row of a large table would spend the
// import's time on the label. The time is looked at every
// CONST_PROGRESS_CLOCK_ROWS rows, as reading the clock costs a fair part of
// a row.
inline constexpr int CONST_PROGRESS_REPAINT_MS = 20;
inline constexpr int CONST_PROGRESS_CLOCK_ROWS = 64;

// One row of the dispatch table.
struct TDispatchRow {
  // The operation, called with the start node (null when the document has no
  // element) and the request's path, still escaped.
  std::function<std::string(pugi::xml_node FromNode, std::string_view APath)> Operation;
  // Turns the operation's result into the reply text: a view into Result, or
  // of a text that outlives it. A plain function, so that a function that
  // returns a string of its own (which the view would outlive) is refused.
  std::string_view (*ReplyText)(const std::string& Result);
  // What the operation changes, for the journal: a Put or Delete record is
  // kept of every request of such a row (whatever its outcome), none of a
  // row that only reads.
  std::optional<TJournalRecordKind> Journaled = std::nullopt;
};

// Where the reports that would open a modal box go: a box (the window's
// operator closes it), or a line of the standard error, counted, the request
// going on as if the box had been closed at once.
enum class TReportMode { Window, Log };

// What the command line may change of the server; the defaults are the
// server that runs without any option.
struct TServerOptions {
  // The bound of the whole document (TOrvaneStore::SetDocumentLimit).
  uint64_t DocumentLimit = CONST_MAX_DOCUMENT_BYTES;
  // The journal of the changes (see TJournal); Off: none, nothing written.
  TJournalMode Journal = TJournalMode::Off;
  // TJournal::TSettings::SnapshotBytes.
  uint64_t JournalSnapshotBytes = 0;
  // Test hook: the file layer of the journal (the system's when null).
  TFileLayer* JournalFiles = nullptr;
  TReportMode Reports = TReportMode::Window;
  // The admin listener (health, figures, slow log), when asked for; never
  // port 11111.
  std::optional<TListenAddress> Admin;
  // The hosts that may connect to port 11111; empty: every host.
  std::vector<TIpv4Network> Allow;
  // Every line of the operator's log also goes to the standard error.
  bool LogStderr = false;
};

class TOrvaneServer_Form : public QWidget {
 public:
  // Builds the window from its form description and, when RunFormCreate,
  // runs FormCreate as its start-up. (Test hook: RunFormCreate false lets the
  // tests and benchmarks run FormCreate themselves.)
  explicit TOrvaneServer_Form(QWidget* parent = nullptr, bool RunFormCreate = true);
  ~TOrvaneServer_Form() override;

  // The controls of the form description.
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* Label1 = nullptr;
  TLTCPComponent LTCPComponent1;
  // The operator's log: one line per connection, message and close,
  // appended, the latest CONST_LOG_MAX_LINES kept, in a read-only text view
  // that holds the lines' own bytes and draws only those in view (see
  // TLogView). Lines are not wrapped.
  TLogView* Memo1 = nullptr;
  TOrvaneStore MainDB;

  // The articles import: loads a new table from CONST_ARTICLESDB_FILENAME
  // (it replaces ArticlesDB once created), puts its rows in Designation order
  // into the document with "i/n" progress in Label1, then writes the document
  // to CONST_DB_FILENAME.
  void Button1Click();
  // The clients import: the same with CONST_CLIENTSDB_FILENAME, ClientsDB and
  // the Code order.
  void Button2Click();
  // Shows the largest child count of the document, counted from the document
  // node; does nothing when there is no document (nothing was read, or the
  // document node has no child left).
  void Button3Click();
  // Start-up: locks CONST_DATA_FOLDER (see StartRefused), reads
  // CONST_DB_FILENAME into MainDB, opens ArticlesDB on
  // CONST_ARTICLESDB_FILENAME (a missing file is reported and start-up goes
  // on; a table that cannot be loaded throws), then listens on
  // CONST_LISTEN_PORT of every IPv4 interface. A document that cannot be read
  // (missing, unreadable, refused) throws, after writing the text its report
  // shows as a line of the standard error: nothing listens then. A listen
  // that fails (the port taken, say) throws CONST_LISTEN_FAILED and the
  // endpoint's reason, after writing the same text as a line of Memo1 and of
  // the standard error; the window then runs without listening. Otherwise
  // writes nothing to Memo1. When the service manager hands over the
  // listening socket (TakeHandedListeningSocket), that socket is served
  // instead of the port being bound, and one that cannot serve throws
  // CONST_HANDED_SOCKET_REFUSED as a failed listen does. Only the hosts of
  // the options' Allow are served.
  void FormCreate();
  // True when the start-up left the data folder alone: another server holds
  // its lock (CONST_DATA_FOLDER_IN_USE) or it cannot be locked
  // (CONST_DATA_FOLDER_NOT_LOCKED, with the reason), reported as a listen
  // failure is. Nothing was read then and nothing listens; the process is
  // meant to end (RunServerWindow). A missing folder is no refusal: the read
  // of the document reports it.
  bool StartRefused() const { return fStartRefused; }
  // The options FormCreate starts with (the defaults otherwise): to be set
  // before it runs.
  void SetServerOptions(const TServerOptions& Options) { fOptions = Options; }
  // The journal, when the options asked for one and FormCreate opened it.
  TJournal* Journal() const { return fJournal.get(); }
  // The admin listener, when the options asked for one and FormCreate
  // opened it (see TAdminListener).
  TAdminListener* AdminListener() const { return fAdmin.get(); }
  // What /readyz reports: why the server cannot serve now, one reason a
  // line (the document not read, port 11111 not listening, the journal not
  // writable, a report box waiting); empty when it can.
  std::vector<std::string> NotReadyReasons();
  // What /metrics reports (MetricsText of the server's figures).
  std::string MetricsReport();
  // Writes the journal's snapshot now (TJournal::SnapshotNow), ending a
  // snapshot child that runs; one that cannot be written ends the process as
  // a failed journal write does. Nothing without a journal.
  void SnapshotJournalNow();
  // Logs "Connexion de " and the client's address.
  void LTCPComponent1Connect(TLSocket* ASocket);
  // Logs "Deconnexion de " and the client's address.
  void LTCPComponent1Disconnect(TLSocket* ASocket);
  // A message of the client was cut at the endpoint's message bound and
  // Dropped bytes of its burst were dropped: logs "Requete tronquee de ", the
  // client's address, " : ", Dropped and " octets ignores".
  void LTCPComponent1MessageCut(TLSocket* ASocket, int64_t Dropped);
  // Logs "Recu Requete : " and the message (see AppendLogExcerpt), then
  // dispatches it (see above). The messenger's boxes of the request are
  // gathered (TReportGathering) and shown when its operation ends, before
  // the reply is sent; a repeated text is shown once with its count.
  void LTCPComponent1Receive(TLSocket* ASocket);
  // Before a batch of messages is dispatched: MainDB starts fetching what
  // their paths will read first (ReadAhead).
  void LTCPComponent1ReceiveAhead(std::span<const std::string_view> Messages);
  // Appends the message Msg as logged to Out: whole up to
  // CONST_LOG_MAX_MESSAGE_BYTES bytes, else its first
  // CONST_LOG_MAX_MESSAGE_BYTES bytes and CutTextMark: "... (", its length and
  // " octets)".
  // The bytes shown are escaped (AppendLogEscaped); the cut and the length
  // count the message's own bytes, so a shown excerpt holds at most four
  // times CONST_LOG_MAX_MESSAGE_BYTES bytes.
  static void AppendLogExcerpt(std::string& Out, std::string_view Msg);
  // Appends Text to Out as one log line shows it, so that one message is one
  // line and no client can write a line of its own into the log: CR, LF and
  // tab become "\r", "\n" and "\t"; the other control characters (bytes
  // 0x00-0x1F, 0x7F and the five bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D that
  // Windows-1252 leaves unassigned) become "\x" and two lowercase hex
  // digits. A backslash is shown doubled, "\\", when the next byte would
  // otherwise make it read as one of these escapes (a backslash, r, n, t, x
  // or an escaped byte); elsewhere, as in the path escapes "\." "\-" "\="
  // and "\;", it is shown as it is. So every shown text reads back to one
  // byte string, and a message with neither control characters nor such
  // backslashes is shown as it was received. Every other byte is kept.
  static void AppendLogEscaped(std::string& Out, std::string_view Text);

  // "." -> "\.", "-" -> "\-", "=" -> "\=".
  std::string EscapeRequestChars(std::string_view ACh) const;
  // "\." -> ".", "\-" -> "-", "\=" -> "=".
  std::string UnescapeRequestChars(std::string_view ACh) const;
  // The path operations of MainDB. On a null FromNode (a document without
  // element) they touch nothing and return the empty text.
  std::string Get(pugi::xml_node FromNode, std::string_view APath);
  std::string Put(pugi::xml_node FromNode, std::string_view APath);
  std::string Delete(pugi::xml_node FromNode, std::string_view APath);
  // The largest number of children of any node of ANode's subtree; 0 on null.
  int32_t GetMaxChilds(pugi::xml_node ANode) const;

  // Adds or replaces the row of an instruction word (compared exactly).
  void AddDispatchRow(const std::string& Word, TDispatchRow Row);
  // Test hook: the dispatch table as it is.
  const std::map<std::string, TDispatchRow, std::less<>>& DispatchTable() const { return fDispatch; }

  // Writes the log lines gathered so far to Memo1 now.
  void FlushLog();

 private:
  std::vector<std::string_view> fAheadPaths;  // LTCPComponent1ReceiveAhead's, kept for its memory
  // Appends one 8-bit (Windows-1252) line to the log: Prefix, then Text as
  // AppendLogExcerpt gives it.
  void AppendLog(std::string_view Prefix, std::string_view Text);
  // Ends the start-up with Text as its report: a line of Memo1 (written at
  // once) and of the standard error, then an exception whose text is Text, so
  // the handler guard shows it in its box.
  [[noreturn]] void FailStartUp(const std::string& Text);
  // Writes Text and a line feed to the standard error at once: a start-up's
  // report reaches whoever started a server that no one watches.
  static void WriteStandardErrorLine(const std::string& Text);
  // Takes the lock of CONST_DATA_FOLDER into fDataFolderLock, or refuses the
  // start (see StartRefused).
  void LockDataFolder();
  // One import: Table replaces Holder once it is created, then its rows go
  // into the document and the document is written.
  void RunImport(std::string_view TableFile, std::unique_ptr<TMyDatabase>& Holder, const TImportPlan& Plan);
  // With the journal on: opens it over the document just read (replaying
  // what it holds, reports to the standard error) and arms its timer.
  void OpenJournal();
  // Before a reply leaves: the journal's records of every change it could
  // show are written (and synced, in always mode).
  void CommitJournal();
  // The journal's timer: in interval mode, syncs what was written; in both,
  // starts a snapshot when one is due and no handler runs.
  void JournalTick();
  // A snapshot child has ended: its result is taken (a failure is logged).
  void SnapshotEnded();
  // A write or sync of the journal failed: says why on the standard error
  // and in the log, then ends the process with CONST_EXIT_JOURNAL_FAILED
  // before anything more is sent.
  [[noreturn]] void JournalFailed(const std::exception& Error);
  // Opens the admin listener on fOptions.Admin; a failure ends the start-up
  // as a failed listen does (CONST_ADMIN_HTTP_LISTEN_FAILED).
  void OpenAdminListener();
  // Connects a button to its handler, run as an entry point.
  void ConnectButton(QPushButton* Button, void (TOrvaneServer_Form::*Handler)());

  std::unique_ptr<Ui::TOrvaneServer_Form> fUi;
  std::map<std::string, TDispatchRow, std::less<>> fDispatch;  // found by views of the request
  // The lines not yet in Memo1, in Windows-1252, each ended by a line feed.
  std::string fPendingLog;
  // The message and the reply of the request being handled (requests never
  // nest): the reply's memory serves the next request.
  std::string fMessage, fReply;
  QTimer fLogTimer;
  // The data folder, opened and locked by the start-up; closing it (with the
  // window, or by the kernel when the process dies) releases the lock.
  int fDataFolderLock = -1;
  bool fStartRefused = false;
  TServerOptions fOptions;
  std::unique_ptr<TJournal> fJournal;
  QTimer fJournalTimer;
  std::unique_ptr<QSocketNotifier> fSnapshotNotifier;
  std::unique_ptr<TAdminListener> fAdmin;
  // The node count of the document, kept while no request or import may
  // have changed it (TServerMetrics::Changes() the same).
  std::optional<std::pair<uint64_t, uint64_t>> fNodeCount;  // (changes, nodes)
};

// Runs the server's window for the program entry: creates it (its start-up
// runs, reports included) as OrvaneServer_Form, shows it and runs the event
// loop until it is closed; returns the loop's status. When the start-up was
// refused, returns CONST_EXIT_START_REFUSED as soon as its report is closed,
// without showing the window.
int RunServerWindow(const TServerOptions& Options = {});

// The window of the process (set by the program entry).
extern TOrvaneServer_Form* OrvaneServer_Form;
// The flat tables of the two imports; ArticlesDB is also opened at start-up.
extern std::unique_ptr<TMyDatabase> ArticlesDB;
extern std::unique_ptr<TMyDatabase> ClientsDB;

}  // namespace orvane
