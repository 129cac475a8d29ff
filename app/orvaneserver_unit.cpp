#include "app/orvaneserver_unit.h"

#include "app/ladmin_unit.h"
#include "app/ladmincommand_unit.h"
#include "app/lapplication_unit.h"
#include "app/lhandler_guard_unit.h"
#include "app/lmetrics_unit.h"
#include "app/lservice_unit.h"
#include "app/lstderr_unit.h"
#include "common/lcodepage_unit.h"
#include "common/lstring_manager_unit.h"
#include "common/ltrace_unit.h"
#include "ui_orvaneserver_unit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSocketNotifier>

namespace orvane {

TOrvaneServer_Form* OrvaneServer_Form = nullptr;

namespace {

// Times a commit or sync of the journal for the metrics; counted only when
// the journal synced in it (a commit of interval mode only writes).
class TSyncTimer {
 public:
  explicit TSyncTimer(const TJournal& Journal)
      : fJournal(Journal), fSyncs(Journal.Syncs()), fStart(std::chrono::steady_clock::now()) {}
  ~TSyncTimer() {
    if (fJournal.Syncs() != fSyncs) ServerMetrics().JournalSync(std::chrono::steady_clock::now() - fStart);
  }

 private:
  const TJournal& fJournal;
  uint64_t fSyncs;
  std::chrono::steady_clock::time_point fStart;
};

// Counts one request in the metrics when its handler ends, however it
// ends: answered (its reply queued), failed (an exception leaves the
// handler) or without reply; a slow one goes to the slow log. The close's
// empty message is no request.
class TRequestCount {
 public:
  TRequestCount(const std::string& Message, const std::string& Client)
      : fMessage(Message),
        fClient(Client),
        fExceptions(std::uncaught_exceptions()),
        fStart(std::chrono::steady_clock::now()) {}
  ~TRequestCount() {
    if (fMessage.empty()) return;
    const auto took = std::chrono::steady_clock::now() - fStart;
    const TRequestOutcome outcome = Answered                                   ? TRequestOutcome::Answered
                                    : std::uncaught_exceptions() > fExceptions ? TRequestOutcome::Failed
                                                                               : TRequestOutcome::NoReply;
    if (!ServerMetrics().RequestDone(Kind, outcome, took)) return;
    try {
      TSlowEntry entry{std::chrono::system_clock::now(),
                       std::chrono::duration_cast<std::chrono::microseconds>(took),
                       fClient,
                       {}};
      TOrvaneServer_Form::AppendLogEscaped(entry.Excerpt,
                                           std::string_view(fMessage).substr(0, CONST_SLOWLOG_EXCERPT_BYTES));
      if (fMessage.size() > CONST_SLOWLOG_EXCERPT_BYTES) entry.Excerpt += CutTextMark(fMessage.size());
      ServerMetrics().SlowRequest(std::move(entry));
    } catch (...) {
      // No memory for the entry: the request stays counted, the log goes without it.
    }
  }
  TRequestKind Kind = TRequestKind::Other;
  bool Answered = false;

