// The journal through power cuts, kills and failing disks: a workload of
// PUTs, DELETEs, snapshots and imports runs against a store with its journal
// over TCrashFiles. A power cut at each of its syncs in turn, then recovery
// from what the disk could hold, must give the document as it was after some
// prefix of the changes, never fewer than were acknowledged; so must a second
// cut while the recovered server starts and goes on. A kill at each sync
// must lose nothing that was written, and a cut after the restart nothing
// that the restart replayed. Write and sync failures must stop the journal
// before anything more is acknowledged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ldatabase_unit.h"
#include "core/orvaneimport_unit.h"
#include "core/orvanejournal_unit.h"
#include "core/orvanestore_unit.h"
#include "core/orvanexml_writer.h"
#include "tests/journal_crash_files.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::TCrashFiles;

// The records' bytes past which a snapshot is due: small, so that several
// are taken inside the workload.
constexpr uint64_t kSnapshotBytes = 1024;
// The document's bound given to Open: the workload's large PUT and its
// second import go past it.
constexpr uint64_t kDocumentLimit = 160u << 10;

std::string Text(const TOrvaneStore& Store) {
  std::string out;
  WriteXmlDocument(Store.DocumentNode(), [&](std::string_view Piece) { out += Piece; });
  return out;
}

void WriteFile(const fs::path& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// Where the runs' folders go: TMPDIR when set, else a memory file system
// when there is one. What survives a cut is the layer's to say, so the
// disk's own flushes (a rename over a file makes some file systems write
// its data) would only cost time.
fs::path ScratchFolder() {
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// A fresh copy of the folder From at To.
void CopyFolder(const std::string& From, const std::string& To) {
  fs::remove_all(To);
  fs::create_directories(fs::path(To).parent_path());
  fs::copy(From, To, fs::copy_options::recursive);
}

// A few articles, clients and stock lots.
std::string InitialDocument() {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<globaldb>\n<articles>\n";
  for (int i = 0; i < 40; ++i) {
    const std::string cip = std::to_string(100 + i);
    x += "<article cip=\"" + cip + "\"><cip>" + cip + "</cip><designation>ARTICLE " + cip +
         "</designation><prix_vente>" + std::to_string(i) + ",50</prix_vente></article>\n";
  }
  x += "</articles>\n<clients>\n";
  for (int i = 1; i <= 8; ++i) {
    const std::string code = "C0" + std::to_string(i);
    x += "<client code=\"" + code + "\"><code>" + code + "</code><contact>Contact " + std::to_string(i) +
         "</contact></client>\n";
  }
  x += "</clients>\n<stock>\n";
  for (int i = 1; i <= 120; ++i)
    x += "<lot n=\"" + std::to_string(i) + "\"><qty>" + std::to_string(i * 3) + "</qty></lot>\n";
  x += "</stock>\n</globaldb>\n";
  return x;
}

const char* kArticlesHeader = "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";

// Updates five articles and adds five.
std::string FirstTable() {
  std::string t = kArticlesHeader;
  for (int cip : {100, 101, 102, 103, 104, 300, 301, 302, 303, 304})
    t += std::to_string(cip) + ";IMPORT " + std::to_string(cip) + ";1,00;2,00;2;0,1;34000" +
         std::to_string(cip) + "\r\n";
  return t;
}

// Rows whose designations together pass the document's bound: the import
// stops part-way.
std::string SecondTable() {
  std::string t = kArticlesHeader;
  for (int i = 0; i < 80; ++i)
    t +=
        std::to_string(400 + i) + ";" + std::string(1500, static_cast<char>('A' + i % 26)) + ";1;2;3;4;5\r\n";
  return t;
}

struct TChange {
  enum TKind { Put, Delete, Import, SnapshotNow } Kind;
  std::string Path;   // a Put or Delete's path; an import's table file name
  bool Held = false;  // a Put or Delete whose reply waits: the next change's Commit covers it
};

// Workload 0 spreads its imports and snapshots among the requests;
// workload 1 packs them so that generations follow one another closely.
constexpr int kWorkloads = 2;

std::vector<TChange> Workload(int Variant = 0) {
  std::vector<TChange> w;
  const auto put = [&](const std::string& Path) { w.push_back({TChange::Put, Path}); };
  const auto del = [&](const std::string& Path) { w.push_back({TChange::Delete, Path}); };
  const auto import = [&](const std::string& Table) { w.push_back({TChange::Import, Table}); };
  std::string chain = "chain";
  for (int i = 0; i < 300; ++i) chain += ".n";
  if (Variant == 1) {
    import("first.db");  // the first generation holds no record
    put("articles.article-cip=100.prix_vente=3,10");
    put("notes.note=" + std::string(120000, 'x'));  // past the bound, and a snapshot is due
    import("first.db");                             // while the snapshot waits for its seal
    put("articles.article-cip=200.designation=NOUVEAU");
    put("notes.note=" + std::string(120000, 'y'));
    w.push_back({TChange::SnapshotNow, ""});  // the same
    del("stock");
    import("first.db");  // two imports in a row
    import("first.db");
    put(chain + "=fin");
    put("articles.article-cip=101..article-cip=102.prix_vente=9");
    del("chain");
    import("second.db");  // stops part-way on the bound
    put("clients.client-code=C09.contact=Mme Durand");
    del("articles.article-cip=104");
    return w;
  }
  put("articles.article-cip=100.prix_vente=3,10");
  put("articles.article-cip=200.designation=NOUVEAU");
  put("articles.article-cip=200.prix_vente=1,00");
  put("clients.client-code=C09.contact=Mme Durand");
  put("articles.article-cip=101..article-cip=102.prix_vente=9");  // steps up
  put("articles.article-cip=103.a.1x=v");                         // not an XML name
  // One turn of five changes, committed together: one write of several
  // sectors.
  for (int i = 0; i < 4; ++i)
    w.push_back({TChange::Put,
                 "articles.article-cip=" + std::to_string(130 + i) +
                     ".designation=" + std::string(700, static_cast<char>('a' + i)),
                 true});
  del("articles.article-cip=134.prix_vente");
  del("articles.article-cip=104.prix_vente");
  for (int i = 0; i < 8; ++i)
    put("articles.article-cip=" + std::to_string(105 + i) + ".prix_vente=" + std::to_string(i) + ",99");
  put(chain + "=fin");  // a chain of 300 elements
  w.push_back({TChange::Import, "first.db"});
  del("stock");                                   // a subtree of 480 nodes
  put("notes.note=" + std::string(120000, 'x'));  // past the document's bound
  for (int i = 0; i < 8; ++i)
    put("clients.client-code=C0" + std::to_string(1 + i) + ".contact=Appel " + std::to_string(i));
  del("chain");                // a deep subtree
  del("articles...globaldb");  // the document element: refused
  w.push_back({TChange::SnapshotNow, ""});
  for (int i = 0; i < 6; ++i) {
    put("articles.article-cip=" + std::to_string(300 + i % 5) + ".poids=" + std::to_string(i));
    del("articles.article-cip=" + std::to_string(120 + i));
  }
  w.push_back({TChange::Import, "second.db"});
  for (int i = 0; i < 5; ++i) put("clients.client-code=C10.contact=Suite " + std::to_string(i));
  del("clients.client-code=C10.contact");
  return w;
}

// What one run of the workload did.
struct TRun {
  std::shared_ptr<const std::vector<std::string>> States;  // (*States)[P]: the document after P changes
  size_t Made = 0;                                         // changes run (their records may be on disk)
  size_t Acked = 0;                                        // changes a client was told about
  size_t Written = 0;   // changes whose Commit returned: a crash of the process keeps them
  std::string Stopped;  // the EJournalFailed that ended the run
  std::string Fault;    // anything the journal threw that it must not
  size_t XmlErrors = 0, BudgetErrors = 0, ImportsDone = 0, ImportsFailed = 0;
  size_t Snapshots = 0, SnapshotsNow = 0;
  size_t SnapshotsOvertaken = 0;  // begun, then overtaken by an import or SnapshotNow before their seal
  std::vector<std::string> SnapshotFailures;
  std::string CallsAfterFailure;  // the calls that did not throw EJournalFailed again
};

// Once the journal has failed, each call throws EJournalFailed again.
std::string CallsThatGoOn(TJournal& Journal) {
  std::string goOn;
  const auto probe = [&](const char* Name, const std::function<void()>& Call) {
    try {
      Call();
      goOn += std::string(" ") + Name;
    } catch (const EJournalFailed&) {
    } catch (const std::exception& e) {
      goOn += std::string(" ") + Name + " (" + e.what() + ")";
    }
  };
  probe("Append", [&] { Journal.Append(TJournalRecordKind::Put, "after.failure=1"); });
  probe("Commit", [&] { Journal.Commit(); });
  probe("SyncWritten", [&] { Journal.SyncWritten(); });
  return goOn;
}

class JournalCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (ScratchFolder() / "orvane_journal_crash_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    fDir = templ;
    WriteFile(fDir / "first.db", FirstTable());
    WriteFile(fDir / "second.db", SecondTable());
  }
  void TearDown() override { fs::remove_all(fDir); }

  // A fresh data folder holding the initial document.
  std::string NewData(const std::string& Name) {
    const fs::path data = fDir / Name / "Data";
    fs::remove_all(fDir / Name);
    fs::create_directories(data);
    WriteFile(data / "globaldb.xml", InitialDocument());
    return data.string();
  }

  static TJournal::TSettings Settings(TJournalMode Mode, const std::string& Data, TFileLayer* Files) {
    TJournal::TSettings s;
    s.Mode = Mode;
    s.DataFolder = Data;
    s.DocFileName = Data + "/globaldb.xml";
    s.SnapshotBytes = kSnapshotBytes;
    s.ForkSnapshots = false;
    s.Files = Files;
    return s;
  }

  // Runs the workload on Data through Files, as the server runs requests:
  // each change appended, run on the store (its exception caught: it still
  // counts), then committed before its reply.
  // With Known (the states of a run of the same workload that nothing
  // stopped), the states are not written again: the run only checks that
  // its document at the end is Known's at the same place.
  TRun RunWorkload(TJournalMode Mode, const std::string& Data, TCrashFiles& Files, int Variant = 0,
                   std::shared_ptr<const std::vector<std::string>> Known = nullptr) {
    TRun r;
    TOrvaneStore store;
    store.LoadFromFile(Data + "/globaldb.xml");
    auto states = std::make_shared<std::vector<std::string>>();
    const auto record = [&] {
      if (!Known) states->push_back(Text(store));
    };
    record();
    TJournal journal(Settings(Mode, Data, &Files));
    Run(r, store, journal, Mode, Data, Files, Variant, record);
    r.States = Known ? Known : states;
    if (Known && (r.Made >= Known->size() || Text(store) != (*Known)[r.Made]))
      r.Fault +=
          " the run went another way than the one it was compared with, at change " + std::to_string(r.Made);
    return r;
  }

  void Run(TRun& r, TOrvaneStore& store, TJournal& journal, TJournalMode Mode, const std::string& Data,
           TCrashFiles& Files, int Variant, const std::function<void()>& record) {
    const auto acknowledge = [&] { r.Acked = r.Written = r.Made; };
    try {
      journal.Open(store, kDocumentLimit);
    } catch (const EJournalFailed& e) {
      r.Stopped = std::string("Open: ") + e.what();
      return;
    } catch (const std::exception& e) {
      r.Fault = std::string("Open threw what is no EJournalFailed: ") + e.what();
      return;
    }
    bool snapshotOpen = false;
    int sinceSnapshot = 0, sinceSync = 0;
    const std::vector<TChange> changes = Workload(Variant);
    for (size_t i = 0; i < changes.size(); ++i) {
      const TChange& c = changes[i];
      const std::string where = "change " + std::to_string(i + 1) + ": ";
      try {
        switch (c.Kind) {
          case TChange::Put:
          case TChange::Delete: {
            journal.Append(c.Kind == TChange::Put ? TJournalRecordKind::Put : TJournalRecordKind::Delete,
                           c.Path);
            try {
              if (c.Kind == TChange::Put)
                store.Put(store.StartNode(), c.Path);
              else
                store.Delete(store.StartNode(), c.Path);
            } catch (const EXmlError&) {
              ++r.XmlErrors;
            } catch (const ERequestBudget&) {
              ++r.BudgetErrors;
            }
            record();
            ++r.Made;
            if (c.Held) continue;  // one turn: its records go out in one write
            journal.Commit();
            r.Written = r.Made;
            if (Mode == TJournalMode::Always) acknowledge();
            if (Mode == TJournalMode::Interval && ++sinceSync == 4) {
              sinceSync = 0;
              journal.SyncWritten();
              acknowledge();
            }
            break;
          }
          case TChange::Import: {
            r.SnapshotsOvertaken += snapshotOpen;
            TMyDatabase table((fDir / c.Path).string());
            TOrvaneStore::TSaveOptions save;
            save.Files = &Files;
            save.BeforeReplace = [&](const TFileDigest& Saved) { journal.BeginImportGeneration(Saved); };
            bool done = true;
            try {
              ImportTable(store, table, CONST_ARTICLES_IMPORT, {}, Data + "/globaldb.xml", save);
            } catch (const EJournalFailed&) {
              record();
              ++r.Made;
              throw;
            } catch (const std::exception&) {
              done = false;
            }
            record();
            ++r.Made;
            if (done) {
              journal.EndImportGeneration();
              ++r.ImportsDone;
            } else {
              // Its changes are in memory only: in neither the file nor the journal.
              journal.SnapshotNow(store);
              ++r.ImportsFailed;
            }
            acknowledge();
            break;
          }
          case TChange::SnapshotNow:
            r.SnapshotsOvertaken += snapshotOpen;
            journal.SnapshotNow(store);
            ++r.SnapshotsNow;
            acknowledge();
            break;
        }
        if (snapshotOpen && ++sinceSnapshot == 2) {
          snapshotOpen = false;
          const std::string failure = journal.FinishSnapshot();
          if (!failure.empty()) r.SnapshotFailures.push_back(where + failure);
        } else if (!snapshotOpen && journal.SnapshotDue()) {
          journal.StartSnapshot(store);
          ++r.Snapshots;
          snapshotOpen = true;
          sinceSnapshot = 0;
        }
      } catch (const EJournalFailed& e) {
        r.Stopped = where + e.what();
        r.CallsAfterFailure = CallsThatGoOn(journal);
        return;
      } catch (const std::exception& e) {
        r.Fault = where + "the journal threw what is no EJournalFailed: " + e.what();
        return;
      }
    }
    try {
      if (snapshotOpen) {
        const std::string failure = journal.FinishSnapshot();
        if (!failure.empty()) r.SnapshotFailures.push_back("end: " + failure);
      }
      journal.SyncWritten();  // the clean close
      acknowledge();
    } catch (const EJournalFailed& e) {
      r.Stopped = std::string("end: ") + e.what();
    } catch (const std::exception& e) {
      r.Fault = std::string("end: the journal threw what is no EJournalFailed: ") + e.what();
    }
  }

  // What recovery from Data found.
  struct TRecovered {
    std::string Text;     // the document once Open returned
    std::string Error;    // of LoadFromFile or Open, or anything but EJournalFailed
    std::string Stopped;  // the EJournalFailed that ended it (a cut in this start)
    TJournalRecovery Recovery;
    bool Opened = false;
    // States[j]: the document after Open and j of the changes that went on;
    // Acked of them acknowledged.
    std::vector<std::string> States;
    size_t Acked = 0;
    std::string GoneOn;  // the document once all the changes that went on were made
  };

  // Start-up from Data through Files: the document file, then the journal.
  // When GoesOn is given, the recovered server goes on with those changes,
  // committed one by one, then synced.
  TRecovered Recover(TJournalMode Mode, const std::string& Data, const std::vector<TChange>* GoesOn = nullptr,
                     TFileLayer* Files = nullptr, uint64_t Limit = kDocumentLimit) {
    TRecovered out;
    TOrvaneStore store;
    try {
      store.LoadFromFile(Data + "/globaldb.xml");
      // Without a layer given, one that is never cut: every operation goes
      // to the system but its syncs, which here cost time and decide nothing.
      std::optional<TCrashFiles> own;
      if (!Files) Files = &own.emplace(Data);
      TJournal journal(Settings(Mode, Data, Files));
      out.Recovery = journal.Open(store, Limit);
      out.Opened = true;
      out.Text = Text(store);
      out.States.push_back(out.Text);
      if (GoesOn) {
        for (const TChange& c : *GoesOn) {
          journal.Append(c.Kind == TChange::Put ? TJournalRecordKind::Put : TJournalRecordKind::Delete,
                         c.Path);
          try {
            if (c.Kind == TChange::Put)
              store.Put(store.StartNode(), c.Path);
            else
              store.Delete(store.StartNode(), c.Path);
          } catch (const EXmlError&) {
          } catch (const ERequestBudget&) {
          }
          out.States.push_back(Text(store));
          journal.Commit();
          if (Mode == TJournalMode::Always) out.Acked = out.States.size() - 1;
        }
        journal.SyncWritten();
        out.Acked = out.States.size() - 1;
        out.GoneOn = Text(store);
      }
    } catch (const EJournalFailed& e) {
      out.Stopped = e.what();
    } catch (const std::exception& e) {
      out.Error = e.what();
    }
    return out;
  }

  fs::path fDir;
  testing::RecordingSink fSink;  // the step-up's report: no box
};

// True for the names a journal folder keeps: journal-<G>.log,
// snapshot-<G>.xml and <name>.cut-<offset>.
bool KeptName(const std::string& Name) {
  const auto digits = [](std::string_view Text) {
    return !Text.empty() && Text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view n = Name;
  const auto between = [&](std::string_view Head, std::string_view Tail) {
    return n.size() > Head.size() + Tail.size() && n.substr(0, Head.size()) == Head &&
           n.substr(n.size() - Tail.size()) == Tail &&
           digits(n.substr(Head.size(), n.size() - Head.size() - Tail.size()));
  };
  const size_t cut = n.rfind(".cut-");
  return between("journal-", ".log") || between("snapshot-", ".xml") ||
         (cut != std::string_view::npos && cut > 0 && digits(n.substr(cut + 5)));
}

// The journal folder after Open: what it holds besides the kept names.
std::vector<std::string> Leftovers(const std::string& Data) {
  std::vector<std::string> found;
  const fs::path folder = fs::path(Data) / std::string(CONST_JOURNAL_FOLDER);
  if (!fs::exists(folder)) return found;
  for (const auto& e : fs::directory_iterator(folder))
    if (!KeptName(e.path().filename().string())) found.push_back(e.path().filename().string());
  return found;
}

// The first P in [From, To] whose state is Text; -1 when none.
long MatchingPrefix(const TRun& Run, const std::string& Text, size_t From, size_t To) {
  for (size_t p = From; p <= To && p < Run.States->size(); ++p)
    if ((*Run.States)[p] == Text) return static_cast<long>(p);
  return -1;
}

const char* ModeName(TJournalMode Mode) { return Mode == TJournalMode::Always ? "always" : "interval"; }

constexpr TJournalMode kModes[] = {TJournalMode::Always, TJournalMode::Interval};

// The changes a recovered server makes before it is started again.
const std::vector<TChange> kGoesOn = {
    {TChange::Delete, "articles.article-cip=101"},
    {TChange::Delete, "articles.article-cip=400"},
    {TChange::Put, "articles.article-cip=900.designation=APRES"},
    {TChange::Put, "clients.client-code=C01.contact=Repris"},
};

TEST(TCrashFilesTest, SyncedBytesSurviveAndPendingOnesTakeEveryFate) {
  // One file synced once, then written again; a second file created and
  // renamed without a sync of the folder.
  const fs::path dir = ScratchFolder() / ("orvane_crashfiles_" + std::to_string(getpid()));
  std::map<std::string, int> seen;
  const std::string synced(700, 's'), pending(1200, 'p');
  for (uint64_t seed = 0; seed <= 200; ++seed) {
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    WriteFile(dir / "root" / "old", "OLD");
    TCrashFiles files((dir / "root").string());
    std::string name = (dir / "root" / "f.XXXXXX").string();
    int fd = -1;
    ASSERT_EQ(files.CreateTemp(name, 0640, fd), 0);
    ASSERT_EQ(files.Write(fd, synced.data(), synced.size()), 0);
    ASSERT_EQ(files.Sync(fd), 0);
    ASSERT_EQ(files.SyncFolder((dir / "root").string()), 0);
    ASSERT_EQ(files.Write(fd, pending.data(), pending.size()), 0);
    ASSERT_EQ(files.Close(fd), 0);
    ASSERT_EQ(files.Rename(name, (dir / "root" / "old").string()), 0);
    files.Crash(3, seed);
    EXPECT_EQ(files.SyncFolder((dir / "root").string()), EIO);
    EXPECT_TRUE(files.Dead());
    EXPECT_EQ(files.Unlink((dir / "root" / "old").string()), EIO) << "a dead process changes nothing";
    EXPECT_TRUE(files.Unmodelled().empty());
    const fs::path out = dir / ("out" + std::to_string(seed));
    const std::string log = files.Materialize(out.string());
    // The rename is kept or undone; the old file whole when undone.
    const std::string old = [&] {
      std::ifstream in(out / "old", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    size_t others = 0;
    for (const auto& e : fs::directory_iterator(out)) others += e.path().filename() != "old";
    if (seed == 0) {  // only what was synced: the temporary name with its first write
      EXPECT_EQ(old, "OLD") << log;
      EXPECT_EQ(others, 1u) << log;
      for (const auto& e : fs::directory_iterator(out))
        if (e.path().filename() != "old") {
          std::ifstream in(e.path(), std::ios::binary);
          EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), synced) << log;
        }
    }
    if (old == "OLD") {
      ++seen["rename undone"];
      EXPECT_EQ(others, 1u) << log;  // the temporary name, synced
    } else {
      ++seen["rename kept"];
      EXPECT_EQ(others, 0u) << log;
      ASSERT_GE(old.size(), synced.size()) << log;
      EXPECT_EQ(old.substr(0, synced.size()), synced) << "synced bytes damaged\n" << log;
      const std::string tail = old.substr(synced.size());
      if (tail.empty())
        ++seen["shorter"];
      else if (tail == pending)
        ++seen["kept"];
      else if (tail == std::string(pending.size(), '\0'))
        ++seen["zeroed"];
      else if (tail.size() == pending.size())
        ++seen["garbled or torn"];
      else
        ++seen["torn short"];
      EXPECT_LE(tail.size(), pending.size()) << log;
    }
    fs::remove_all(out);
  }
  for (const char* fate : {"rename undone", "rename kept", "shorter", "kept", "zeroed", "garbled or torn"})
    EXPECT_GT(seen[fate], 0) << fate;
  fs::remove_all(dir);
}

TEST(TCrashFilesTest, FailReturnsTheErrorOnceAndTheProcessGoesOn) {
  const fs::path dir = ScratchFolder() / ("orvane_crashfail_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  TCrashFiles files(dir.string());
  files.Fail(TCrashFiles::TOperation::Write, 2, ENOSPC, 3);
  std::string name = (dir / "f.XXXXXX").string();
  int fd = -1;
  ASSERT_EQ(files.CreateTemp(name, 0600, fd), 0);
  EXPECT_EQ(files.Write(fd, "abcdef", 6), 0);
  EXPECT_EQ(files.Write(fd, "ghijkl", 6), ENOSPC);
  EXPECT_EQ(files.FailedPath(), name);
  EXPECT_EQ(files.Write(fd, "mn", 2), 0);
  EXPECT_FALSE(files.Dead());
  EXPECT_EQ(files.Close(fd), 0);
  std::ifstream in(name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdefghimn");
  EXPECT_TRUE(files.Unmodelled().empty());
  fs::remove_all(dir);
}

// What goes around the layer is named: a file written, made or removed
// behind its back, or an operation outside the folders it models.
TEST(TCrashFilesTest, WhatGoesAroundTheLayerIsNamed) {
  const fs::path dir = ScratchFolder() / ("orvane_crasharound_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  WriteFile(dir / "root" / "kept", "K");
  WriteFile(dir / "root" / "changed", "C");
  WriteFile(dir / "root" / "gone", "G");
  TCrashFiles files((dir / "root").string());
  EXPECT_TRUE(files.Unmodelled().empty());
  WriteFile(dir / "root" / "changed", "C2");
  WriteFile(dir / "root" / "new", "N");
  fs::remove(dir / "root" / "gone");
  EXPECT_EQ(files.MakeFolder((dir / "outside").string(), 0700), 0);
  const std::vector<std::string> found = files.Unmodelled();
  const auto names = [&](const std::string& What) {
    return std::count_if(found.begin(), found.end(),
                         [&](const std::string& f) { return f.find(What) != std::string::npos; }) == 1;
  };
  EXPECT_EQ(found.size(), 4u);
  EXPECT_TRUE(names("written behind the layer: " + (dir / "root" / "changed").string()));
  EXPECT_TRUE(names("made behind the layer: " + (dir / "root" / "new").string()));
  EXPECT_TRUE(names("removed behind the layer: " + (dir / "root" / "gone").string()));
  EXPECT_TRUE(names("MakeFolder outside the modelled folders"));
  fs::remove_all(dir);
}

// The first start makes the journal's folder; a change acknowledged right
// after must survive a cut that keeps only what was synced, the folder's
// own name in the data folder included.
TEST_F(JournalCrashTest, AChangeAcknowledgedOnAFreshJournalSurvivesACut) {
  for (const TJournalMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string data = NewData("fresh");
    TCrashFiles files(data);
    TOrvaneStore store;
    store.LoadFromFile(data + "/globaldb.xml");
    const std::string before = Text(store);
    std::string acknowledged;
    {
      TJournal journal(Settings(mode, data, &files));
      journal.Open(store, kDocumentLimit);
      journal.Append(TJournalRecordKind::Put, "articles.article-cip=100.prix_vente=7,77");
      store.Put(store.StartNode(), "articles.article-cip=100.prix_vente=7,77");
      journal.Commit();
      if (mode == TJournalMode::Interval) journal.SyncWritten();
      acknowledged = Text(store);
    }
    ASSERT_NE(acknowledged, before);
    const std::string cut = (fDir / "fresh-cut" / "Data").string();
    fs::remove_all(fDir / "fresh-cut");
    const std::string log = files.Materialize(cut);
    const TRecovered recovered = Recover(mode, cut);
    EXPECT_EQ(recovered.Error, "") << log;
    EXPECT_TRUE(recovered.Text == acknowledged)
        << (recovered.Text == before ? "the change is lost" : "another document") << "\n"
        << log;
  }
}

// An import whose last step, the sync of the data folder after the rename,
// fails: the file is replaced, and the import is reported failed. The server
// then keeps its changes with a snapshot, or the journal fails and the
// server stops; either way the next start must succeed, with every change
// acknowledged (the import's own, when the journal went on).
TEST_F(JournalCrashTest, AnImportWhoseFolderSyncFailsLeavesAJournalThatStarts) {
  bool reached = false;
  for (uint64_t n = 1; n <= 40 && !reached; ++n) {
    const std::string data = NewData("import-sync");
    TCrashFiles files(data);
    files.Fail(TCrashFiles::TOperation::Sync, n, EIO);
    TOrvaneStore store;
    store.LoadFromFile(data + "/globaldb.xml");
    std::string before, imported, acknowledged, stopped;
    {
      TJournal journal(Settings(TJournalMode::Always, data, &files));
      try {
        journal.Open(store, kDocumentLimit);
        journal.Append(TJournalRecordKind::Put, "articles.article-cip=100.poids=1");
        store.Put(store.StartNode(), "articles.article-cip=100.poids=1");
        journal.Commit();
        before = Text(store);
        TMyDatabase table((fDir / "first.db").string());
        TOrvaneStore::TSaveOptions save;
        save.Files = &files;
        save.BeforeReplace = [&](const TFileDigest& Saved) { journal.BeginImportGeneration(Saved); };
        bool done = true;
        try {
          ImportTable(store, table, CONST_ARTICLES_IMPORT, {}, data + "/globaldb.xml", save);
        } catch (const EXmlError&) {
          done = false;
        }
        imported = Text(store);
        if (done)
          journal.EndImportGeneration();
        else
          journal.SnapshotNow(store);  // as the server does after a failed import
        journal.Append(TJournalRecordKind::Put, "articles.article-cip=300.poids=9");
        store.Put(store.StartNode(), "articles.article-cip=300.poids=9");
        journal.Commit();
        acknowledged = Text(store);
      } catch (const EJournalFailed& e) {
        stopped = e.what();
      }
    }
    if (files.FailedPath() != data + "/") continue;
    reached = true;
    const TRecovered recovered = Recover(TJournalMode::Always, data);
    const std::string what = "sync " + std::to_string(n) + " of " + files.FailedPath() + " failed; " +
                             (stopped.empty() ? "the journal went on" : "the journal stopped: " + stopped);
    EXPECT_EQ(recovered.Error, "") << what;
    if (stopped.empty())
      EXPECT_TRUE(recovered.Text == acknowledged) << what;
    else
      EXPECT_TRUE(recovered.Text == before || recovered.Text == imported) << what;
  }
  EXPECT_TRUE(reached) << "no sync of the data folder in the import";
}

TEST_F(JournalCrashTest, CleanRunRecoversItsLastState) {
  // What each workload is meant to exercise.
  struct TExpected {
    size_t XmlErrors, BudgetErrors, ImportsDone, ImportsFailed, Snapshots, SnapshotsOvertaken;
  };
  const TExpected expected[kWorkloads] = {{2, 1, 1, 1, 2, 0}, {0, 2, 4, 1, 2, 2}};
  for (int variant = 0; variant < kWorkloads; ++variant) {
    for (const TJournalMode mode : kModes) {
      const std::string label = std::string(ModeName(mode)) + ", workload " + std::to_string(variant);
      SCOPED_TRACE(label);
      fSink.Clear();
      const std::string data = NewData("clean");
      TCrashFiles files(data);
      const TRun run = RunWorkload(mode, data, files, variant);
      ASSERT_EQ(run.Fault, "");
      ASSERT_EQ(run.Stopped, "");
      const std::vector<TChange> changes = Workload(variant);
      EXPECT_EQ(run.Made, changes.size() -
                              std::count_if(changes.begin(), changes.end(),
                                            [](const TChange& c) { return c.Kind == TChange::SnapshotNow; }));
      EXPECT_EQ(run.Acked, run.Made);
      EXPECT_TRUE(run.SnapshotFailures.empty()) << run.SnapshotFailures.front();
      for (const std::string& u : files.Unmodelled()) ADD_FAILURE() << "unmodelled: " << u;
      const TExpected& e = expected[variant];
      EXPECT_EQ(run.XmlErrors, e.XmlErrors);
      EXPECT_EQ(run.BudgetErrors, e.BudgetErrors);
      EXPECT_EQ(run.ImportsDone, e.ImportsDone);
      EXPECT_EQ(run.ImportsFailed, e.ImportsFailed);
      EXPECT_GE(run.Snapshots, e.Snapshots);
      EXPECT_GE(run.SnapshotsOvertaken, e.SnapshotsOvertaken);
      EXPECT_FALSE(fSink.boxes.empty()) << "the step-up's report";
      std::printf(
          "[ clean %s ] %zu changes, %llu syncs, %llu writes, %zu snapshots, %zu xml errors, %zu past the "
          "budget\n",
          label.c_str(), run.Made, static_cast<unsigned long long>(files.Syncs()),
          static_cast<unsigned long long>(files.Writes()), run.Snapshots, run.XmlErrors, run.BudgetErrors);

      // What the disk holds for sure, and what the system holds.
      const std::string cut = (fDir / "clean-cut" / "Data").string();
      fs::remove_all(fDir / "clean-cut");
      const std::string log = files.Materialize(cut);
      const TRecovered fromDisk = Recover(mode, cut);
      EXPECT_EQ(fromDisk.Error, "") << log;
      EXPECT_TRUE(fromDisk.Text == run.States->back()) << log;
      const TRecovered fromLive = Recover(mode, data);
      EXPECT_EQ(fromLive.Error, "");
      EXPECT_TRUE(fromLive.Text == run.States->back());
      EXPECT_FALSE(fromLive.Recovery.TornTail) << fromLive.Recovery.TornReason;
    }
  }
}

TEST_F(JournalCrashTest, PowerCutAtEverySyncRecoversAnAcknowledgedPrefix) {
  constexpr uint64_t kSeeds = 3;  // drawn cuts for each sync, besides seed 0's
  const auto started = std::chrono::steady_clock::now();
  for (int variant = 0; variant < kWorkloads; ++variant)
    for (const TJournalMode mode : kModes) {
      const std::string label = std::string(ModeName(mode)) + ", workload " + std::to_string(variant);
      SCOPED_TRACE(label);
      uint64_t syncs = 0;
      size_t changes = 0;
      std::shared_ptr<const std::vector<std::string>> states;
      {
        const std::string data = NewData("count");
        TCrashFiles files(data);
        const TRun clean = RunWorkload(mode, data, files, variant);
        ASSERT_EQ(clean.Fault, "");
        ASSERT_EQ(clean.Stopped, "");
        syncs = files.Syncs();
        changes = clean.Made;
        states = clean.States;
      }
      ASSERT_GT(syncs, changes / 4);
      size_t crashes = 0, atMade = 0, atAcked = 0, between = 0, torn = 0, failures = 0, doubleCuts = 0;
      std::map<size_t, size_t> lostByAck;  // failures only: how far below Acked
      for (uint64_t n = 1; n <= syncs; ++n) {
        for (uint64_t seed = 0; seed <= kSeeds; ++seed) {
          const std::string data = NewData("run");
          TCrashFiles files(data);
          files.Crash(n, seed);
          const TRun run = RunWorkload(mode, data, files, variant, states);
          ++crashes;
          const std::string what = std::string(ModeName(mode)) + " crash at sync " + std::to_string(n) +
                                   " seed " + std::to_string(seed) + " (acknowledged " +
                                   std::to_string(run.Acked) + ", made " + std::to_string(run.Made) + ")";
          EXPECT_EQ(run.Fault, "") << what;
          EXPECT_TRUE(files.Dead()) << what << ": the run did not reach its sync";
          EXPECT_NE(run.Stopped, "") << what << ": no EJournalFailed after the cut";
          const std::string cut = (fDir / "cut" / "Data").string();
          fs::remove_all(fDir / "cut");
          const std::string log = files.Materialize(cut);
          TCrashFiles restart(cut);
          const TRecovered first = Recover(mode, cut, &kGoesOn, &restart);
          const bool started = first.Error.empty() && first.Stopped.empty();
          const long p = started ? MatchingPrefix(run, first.Text, run.Acked, run.Made) : -1;
          if (!started || p < 0) {
            ++failures;
            const long any = MatchingPrefix(run, first.Text, 0, run.Made);
            if (started && any >= 0) ++lostByAck[run.Acked - static_cast<size_t>(any)];
            ADD_FAILURE() << what << ": "
                          << (started ? "the recovered document is the state after " +
                                            (any >= 0 ? std::to_string(any) + " changes"
                                                      : std::string("no prefix"))
                                      : "recovery failed: " + first.Error + first.Stopped)
                          << "\nstopped by: " << run.Stopped << "\nthe disk:\n"
                          << log;
            continue;
          }
          if (static_cast<size_t>(p) == run.Made)
            ++atMade;
          else if (static_cast<size_t>(p) == run.Acked)
            ++atAcked;
          else
            ++between;
          torn += first.Recovery.TornTail;
          for (const std::string& u : restart.Unmodelled()) ADD_FAILURE() << what << ": unmodelled: " << u;
          for (const std::string& l : Leftovers(cut))
            ADD_FAILURE() << what << ": left in the journal folder: " << l;
          // The recovered server went on; its next start must see all of it.
          const TRecovered second = Recover(mode, cut);
          EXPECT_EQ(second.Error, "") << what << ": the second start";
          EXPECT_TRUE(second.Text == first.GoneOn)
              << what << ": the second start lost what the first one added";

          // A second cut at each sync of the start and of what went on after
          // it, on the same disk: before Open returned, the first run's
          // acknowledged changes stay; after it, what Open replayed stays too
          // (the server may have shown it), with what went on and was
          // acknowledged. After the first cuts of seeds 0 and 1 only: the
          // second cut draws its own fates.
          for (uint64_t k = 1; seed <= 1 && k <= restart.Syncs(); ++k) {
            const fs::path again = fDir / "again";
            fs::remove_all(again);
            const std::string data2 = (again / "Data").string();
            files.Materialize(data2);
            TCrashFiles cut2(data2);
            cut2.Crash(k, seed);
            const TRecovered crashed = Recover(mode, data2, &kGoesOn, &cut2);
            const std::string data3 = (again / "after" / "Data").string();
            const std::string log2 = cut2.Materialize(data3);
            const TRecovered last = Recover(mode, data3);
            ++doubleCuts;
            const std::string what2 = what + ", then at sync " + std::to_string(k) + " of the restart (" +
                                      (crashed.Opened ? "after Open" : "in Open") + ")";
            EXPECT_EQ(crashed.Error, "") << what2;
            EXPECT_EQ(last.Error, "") << what2 << "\nthe disk:\n" << log2;
            if (!last.Error.empty()) continue;
            const bool matched = crashed.Opened
                                     ? std::find(crashed.States.begin() + static_cast<long>(crashed.Acked),
                                                 crashed.States.end(), last.Text) != crashed.States.end()
                                     : MatchingPrefix(run, last.Text, run.Acked, run.Made) >= 0;
            EXPECT_TRUE(matched) << what2 << ": the document is no state it may be\nthe disk:\n" << log2;
          }
        }
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf(
          "[ sweep %s ] %llu syncs swept x (1 + %llu seeds) = %zu power cuts: recovered at P = made %zu, "
          "at P = acknowledged %zu, between %zu, torn tails cut %zu, failed %zu; a second cut at each sync "
          "of "
          "the restarts: %zu; %.1f s so far\n",
          label.c_str(), static_cast<unsigned long long>(syncs), static_cast<unsigned long long>(kSeeds),
          crashes, atMade, atAcked, between, torn, failures, doubleCuts, seconds);
      for (const auto& [lost, count] : lostByAck)
        std::printf("[ sweep %s ]   %zu recoveries lost %zu acknowledged changes\n", label.c_str(), count,
                    lost);
    }
}

// A server killed while a new journal's name is written but not yet synced
// into its folder, then restarted on the same system: what the restart
// acknowledges must survive a cut, so the names it starts from (the
// journal's, in its folder) must be durable before it acknowledges.
TEST_F(JournalCrashTest, ARestartAfterAKillMakesTheNamesItStartsFromDurable) {
  bool reached = false;
  for (uint64_t n = 1; n <= 40 && !reached; ++n) {
    const std::string data = NewData("kill-names");
    const std::string folder = data + "/" + std::string(CONST_JOURNAL_FOLDER);
    TCrashFiles files(data);
    files.Crash(n, 0);
    {
      TOrvaneStore store;
      store.LoadFromFile(data + "/globaldb.xml");
      TJournal journal(Settings(TJournalMode::Always, data, &files));
      EXPECT_THROW(journal.Open(store, kDocumentLimit), EJournalFailed) << "sync " << n;
    }
    if (files.CrashedPath() != folder) continue;  // killed at another sync
    reached = true;
    files.Revive();
    TOrvaneStore store;
    store.LoadFromFile(data + "/globaldb.xml");
    std::string acknowledged;
    {
      TJournal journal(Settings(TJournalMode::Always, data, &files));
      journal.Open(store, kDocumentLimit);
      journal.Append(TJournalRecordKind::Put, "articles.article-cip=100.prix_vente=8,88");
      store.Put(store.StartNode(), "articles.article-cip=100.prix_vente=8,88");
      journal.Commit();
      acknowledged = Text(store);
    }
    const std::string cut = (fDir / "kill-cut" / "Data").string();
    fs::remove_all(fDir / "kill-cut");
    const std::string log = files.Materialize(cut);  // only what was synced
    const TRecovered recovered = Recover(TJournalMode::Always, cut);
    EXPECT_EQ(recovered.Error, "") << log;
    EXPECT_TRUE(recovered.Text == acknowledged) << "killed at sync " << n << " of " << folder
                                                << "; the change acknowledged after the restart is lost\n"
                                                << log;
  }
  EXPECT_TRUE(reached) << "no sync of the journal's folder in the first start";
}

// The process killed at each sync (the system keeps what was written), then
// restarted on the same system: it must find every change whose Commit
// returned. A power cut at each sync of that restart must then keep what
// the restart replayed once Open returned.
TEST_F(JournalCrashTest, AKilledServerRestartsWithAllItWroteAndAPowerCutKeepsIt) {
  constexpr uint64_t kSeeds = 1;  // drawn cuts for each sync of a restart, besides seed 0's
  for (int variant = 0; variant < kWorkloads; ++variant)
    for (const TJournalMode mode : kModes) {
      const std::string label = std::string(ModeName(mode)) + ", workload " + std::to_string(variant);
      SCOPED_TRACE(label);
      uint64_t syncs = 0;
      std::shared_ptr<const std::vector<std::string>> states;
      {
        const std::string data = NewData("count");
        TCrashFiles files(data);
        const TRun clean = RunWorkload(mode, data, files, variant);
        ASSERT_EQ(clean.Fault, "");
        syncs = files.Syncs();
        states = clean.States;
      }
      size_t kills = 0, cuts = 0, restartFailures = 0, failures = 0;
      for (uint64_t n = 1; n <= syncs; ++n) {
        // The kill alone, and the syncs of the restart that follows it.
        uint64_t before = 0, restartSyncs = 0, beforeWrites = 0, restartWrites = 0;
        {
          const std::string data = NewData("run");
          TCrashFiles files(data);
          files.Crash(n, 0);
          const TRun run = RunWorkload(mode, data, files, variant, states);
          files.Revive();
          before = files.Syncs();
          beforeWrites = files.Writes();
          const TRecovered restart = Recover(mode, data, &kGoesOn, &files);
          restartSyncs = files.Syncs() - before;
          restartWrites = files.Writes() - beforeWrites;
          ++kills;
          const std::string what = std::string(ModeName(mode)) + " killed at sync " + std::to_string(n) +
                                   " (written " + std::to_string(run.Written) + ", made " +
                                   std::to_string(run.Made) + ")";
          EXPECT_EQ(restart.Error + restart.Stopped, "") << what;
          const bool found = MatchingPrefix(run, restart.Text, run.Written, run.Made) >= 0;
          EXPECT_TRUE(found) << what << ": the restart lost a change it had written";
          failures += !found;
          for (const std::string& u : files.Unmodelled()) ADD_FAILURE() << what << ": unmodelled: " << u;
        }
        for (uint64_t k = 1; k <= restartSyncs; ++k) {
          for (uint64_t seed = 0; seed <= kSeeds; ++seed) {
            const std::string data = NewData("run");
            TCrashFiles files(data);
            files.Crash(n, 0);
            const TRun run = RunWorkload(mode, data, files, variant, states);
            files.Revive();
            files.Crash(before + k, seed);
            const TRecovered restart = Recover(mode, data, &kGoesOn, &files);
            const std::string cut = (fDir / "cut" / "Data").string();
            fs::remove_all(fDir / "cut");
            const std::string log = files.Materialize(cut);
            const TRecovered last = Recover(mode, cut);
            ++cuts;
            const std::string what = std::string(ModeName(mode)) + " killed at sync " + std::to_string(n) +
                                     ", then a power cut at sync " + std::to_string(k) + " of the restart (" +
                                     (restart.Opened ? "after Open" : "in Open") + ") seed " +
                                     std::to_string(seed);
            EXPECT_EQ(restart.Error, "") << what;
            EXPECT_EQ(last.Error, "") << what << "\nthe disk:\n" << log;
            if (!last.Error.empty()) continue;
            const bool matched = restart.Opened
                                     ? std::find(restart.States.begin() + static_cast<long>(restart.Acked),
                                                 restart.States.end(), last.Text) != restart.States.end()
                                     : MatchingPrefix(run, last.Text, run.Acked, run.Made) >= 0;
            EXPECT_TRUE(matched) << what << ": the document is no state it may be\nthe disk:\n" << log;
            failures += !matched;
          }
        }
        // A write or sync of the restart fails: the restart stops, and the
        // start after it, on the system as that left it, finds what it may.
        struct TFailure {
          TCrashFiles::TOperation Kind;
          uint64_t Before, Count;
          int Error;
        };
        for (const TFailure& f :
             {TFailure{TCrashFiles::TOperation::Sync, before, restartSyncs, EIO},
              TFailure{TCrashFiles::TOperation::Write, beforeWrites, restartWrites, ENOSPC}}) {
          for (uint64_t k = 1; k <= f.Count; ++k) {
            const std::string data = NewData("run");
            TCrashFiles files(data);
            files.Crash(n, 0);
            const TRun run = RunWorkload(mode, data, files, variant, states);
            files.Revive();
            files.Fail(f.Kind, f.Before + k, f.Error, 5);
            const TRecovered restart = Recover(mode, data, &kGoesOn, &files);
            const TRecovered last = Recover(mode, data);
            ++restartFailures;
            const std::string what =
                std::string(ModeName(mode)) + " killed at sync " + std::to_string(n) + ", then " +
                (f.Kind == TCrashFiles::TOperation::Sync ? "sync " : "write ") + std::to_string(k) +
                " of the restart fails (" + (restart.Opened ? "after Open" : "in Open") + ") on " +
                files.FailedPath();
            EXPECT_EQ(restart.Error, "") << what;
            EXPECT_NE(restart.Stopped, "") << what << ": the restart went on";
            EXPECT_EQ(last.Error + last.Stopped, "") << what;
            if (!last.Error.empty()) continue;
            const bool matched = restart.Opened
                                     ? std::find(restart.States.begin() + static_cast<long>(restart.Acked),
                                                 restart.States.end(), last.Text) != restart.States.end()
                                     : MatchingPrefix(run, last.Text, run.Written, run.Made) >= 0;
            EXPECT_TRUE(matched) << what << ": the document is no state it may be";
            failures += !matched;
          }
        }
      }
      std::printf(
          "[ kills %s ] %zu kills, one at each sync, restarted on the same system; %zu power cuts at "
          "the syncs of the restarts; %zu restarts with a failing write or sync; failed %zu\n",
          label.c_str(), kills, cuts, restartFailures, failures);
    }
}

// A start with another document limit writes a snapshot so that the new
// limit holds from a generation of its own; a power cut at each of its
// syncs must leave the document whole, under either limit.
TEST_F(JournalCrashTest, AStartWithAnotherLimitSurvivesACutAtEachOfItsSyncs) {
  constexpr uint64_t kSeeds = 2;
  constexpr uint64_t kOtherLimit = kDocumentLimit * 2;
  for (const TJournalMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string data = NewData("limit");
    TCrashFiles files(data);
    const TRun run = RunWorkload(mode, data, files);
    ASSERT_EQ(run.Stopped + run.Fault, "");
    const std::string base = (fDir / "limit-base" / "Data").string();
    fs::remove_all(fDir / "limit-base");
    files.Materialize(base);
    uint64_t restartSyncs = 0;
    {
      const std::string copy = (fDir / "limit-copy" / "Data").string();
      CopyFolder(base, copy);
      TCrashFiles restart(copy);
      const TRecovered r = Recover(mode, copy, nullptr, &restart, kOtherLimit);
      ASSERT_EQ(r.Error + r.Stopped, "");
      ASSERT_TRUE(r.Text == run.States->back());
      ASSERT_TRUE(r.Recovery.NewGeneration) << "no snapshot for the new limit";
      restartSyncs = restart.Syncs();
    }
    size_t cuts = 0;
    for (uint64_t k = 1; k <= restartSyncs; ++k) {
      for (uint64_t seed = 0; seed <= kSeeds; ++seed) {
        const std::string copy = (fDir / "limit-copy" / "Data").string();
        CopyFolder(base, copy);
        TCrashFiles restart(copy);
        restart.Crash(k, seed);
        const TRecovered crashed = Recover(mode, copy, nullptr, &restart, kOtherLimit);
        const std::string cut = (fDir / "limit-cut" / "Data").string();
        fs::remove_all(fDir / "limit-cut");
        const std::string log = restart.Materialize(cut);
        ++cuts;
        const std::string what =
            std::string("cut at sync ") + std::to_string(k) + " of the start, seed " + std::to_string(seed);
        EXPECT_EQ(crashed.Error, "") << what;
        for (const uint64_t limit : {kDocumentLimit, kOtherLimit}) {
          const std::string again = (fDir / "limit-again" / "Data").string();
          CopyFolder(cut, again);
          const TRecovered last = Recover(mode, again, nullptr, nullptr, limit);
          EXPECT_EQ(last.Error, "") << what << ", then a start with the limit " << limit << "\n" << log;
          EXPECT_TRUE(last.Text == run.States->back())
              << what << ", then a start with the limit " << limit << ": the document changed\n"
              << log;
        }
      }
    }
    std::printf("[ limit %s ] a start with another limit: %llu syncs, %zu power cuts\n", ModeName(mode),
                static_cast<unsigned long long>(restartSyncs), cuts);
  }
}

TEST_F(JournalCrashTest, WriteAndSyncFailuresAcknowledgeNothingMore) {
  struct TCase {
    TCrashFiles::TOperation Kind;
    int Error;
    size_t WrittenFirst;  // of the failing write, before it fails
  };
  const TCase cases[] = {
      {TCrashFiles::TOperation::Write, ENOSPC, 0}, {TCrashFiles::TOperation::Write, ENOSPC, 13},
      {TCrashFiles::TOperation::Write, EIO, 0},    {TCrashFiles::TOperation::Sync, ENOSPC, 0},
      {TCrashFiles::TOperation::Sync, EIO, 0},
  };
  for (int variant = 0; variant < kWorkloads; ++variant)
    for (const TJournalMode mode : kModes) {
      const std::string label = std::string(ModeName(mode)) + ", workload " + std::to_string(variant);
      SCOPED_TRACE(label);
      size_t importsDone = 0;
      uint64_t writes = 0, syncs = 0;
      std::shared_ptr<const std::vector<std::string>> states;
      {
        const std::string data = NewData("count");
        TCrashFiles files(data);
        const TRun clean = RunWorkload(mode, data, files, variant);
        ASSERT_EQ(clean.Fault, "");
        writes = files.Writes();
        importsDone = clean.ImportsDone;
        states = clean.States;
        syncs = files.Syncs();
      }
      for (const TCase& c : cases) {
        const bool isWrite = c.Kind == TCrashFiles::TOperation::Write;
        const uint64_t count = isWrite ? writes : syncs;
        size_t runs = 0, journalStops = 0, importFailures = 0, snapshotFailures = 0;
        for (uint64_t n = 1; n <= count; ++n) {
          const std::string what = std::string(ModeName(mode)) + " " + (isWrite ? "write " : "sync ") +
                                   std::to_string(n) + " fails with " + std::strerror(c.Error) + " after " +
                                   std::to_string(c.WrittenFirst) + " bytes";
          const std::string data = NewData("run");
          TRun run;
          std::string failedPath;
          std::string cutLog;
          const std::string cut = (fDir / "cut" / "Data").string();
          {
            TCrashFiles files(data);
            files.Fail(c.Kind, n, c.Error, c.WrittenFirst);
            run = RunWorkload(mode, data, files, variant, states);
            ++runs;
            EXPECT_TRUE(files.Failed()) << what;
            failedPath = files.FailedPath();
            // A failed fsync may have dropped the pages: the disk may hold
            // only what was synced before it.
            fs::remove_all(fDir / "cut");
            cutLog = files.Materialize(cut);
          }
          EXPECT_EQ(run.Fault, "") << what;
          EXPECT_EQ(run.CallsAfterFailure, "") << what << ": calls after the failure that did not throw";
          const bool ofDocument = failedPath.find("globaldb.xml") != std::string::npos;
          // A snapshot is written as the document file is: its folder's sync
          // names the folder with a final slash, the journal's own does not.
          const bool ofSnapshot =
              failedPath.find("snapshot") != std::string::npos || failedPath.ends_with("/journal/");
          const bool ofJournal = !ofSnapshot && failedPath.find("/journal") != std::string::npos;
          if (ofJournal) {
            EXPECT_NE(run.Stopped, "") << what << " on " << failedPath << ": the journal went on";
          } else if (ofSnapshot) {
            // A snapshot that an import or SnapshotNow overtook is dropped,
            // its failure with it.
            EXPECT_TRUE(!run.Stopped.empty() || !run.SnapshotFailures.empty() || run.SnapshotsOvertaken > 0)
                << what << " on " << failedPath << ": the snapshot's failure went unseen";
          } else if (ofDocument) {
            EXPECT_LT(run.ImportsDone, importsDone)
                << what << " on " << failedPath << ": the import did not fail";
          } else {  // the data folder's sync: the journal's or the import's
            EXPECT_TRUE(!run.Stopped.empty() || run.ImportsDone < importsDone)
                << what << " on " << failedPath << ": the failure went unseen";
          }
          journalStops += !run.Stopped.empty();
          importFailures += ofDocument;
          snapshotFailures += ofSnapshot;

          const TRecovered fromDisk = Recover(mode, cut);
          EXPECT_EQ(fromDisk.Error, "") << what << "\n" << cutLog;
          EXPECT_GE(MatchingPrefix(run, fromDisk.Text, run.Acked, run.Made), 0)
              << what << " on " << failedPath << ": after the pages a failed sync dropped, fewer than the "
              << run.Acked << " acknowledged changes\n"
              << cutLog;
          const TRecovered fromLive = Recover(mode, data);
          EXPECT_EQ(fromLive.Error, "") << what;
          EXPECT_GE(MatchingPrefix(run, fromLive.Text, run.Acked, run.Made), 0)
              << what << " on " << failedPath << ": fewer than the " << run.Acked << " acknowledged changes";
        }
        std::printf(
            "[ failures %s ] %s %s after %zu bytes: %zu runs, %zu ended by the journal, %zu on the "
            "document file, %zu on a snapshot\n",
            label.c_str(), isWrite ? "write" : "sync", std::strerror(c.Error), c.WrittenFirst, runs,
            journalStops, importFailures, snapshotFailures);
      }
    }
}

}  // namespace
}  // namespace orvane