 private:
  const std::string& fMessage;
  const std::string& fClient;
  int fExceptions;
  std::chrono::steady_clock::time_point fStart;
};

}  // namespace
std::unique_ptr<TMyDatabase> ArticlesDB;
std::unique_ptr<TMyDatabase> ClientsDB;

TOrvaneServer_Form::TOrvaneServer_Form(QWidget* parent, bool RunFormCreate)
    : QWidget(parent), fUi(std::make_unique<Ui::TOrvaneServer_Form>()) {
  fUi->setupUi(this);
  // The form description gives the client area; its place on the screen is set here.
  move(60, 181);
  Button1 = fUi->Button1;
  Button2 = fUi->Button2;
  Button3 = fUi->Button3;
  Label1 = fUi->Label1;
  Memo1 = fUi->Memo1;
  Memo1->SetMaximumLineCount(CONST_LOG_MAX_LINES);

  ConnectButton(Button1, &TOrvaneServer_Form::Button1Click);
  ConnectButton(Button2, &TOrvaneServer_Form::Button2Click);
  ConnectButton(Button3, &TOrvaneServer_Form::Button3Click);
  LTCPComponent1.OnAccept = [this](TLSocket* s) { LTCPComponent1Connect(s); };
  LTCPComponent1.OnReceive = [this](TLSocket* s) { LTCPComponent1Receive(s); };
  LTCPComponent1.OnDisconnect = [this](TLSocket* s) { LTCPComponent1Disconnect(s); };
  LTCPComponent1.OnMessageCut = [this](TLSocket* s, int64_t n) { LTCPComponent1MessageCut(s, n); };
  LTCPComponent1.OnReceiveAhead = [this](std::span<const std::string_view> m) {
    LTCPComponent1ReceiveAhead(m);
  };
  LTCPComponent1.OnBeforeSend = [this] { CommitJournal(); };
  LTCPComponent1.OnRefuse = [this](const std::string& Address) { AppendLog(CONST_LOG_REFUSED, Address); };

  fLogTimer.setSingleShot(true);
  fLogTimer.setInterval(CONST_LOG_FLUSH_MS);
  QObject::connect(&fLogTimer, &QTimer::timeout, this, [this] { FlushLog(); });

  // The dispatch table.
  AddDispatchRow("GET", {[this](pugi::xml_node n, std::string_view p) { return Get(n, p); },
                         [](const std::string& r) { return SM.MonTrimView(r, ';'); }, std::nullopt});
  AddDispatchRow("PUT", {[this](pugi::xml_node n, std::string_view p) { return Put(n, p); },
                         [](const std::string& r) { return std::string_view(r); }, TJournalRecordKind::Put});
  AddDispatchRow("DELETE",
                 {[this](pugi::xml_node n, std::string_view p) { return Delete(n, p); },
                  [](const std::string&) { return std::string_view(); }, TJournalRecordKind::Delete});

  fJournalTimer.setInterval(CONST_JOURNAL_INTERVAL_MS);
  QObject::connect(&fJournalTimer, &QTimer::timeout, this, [this] { JournalTick(); });

  if (RunFormCreate) HandlerGuard().Run([this] { FormCreate(); });
}

TOrvaneServer_Form::~TOrvaneServer_Form() {
  if (fJournal) {
    // The changes not yet written go to the journal before the server ends;
    // the replies still held then go out without waiting for it again.
    try {
      fJournal->SyncWritten();
    } catch (const std::exception& e) {
      JournalFailed(e);
    }
    LTCPComponent1.OnBeforeSend = nullptr;
  }
  // The log's last lines, not yet flushed, reach the standard error too.
  if (fOptions.LogStderr && !fPendingLog.empty()) WriteStandardErrorAsync(AnsiToUtf8(fPendingLog));
  if (fDataFolderLock >= 0) ::close(fDataFolderLock);
}

int RunServerWindow(const TServerOptions& Options) {
  TOrvaneServer_Form form(nullptr, /*RunFormCreate=*/false);
  form.SetServerOptions(Options);
  SetReportsToLog(Options.Reports == TReportMode::Log);
  HandlerGuard().Run([&form] { form.FormCreate(); });
  if (form.StartRefused()) return CONST_EXIT_START_REFUSED;
  // The bound holds for what requests and imports add, so it may be set
  // once the start-up has read the document (which loads whatever its size);
  // the journal's replay has set it already.
  form.MainDB.SetDocumentLimit(Options.DocumentLimit);
  // The admin commands, only when the admin listener is asked for.
  std::unique_ptr<TAdminCommands> admin;
  if (Options.Admin) {
    admin = std::make_unique<TAdminCommands>(form);
    if (std::string error; !admin->Open(error)) {
      std::fprintf(stderr, "admin commands: %s\n", error.c_str());
      admin.reset();
    }
  }
  OrvaneServer_Form = &form;
  form.show();
  // SIGTERM closes the window and leaves every loop, a box's nested one too.
  const TServiceSession service(form.LTCPComponent1.Listening(), EndsCleanlyOnTerm(Options),
                                Options.Journal != TJournalMode::Off, [&form] {
                                  form.close();
                                  QCoreApplication::exit(0);
                                });
  const int status = QApplication::exec();
  OrvaneServer_Form = nullptr;
  return status;
}

void TOrvaneServer_Form::ConnectButton(QPushButton* Button, void (TOrvaneServer_Form::*Handler)()) {
  QObject::connect(Button, &QPushButton::clicked, this, [this, Handler] {
    // A click never runs in the middle of another handler.
    if (HandlerGuard().Busy()) return;
    HandlerGuard().Run([this, Handler] { (this->*Handler)(); });
  });
}

void TOrvaneServer_Form::Button1Click() {
  RunImport(CONST_ARTICLESDB_FILENAME, ArticlesDB, CONST_ARTICLES_IMPORT);
}

void TOrvaneServer_Form::Button2Click() {
  RunImport(CONST_CLIENTSDB_FILENAME, ClientsDB, CONST_CLIENTS_IMPORT);
}

void TOrvaneServer_Form::RunImport(std::string_view TableFile, std::unique_ptr<TMyDatabase>& Holder,
                                   const TImportPlan& Plan) {
  const THeapKeptFree keptFree;
  TServiceImportStatus serviceStatus(TableFile);
  // A table that cannot be loaded throws here and leaves Holder as it was.
  Holder = TMyDatabase::Create(std::string(TableFile));

  // The label is repainted at once, without running the event loop: no
  // request or click may run in the middle of an import. It takes the row's
  // text only when the text can be seen: before a repaint, before a box is
  // shown over the window (a report of the import's, the error that ends
  // it), and when the import ends: setting a label's text costs far more
  // than a row.
  QElapsedTimer sinceRepaint;
  qsizetype fittedLength = 0;
  int32_t row = 0, rows = 0, shownRow = 0;
  const auto showRow = [&] {
    if (row == shownRow) return;
    shownRow = row;
    const QString text = QString::number(row) + QLatin1Char('/') + QString::number(rows);
    Label1->setText(text);
    // The label grows to show its whole text (17/250 fits its first width,
    // 80362/150000 does not); it keeps its place and never shrinks. Measured
    // only when the text gets longer.
    if (text.size() > fittedLength) {
      fittedLength = text.size();
      if (Label1->sizeHint().width() > Label1->width())
        Label1->resize(Label1->sizeHint().width(), Label1->height());
    }
  };
  const auto progress = [&](int32_t i, int32_t n) {
    row = i;
    rows = n;
    // The clock only every CONST_PROGRESS_CLOCK_ROWS rows (see there).
    if (i == n || !sinceRepaint.isValid() ||
        (i % CONST_PROGRESS_CLOCK_ROWS == 0 && sinceRepaint.elapsed() >= CONST_PROGRESS_REPAINT_MS)) {
      showRow();
      repaint();
      ServiceKeepAlive();  // the loop is held, but the import goes on
      sinceRepaint.start();
    }
  };
  const TBeforeModalBox beforeBox(showRow);
  TOrvaneStore::TSaveOptions save;
  if (fJournal) {
    // The journal's next generation begins over the new file before it
    // replaces the old one (see TJournal::BeginImportGeneration).
    save.BeforeReplace = [this](const TFileDigest& Saved) { fJournal->BeginImportGeneration(Saved); };
  }
  // A new generation ends the snapshot child of the one before (its
  // descriptor closed, its number free for another file): its notifier goes.
  struct TForgetEndedSnapshot {
    TOrvaneServer_Form* Form;
    ~TForgetEndedSnapshot() {
      if (Form->fSnapshotNotifier && Form->fJournal && Form->fJournal->SnapshotReadyFd() < 0) {
        Form->fSnapshotNotifier->setEnabled(false);
        Form->fSnapshotNotifier.release()->deleteLater();
      }
    }
  } forgetEnded{this};
  // Counted however the import ends: the document may have changed.
  struct TCountImport {
    bool Ok = false;
    ~TCountImport() { ServerMetrics().ImportEnded(Ok); }
  } counted;
  try {
    ImportTable(MainDB, *Holder, Plan, progress, std::string(CONST_DB_FILENAME), save);
    ForgetUnsavedChanges();  // the file holds them now
    serviceStatus.Succeeded();
    if (fJournal) fJournal->EndImportGeneration();
    counted.Ok = true;
  } catch (const EJournalFailed& e) {
    JournalFailed(e);
  } catch (...) {
    showRow();  // the row it failed on, under the error the guard shows next
    // What the import changed before it failed is in memory only, in
    // neither the file nor the journal: a snapshot keeps it.
    if (fJournal) {
      try {
        fJournal->SnapshotNow(MainDB);
        ServerMetrics().SnapshotEnded(true);  // a failed one ends the process
      } catch (const std::exception& e) {
        JournalFailed(e);
      }
    }
    throw;
  }
}

void TOrvaneServer_Form::Button3Click() {
  // Without a document read at start-up there is nothing to count. A document
  // whose last node a request removed is counted: 0.
  if (!MainDB.DocumentRead()) return;
  M.Show(GetMaxChilds(MainDB.DocumentNode()));
}

void TOrvaneServer_Form::FormCreate() {
  LockDataFolder();
  if (fOptions.Admin) OpenAdminListener();
  try {
    MainDB.LoadFromFile(std::string(CONST_DB_FILENAME));
  } catch (const std::exception& e) {
    // The box may have no one to see it: the standard error says it too.
    WriteStandardErrorLine(ErrorReportText(e.what()).toStdString());
    throw;
  }
  OpenJournal();
  ArticlesDB = TMyDatabase::Create(std::string(CONST_ARTICLESDB_FILENAME));
  LTCPComponent1.SetAllowed(fOptions.Allow);
  // The port held by the service manager, when it hands it over.
  const THandedSocket handed = TakeHandedListeningSocket(CONST_LISTEN_PORT);
  if (!handed.Problem.empty()) FailStartUp(std::string(CONST_HANDED_SOCKET_REFUSED) + handed.Problem);
  if (handed.Descriptor >= 0) {
    if (!LTCPComponent1.ListenOn(handed.Descriptor))
      FailStartUp(std::string(CONST_HANDED_SOCKET_REFUSED) + LTCPComponent1.ListenError());
  } else if (!LTCPComponent1.Listen(CONST_LISTEN_PORT, std::string(CONST_LISTEN_ADDRESS))) {
    FailStartUp(std::string(CONST_LISTEN_FAILED) + LTCPComponent1.ListenError());
  }
}

namespace {

// The messenger of a replay: no box, each report a line of the standard
// error (the first CONST_REPLAY_REPORT_LINES of them), all counted.
class TReplaySink final : public TMessengerSink {
 public:
  bool HasTrace() const override { return false; }
  void TraceLine(const std::string&) override {}
  void RefreshTrace() override {}
  void ShowBox(const std::string& line) override {
    if (++fReports <= CONST_REPLAY_REPORT_LINES)
      std::fprintf(stderr, "journal: replay report: %s\n", line.c_str());
  }
  uint64_t Reports() const { return fReports; }

 private:
  uint64_t fReports = 0;
};

std::string JournalFolderPath() {
  return std::string(CONST_DATA_FOLDER) + "/" + std::string(CONST_JOURNAL_FOLDER);
}

}  // namespace

void TOrvaneServer_Form::OpenJournal() {
  if (fOptions.Journal == TJournalMode::Off) {
    struct stat st {};
    if (::stat(JournalFolderPath().c_str(), &st) == 0)
      WriteStandardErrorLine("journal: " + JournalFolderPath() +
                             " holds a journal that this start does not replay (--journal=off): the "
                             "changes it keeps are not in the document; they would be replayed by a start "
                             "with --journal=always or --journal=interval over the same document file");
    return;
  }
  TJournal::TSettings settings;
  settings.Mode = fOptions.Journal;
  settings.DataFolder = std::string(CONST_DATA_FOLDER);
  settings.DocFileName = std::string(CONST_DB_FILENAME);
  settings.SnapshotBytes = fOptions.JournalSnapshotBytes;
  settings.Files = fOptions.JournalFiles;
  fJournal = std::make_unique<TJournal>(settings);
  TReplaySink sink;
  TMessengerSink* const previous = SetMessengerSink(&sink);
  TJournalRecovery recovery;
  try {
    recovery = fJournal->Open(MainDB, fOptions.DocumentLimit, [](const std::string& Error) {
      std::fprintf(stderr, "journal: replayed request failed: %s\n", Error.c_str());
    });
  } catch (const EJournalFailed& e) {
    SetMessengerSink(previous);
    JournalFailed(e);
  } catch (const std::exception& e) {
    SetMessengerSink(previous);
    fJournal.reset();
    // Refused as a document that cannot be read is: nothing listens.
    WriteStandardErrorLine(e.what());
    throw;
  }
  SetMessengerSink(previous);
  if (recovery.TornTail) {
    // The kept file is named after the journal and the byte of the cut.
    const std::string& kept = recovery.TornKeptIn;
    const size_t mark = kept.rfind(".cut-");
    const std::string journal = mark == std::string::npos ? kept : kept.substr(0, mark);
    const std::string at = mark == std::string::npos ? "?" : kept.substr(mark + 5);
    WriteStandardErrorLine("journal: torn tail cut from " + journal + " at byte " + at + " (" +
                           recovery.TornReason + "): " + std::to_string(recovery.TornBytes) +
                           " bytes kept in " + kept);
  }
  std::string files;
  for (const std::string& f : recovery.Replayed) files += (files.empty() ? "" : ", ") + f;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", recovery.Seconds);
  WriteStandardErrorLine("journal: replayed " + std::to_string(recovery.Records) + " records (" +
                         std::to_string(recovery.Failed) + " failed) from " +
                         (files.empty() ? std::string("no journal") : files) + " over " + recovery.Base +
                         " in " + seconds + " s; " + std::to_string(sink.Reports()) + " reports");
  // A reply that shows a change then waits for the journal's sync: such
  // replies are gathered, so that more of them share one. Replies of turns
  // that changed nothing (GETs alone) leave as without the journal.
  if (fOptions.Journal == TJournalMode::Always)
    LTCPComponent1.SetReplyGather([this] { return fJournal && fJournal->Pending(); });
  fJournalTimer.start();
}

void TOrvaneServer_Form::SnapshotJournalNow() {
  if (!fJournal) return;
  try {
    fJournal->SnapshotNow(MainDB);
    ServerMetrics().SnapshotEnded(true);  // a failed one ends the process
  } catch (const EJournalFailed& e) {
    JournalFailed(e);
  }
  if (fSnapshotNotifier && fJournal->SnapshotReadyFd() < 0) {
    fSnapshotNotifier->setEnabled(false);
    fSnapshotNotifier.release()->deleteLater();
  }
}

void TOrvaneServer_Form::CommitJournal() {
  if (!fJournal || !fJournal->Pending()) return;
  try {
    const TSyncTimer timer(*fJournal);
    fJournal->Commit();
  } catch (const std::exception& e) {
    JournalFailed(e);
  }
}

void TOrvaneServer_Form::JournalTick() {
  if (!fJournal) return;
  try {
    if (fJournal->Mode() == TJournalMode::Interval) {
      const TSyncTimer timer(*fJournal);
      fJournal->SyncWritten();
    }
    // Not in the nested loop of a handler's box: an import may be half done.
    if (!HandlerGuard().Busy() && fJournal->SnapshotDue()) {
      fJournal->StartSnapshot(MainDB);
      if (fJournal->SnapshotReadyFd() < 0) {
        SnapshotEnded();
      } else {
        fSnapshotNotifier =
            std::make_unique<QSocketNotifier>(fJournal->SnapshotReadyFd(), QSocketNotifier::Read);
        QObject::connect(fSnapshotNotifier.get(), &QSocketNotifier::activated, this,
                         [this] { SnapshotEnded(); });
      }
    }
  } catch (const EJournalFailed& e) {
    JournalFailed(e);
  } catch (const std::exception& e) {
    // No snapshot now (no process could be made, say): the journal goes on
    // growing and the next tick tries again.
    AppendLog("journal: snapshot not started: ", e.what());
    WriteStandardErrorLine(std::string("journal: snapshot not started: ") + e.what());
  }
}

void TOrvaneServer_Form::SnapshotEnded() {
  if (fSnapshotNotifier) fSnapshotNotifier->setEnabled(false);
  std::string failure;
  try {
    failure = fJournal->FinishSnapshot();
  } catch (const std::exception& e) {
    JournalFailed(e);
  }
  if (fSnapshotNotifier) fSnapshotNotifier.release()->deleteLater();
  ServerMetrics().SnapshotEnded(failure.empty());
  if (!failure.empty()) {
    AppendLog("journal: snapshot failed: ", failure);
    WriteStandardErrorLine("journal: snapshot failed: " + failure);
  }
}

void TOrvaneServer_Form::JournalFailed(const std::exception& Error) {
  const std::string text = std::string(Error.what()) + "; the server stops (exit status " +
                           std::to_string(CONST_EXIT_JOURNAL_FAILED) +
                           ") without acknowledging any later change; its next start replays the journal";
  AppendLog(text, {});
  FlushLog();
  WriteStandardErrorLine(text);
  // Nothing more may leave: no held reply, no destructor that sends. A
  // snapshot child is ended with the journal.
  fJournal.reset();
  DrainStandardErrorAsync(CONST_STDERR_EXIT_DRAIN);  // the log and reports handed over
  std::_Exit(CONST_EXIT_JOURNAL_FAILED);
}

void TOrvaneServer_Form::LockDataFolder() {
  const std::string folder(CONST_DATA_FOLDER);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // No folder, no files: the read reports the document missing.
    if (error == ENOENT || error == ENOTDIR) return;
    fStartRefused = true;
    FailStartUp(std::string(CONST_DATA_FOLDER_NOT_LOCKED) + std::strerror(error));
  }
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    fStartRefused = true;
    if (error == EWOULDBLOCK) FailStartUp(std::string(CONST_DATA_FOLDER_IN_USE));
    FailStartUp(std::string(CONST_DATA_FOLDER_NOT_LOCKED) + std::strerror(error));
  }
  fDataFolderLock = fd;
}

void TOrvaneServer_Form::OpenAdminListener() {
  fAdmin = std::make_unique<TAdminListener>(
      TAdminProbes{[this] { return NotReadyReasons(); }, [this] { return MetricsReport(); },
                   [] { return SlowLogText(ServerMetrics().SlowLog()); }});
  if (fAdmin->Listen(*fOptions.Admin)) return;
  const std::string why = fAdmin->ListenError();
  fAdmin.reset();
  FailStartUp(std::string(CONST_ADMIN_HTTP_LISTEN_FAILED) + fOptions.Admin->Address + ":" +
              std::to_string(fOptions.Admin->Port) + ": " + why);
}

std::vector<std::string> TOrvaneServer_Form::NotReadyReasons() {
  TReadiness r;
  r.DocumentLoaded = MainDB.DocumentRead();
  r.Listening = LTCPComponent1.Listening();
  r.JournalAsked = fOptions.Journal != TJournalMode::Off;
  r.JournalOpen = fJournal != nullptr;
  r.JournalFolder = JournalFolderPath();
  if (const std::optional<TOpenBox> box = OpenBox()) {
    r.BoxSince = box->Since;
    r.BoxText = box->Text;
  }
  return ReadinessReasons(r);
}

std::string TOrvaneServer_Form::MetricsReport() {
  TServerGauges g;
  g.DocumentLoaded = MainDB.DocumentRead();
  const uint64_t changes = ServerMetrics().Changes();
  if (!fNodeCount || fNodeCount->first != changes)
    fNodeCount.emplace(changes, CountDocumentNodes(MainDB.DocumentNode()));
  g.DocumentNodes = fNodeCount->second;
  g.DocumentBytes = MainDB.DocumentHeld();
  g.ResidentBytes = ResidentMemoryBytes();
  g.ReportsShown = ReportsShown();
  g.ReportsLogged = ReportsLogged();
  g.BoxOpen = OpenBox().has_value();
  if (fJournal) {
    g.JournalOn = true;
    g.JournalRecords = fJournal->NextSeq() - 1;
    g.JournalGenerationBytes = fJournal->GenerationBytes();
    g.JournalSyncs = fJournal->Syncs();
  }
  return MetricsText(ServerMetrics(), g);
}

void TOrvaneServer_Form::FailStartUp(const std::string& Text) {
  AppendLog(Text, {});
  FlushLog();
  // The window may have no one to see it (a service, no display): the
  // standard error keeps the reason for whoever started the server.
  WriteStandardErrorLine(Text);
  throw std::runtime_error(Text);
}

void TOrvaneServer_Form::WriteStandardErrorLine(const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  std::fflush(stderr);
}

void TOrvaneServer_Form::LTCPComponent1Connect(TLSocket* ASocket) {
  AppendLog("Connexion de ", ASocket->PeerAddress());
}

void TOrvaneServer_Form::LTCPComponent1Disconnect(TLSocket* ASocket) {
  AppendLog("Deconnexion de ", ASocket->PeerAddress());
}

void TOrvaneServer_Form::LTCPComponent1MessageCut(TLSocket* ASocket, int64_t Dropped) {
  AppendLog("Requete tronquee de ",
            ASocket->PeerAddress() + " : " + std::to_string(Dropped) + " octets ignores");
}

void TOrvaneServer_Form::LTCPComponent1Receive(TLSocket* ASocket) {
  std::string& Msg = fMessage;
  LTCPComponent1.GetMessage(Msg, ASocket);
  AppendLog("Recu Requete : ", Msg);
  TRequestCount counted(Msg, ASocket->PeerAddress());

  // The request's boxes wait until its operation has ended, each distinct
  // text shown once with its count, and all before the reply. An error that
  // ends the request leaves through the gathering's end, which shows them
  // before the error's own report.
  TReportGathering reports;
  const std::string_view ReqId = SM.FieldViewWithEscapeChars(Msg, 1, CONST_USUAL_LIST_SEPARATOR);
  SetReportContext(ReqId, ASocket->PeerAddress());  // cleared by the guard
  const std::string_view Instruction = SM.FieldViewWithEscapeChars(Msg, 2, CONST_USUAL_LIST_SEPARATOR);
  const std::string_view ThePath = SM.FieldViewWithEscapeChars(Msg, 3, CONST_USUAL_LIST_SEPARATOR);

  counted.Kind = RequestKindOf(Instruction);
  const auto row = fDispatch.find(Instruction);
  if (row == fDispatch.end()) return;
  // A copy: the operation may change the table (it never does in the server).
  const TDispatchRow dispatch = row->second;
  // Kept whatever the outcome: a replay makes the same change, partial ones
  // included (every bound of a request is counted, never timed).
  if (fJournal && dispatch.Journaled) fJournal->Append(*dispatch.Journaled, ThePath);
  if (dispatch.Journaled) CountUnsavedChange();
  const std::string result = dispatch.Operation(MainDB.StartNode(), ThePath);
  const std::string_view text = dispatch.ReplyText(result);
  std::string& reply = fReply;
  reply.assign(ReqId).append(1, CONST_USUAL_LIST_SEPARATOR).append(text);
  reports.Show();
  counted.Answered = LTCPComponent1.SendMessage(reply, ASocket) > 0;
  // A large reply does not keep its memory past its request. (The message's
  // goes back to the endpoint with the next request's, which releases it.)
  if (reply.capacity() > CONST_KEPT_REQUEST_BUFFER) std::string().swap(reply);
}

void TOrvaneServer_Form::LTCPComponent1ReceiveAhead(std::span<const std::string_view> Messages) {
  fAheadPaths.clear();
  // Each path cut as the dispatch will cut it.
  for (const std::string_view m : Messages)
    fAheadPaths.push_back(SM.FieldViewWithEscapeChars(m, 3, CONST_USUAL_LIST_SEPARATOR));
  MainDB.ReadAhead(fAheadPaths);
}

namespace {

// The bytes that the log shows escaped: the C0 control characters, DEL, and
// the five bytes that Windows-1252 leaves unassigned (they become C1 control
// characters in the log's text).
constexpr bool IsLogControl(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

// True when a backslash shown just before the byte c would read as the start
// of an escape: c is one of the escape letters, a backslash, or a byte that is
// shown escaped (whose form starts with a backslash).
constexpr bool ContinuesAnEscape(unsigned char c) {
  return c == '\\' || c == 'r' || c == 'n' || c == 't' || c == 'x' || IsLogControl(c);
}

}  // namespace

void TOrvaneServer_Form::AppendLogEscaped(std::string& Out, std::string_view Text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the bytes not yet appended, shown as they are
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    const bool doubledBackslash =
        c == '\\' && i + 1 < Text.size() && ContinuesAnEscape(static_cast<unsigned char>(Text[i + 1]));
    if (!doubledBackslash && !IsLogControl(c)) continue;
    Out.append(Text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\\': Out += "\\\\"; break;
      case '\r': Out += "\\r"; break;
      case '\n': Out += "\\n"; break;
      case '\t': Out += "\\t"; break;
      default:
        Out += "\\x";
        Out += kHex[c >> 4];
        Out += kHex[c & 0xF];
    }
  }
  Out.append(Text.substr(plain));
}

void TOrvaneServer_Form::AppendLogExcerpt(std::string& Out, std::string_view Msg) {
  if (Msg.size() <= CONST_LOG_MAX_MESSAGE_BYTES) {
    AppendLogEscaped(Out, Msg);
    return;
  }
  AppendLogEscaped(Out, Msg.substr(0, CONST_LOG_MAX_MESSAGE_BYTES));
  Out += CutTextMark(Msg.size());
}

std::string TOrvaneServer_Form::EscapeRequestChars(std::string_view ACh) const {
  return orvane::EscapeRequestChars(ACh);
}

std::string TOrvaneServer_Form::UnescapeRequestChars(std::string_view ACh) const {
  return orvane::UnescapeRequestChars(ACh);
}

std::string TOrvaneServer_Form::Get(pugi::xml_node FromNode, std::string_view APath) {
  if (!FromNode) return {};
  return MainDB.Get(FromNode, APath);
}

std::string TOrvaneServer_Form::Put(pugi::xml_node FromNode, std::string_view APath) {
  if (!FromNode) return {};
  return MainDB.Put(FromNode, APath);
}

std::string TOrvaneServer_Form::Delete(pugi::xml_node FromNode, std::string_view APath) {
  if (!FromNode) return {};
  return MainDB.Delete(FromNode, APath);
}

int32_t TOrvaneServer_Form::GetMaxChilds(pugi::xml_node ANode) const {
  if (!ANode) return 0;
  return MainDB.GetMaxChilds(ANode);
}

void TOrvaneServer_Form::AddDispatchRow(const std::string& Word, TDispatchRow Row) {
  fDispatch[Word] = std::move(Row);
}

void TOrvaneServer_Form::AppendLog(std::string_view Prefix, std::string_view Text) {
  fPendingLog += Prefix;
  AppendLogExcerpt(fPendingLog, Text);
  fPendingLog += '\n';
  if (!fLogTimer.isActive()) fLogTimer.start();
}

void TOrvaneServer_Form::FlushLog() {
  fLogTimer.stop();
  if (fPendingLog.empty()) return;
  if (fOptions.LogStderr) WriteStandardErrorAsync(AnsiToUtf8(fPendingLog));
  Memo1->AppendLines(fPendingLog);
  fPendingLog.clear();
}

}  // namespace orvane
