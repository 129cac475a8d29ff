// The journal: its encoding, the reading of whole, torn and damaged
// journals, and the start-up that replays them (base chosen, chain of
// generations, torn tail cut, damage refused), imports, snapshots (in this
// process and in a child) and the failures of the file layer.
#include "core/orvanejournal_unit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/lchecksum_unit.h"
#include "core/orvanestore_unit.h"
#include "core/orvanexml_writer.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Start state of the document file in the fixture. Tests delete or change articles 123 and 456 and
// compare the file with this text byte for byte, so an edit here also changes the digest that the
// journal headers hold.
constexpr const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<base><articles><article cip=\"123\"><designation>ASPIRINE</designation></article>"
    "<article cip=\"456\"><designation>DOLIPRANE</designation></article></articles></base>\n";

// Binary mode keeps the bytes as they are, which the offsets and sizes taken from journal files
// depend on. A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file directly, past the journal and its file layer. Tests use it for what
// happens to a folder between two runs: a torn or altered journal, another document file,
// leftovers.
void WriteFile(const std::string& Path, std::string_view Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// The document as the document file would hold it.
std::string Xml(const TOrvaneStore& Store) {
  // The text that the replay tests compare: two stores are taken as equal when they write the same
  // XML. The writer hands over the document in pieces, which are joined here.
  std::string text;
  WriteXmlDocument(Store.DocumentNode(), [&](std::string_view Piece) { text += Piece; });
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& Folder) {
  // A missing folder gives an empty list. The sort is needed because a directory iterator has no
  // defined order. It goes by bytes, so "journal-1.log" comes before "journal-1.log.cut-96".
  std::vector<std::string> names;
  if (!fs::exists(Folder)) return names;
  for (const auto& entry : fs::directory_iterator(Folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A data folder of its own, with a small document file, removed at the end.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. If it fails, the fatal assertion ends SetUp and the test body is
    // not run.
    char name[] = "/tmp/orvanejournal_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    fRoot = name;
    fData = fRoot + "/Data";
    fs::create_directory(fData);
    fDoc = fData + "/globaldb.xml";
    // The path is set but the folder is not made: the first Open has to create it. Tests that loop
    // over cases remove this folder to get back to a first start.
    fJournalFolder = fData + "/journal";
    WriteFile(fDoc, kDocument);
  }
  void TearDown() override { fs::remove_all(fRoot); }

  // With the defaults a commit syncs, snapshots are written in this process and no file layer is
  // given. SnapshotBytes is left as the settings type has it, so the test of the default bound can
  // use these settings unchanged.
  TJournal::TSettings Settings(TJournalMode Mode = TJournalMode::Always, bool Fork = false,
                               TFileLayer* Files = nullptr) const {
    TJournal::TSettings settings;
    settings.Mode = Mode;
    settings.DataFolder = fData;
    settings.DocFileName = fDoc;
    settings.ForkSnapshots = Fork;
    settings.Files = Files;
    return settings;
  }

  // A start: the document file read, then the journal opened over it.
  TJournalRecovery Start(TOrvaneStore& Store, TJournal& Journal, uint64_t Limit = CONST_MAX_DOCUMENT_BYTES,
                         std::vector<std::string>* Errors = nullptr) {
    // The store is loaded from the document file even when Open then finds a snapshot to start
    // from. In that case Open replaces what was read here, as the tests that restart over a
    // snapshot show.
    Store.LoadFromFile(fDoc);
    return Journal.Open(Store, Limit, [&](const std::string& Text) {
      if (Errors) Errors->push_back(Text);
    });
  }

  // Runs a request as the server does: journaled first, then run, then
  // committed; its exception is the request's failure.
  static void Run(TOrvaneStore& Store, TJournal& Journal, TJournalRecordKind Kind, std::string_view Path) {
    // Append stays outside the try block, as does Commit below, so a failure of the journal
    // reaches the test while a refused request does not. The record is still pending until Commit
    // writes it.
    Journal.Append(Kind, Path);
    try {
      if (Kind == TJournalRecordKind::Put)
        Store.Put(Store.StartNode(), Path);
      else
        Store.Delete(Store.StartNode(), Path);
    } catch (const std::exception&) {
    }
    // Reached after a refused request too. Its record has to stay in the journal because such a
    // request may have changed part of the document before it failed, and the replay must make the
    // same partial change.
    Journal.Commit();
  }

  // What a new start over the data folder gives.
  std::string Restarted(TJournalRecovery* Recovery = nullptr) {
    // A restart is not a mere look at the folder: Open may cut a tail, remove files or begin a
    // generation. Tests therefore check names and sizes before this call when they want the state
    // that the earlier run left. It uses the default limit, so a journal begun under another limit
    // gets a new generation here.
    TOrvaneStore store;
    TJournal journal(Settings());
    const TJournalRecovery recovery = Start(store, journal);
    if (Recovery) *Recovery = recovery;
    return Xml(store);
  }

 public:
  // Public because lambdas inside a test body call it through a JournalTest reference. C++ does
  // not let a derived class reach a protected member through a reference to its base. In Start and
  // Run the parameter of the same name hides this method.
  std::string Journal(uint64_t G) const { return JournalFilePath(fJournalFolder, G); }
  std::string Snapshot(uint64_t G) const { return SnapshotFilePath(fJournalFolder, G); }

 protected:
  testing::RecordingSink fSink;
  std::string fRoot, fData, fDoc, fJournalFolder;
};

TEST_F(JournalTest, FirstStartBeginsGenerationOneAndNothingElse) {
  TOrvaneStore store;
  TJournal journal(Settings());
  const TJournalRecovery recovery = Start(store, journal, 12345);
  EXPECT_TRUE(recovery.NewGeneration);
  EXPECT_EQ(recovery.Records, 0u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-1.log"});
  EXPECT_EQ(Names(fData), (std::vector<std::string>{"globaldb.xml", "journal"}));
  // The folder's mode is expected with the process umask taken off. A umask can be read only by
  // setting one, so the lambda sets 0 and puts the old value back at once. The journal file below
  // is compared with its full mode, with no umask applied.
  struct stat st {};
  ASSERT_EQ(stat(fJournalFolder.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, CONST_JOURNAL_FOLDER_MODE & ~[] {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());
  ASSERT_EQ(stat(Journal(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, CONST_JOURNAL_FILE_MODE);

  const TJournalScan scan = ScanJournalFile(Journal(1));
  EXPECT_EQ(scan.End, TJournalEnd::Clean);
  EXPECT_EQ(scan.Records, 0u);
  EXPECT_EQ(scan.Header.Generation, 1u);
  // Sequence numbers start at 1, and the header names the number that the first record will get.
  // With no record yet, NextSeq equals FirstSeq.
  EXPECT_EQ(scan.Header.FirstSeq, 1u);
  EXPECT_EQ(scan.Header.BaseKind, TJournalBaseKind::DocumentFile);
  // In a generation that starts from the document file, Base and Document are the same digest.
  // They differ once a snapshot is the base, when Document still names the document file that the
  // journal belongs to.
  EXPECT_EQ(scan.Header.Base, DigestOfFile(fDoc));
  EXPECT_EQ(scan.Header.Document, DigestOfFile(fDoc));
  // The limit given to Open goes both into the header and into the store. The header's copy is
  // what a later replay runs under.
  EXPECT_EQ(scan.Header.DocumentLimit, 12345u);
  EXPECT_EQ(store.DocumentLimit(), 12345u);
  EXPECT_EQ(journal.Generation(), 1u);
  EXPECT_EQ(journal.NextSeq(), 1u);
}

TEST_F(JournalTest, RecordsReplayToTheSameDocument) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=789.designation=ASPEGIC");
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=123.designation=ASPIRINE UPSA");
    Run(store, journal, TJournalRecordKind::Delete, "articles.article-cip=456");
    // The journal holds the path text as it was given, backslashes included, so escaped separators
    // have to survive the round trip and be parsed the same way at the replay.
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=a\\.b.designation=x\\=y");
    // Four records take the numbers 1 to 4, so the next is 5. In this mode each of the four
    // commits syncs once, and the syncs done while the generation was created are not in the
    // count.
    EXPECT_EQ(journal.NextSeq(), 5u);
    EXPECT_EQ(journal.SyncedSeq(), 4u);
    EXPECT_EQ(journal.Syncs(), 4u);
    expected = Xml(store);
  }
  // Guards the comparison that follows: had no request changed the document, a replay that did
  // nothing would pass as well.
  EXPECT_NE(expected, kDocument);
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 4u);
  EXPECT_EQ(recovery.Failed, 0u);
  EXPECT_FALSE(recovery.TornTail);
  EXPECT_FALSE(recovery.NewGeneration);
  EXPECT_EQ(recovery.Base, fDoc);
  EXPECT_EQ(recovery.Replayed, std::vector<std::string>{Journal(1)});
  // The document file itself is never written by the journal.
  EXPECT_EQ(ReadFile(fDoc), kDocument);

  // A second start goes on from the records of the first, in the same file.
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    EXPECT_EQ(journal.NextSeq(), 5u);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=123.prix=3");
    expected = Xml(store);
  }
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 5u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-1.log"});
}

TEST_F(JournalTest, IntervalModeWritesAtCommitAndSyncsLater) {
  TOrvaneStore store;
  TJournal journal(Settings(TJournalMode::Interval));
  Start(store, journal);
  Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=A");
  Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=B");
  // Commit has written both records by now, as the scan below finds them, but no sync has covered
  // them, so SyncedSeq is still 0.
  EXPECT_EQ(journal.Syncs(), 0u);
  EXPECT_EQ(journal.SyncedSeq(), 0u);
  EXPECT_EQ(ScanJournalFile(Journal(1)).Records, 2u);  // written, not yet synced
  // Appended without a commit, so this record is in memory only. SyncWritten writes it and then
  // syncs, and that one sync covers records 1 to 3.
  journal.Append(TJournalRecordKind::Put, "articles.article-cip=3.designation=C");
  EXPECT_TRUE(journal.Pending());
  journal.SyncWritten();
  EXPECT_FALSE(journal.Pending());
  EXPECT_EQ(journal.Syncs(), 1u);
  EXPECT_EQ(journal.SyncedSeq(), 3u);
  journal.SyncWritten();  // nothing new: no sync
  EXPECT_EQ(journal.Syncs(), 1u);
  // The records carry what was synced when they were written.
  std::vector<uint64_t> durable;
  ScanJournalFile(Journal(1), [&](const TJournalRecord& Record) { durable.push_back(Record.Durable); });
  // A record's Durable value is fixed when it is appended. All three were appended before the
  // first sync, so they carry 0. The fourth, appended after it, carries 3. The scan uses these
  // values to tell a torn tail from damage.
  EXPECT_EQ(durable, (std::vector<uint64_t>{0, 0, 0}));
  journal.Append(TJournalRecordKind::Put, "articles.article-cip=4.designation=D");
  journal.Commit();
  durable.clear();
  ScanJournalFile(Journal(1), [&](const TJournalRecord& Record) { durable.push_back(Record.Durable); });
  EXPECT_EQ(durable, (std::vector<uint64_t>{0, 0, 0, 3}));
}

TEST_F(JournalTest, FailedRecordsReplayAsFailuresWithTheSamePartialChange) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    // The element "new" is made before the name "1bad" is refused.
    Run(store, journal, TJournalRecordKind::Put, "articles.new.1bad=x");
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=123.designation=ok");
    expected = Xml(store);
  }
  // Makes sure the refused Put did leave its element behind. Without that partial change the test
  // would not show that failed records need replaying.
  ASSERT_NE(expected.find("<new"), std::string::npos);
  TOrvaneStore store;
  TJournal journal(Settings());
  std::vector<std::string> errors;
  const TJournalRecovery recovery = Start(store, journal, CONST_MAX_DOCUMENT_BYTES, &errors);
  EXPECT_EQ(Xml(store), expected);
  // Records counts the failed ones too: two were replayed and one of them failed. The failure goes
  // to the error callback as text and does not stop the start.
  EXPECT_EQ(recovery.Records, 2u);
  EXPECT_EQ(recovery.Failed, 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("1bad"), std::string::npos) << errors[0];
}

TEST_F(JournalTest, ReplayUsesTheLimitOfTheGenerationAndALimitChangeBeginsASnapshot) {
  // A limit that the document reaches with its second Put.
  TOrvaneStore probe;
  probe.LoadFromFile(fDoc);
  // The limit is set from what the loaded store holds, not as a fixed number, so it follows the
  // store's own accounting. The 200 extra bytes leave too little room for all three Puts.
  const uint64_t limit = probe.DocumentHeld() + 200;
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal, limit);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=8.designation=B");
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=9.designation=C");
    expected = Xml(store);
  }
  ASSERT_EQ(expected.find("cip=\"9\""), std::string::npos) << "the limit should have stopped a Put";
  TOrvaneStore store;
  TJournal journal(Settings());
  // The start asks for a larger limit, but the old records must run under the limit in their
  // header. Under the new one the Put that was refused would succeed, and the document would
  // differ from the one the earlier run had.
  const TJournalRecovery recovery = Start(store, journal, CONST_MAX_DOCUMENT_BYTES);
  EXPECT_EQ(Xml(store), expected);
  // The number of refused Puts depends on how the store counts memory, so only a lower bound is
  // checked.
  EXPECT_GE(recovery.Failed, 1u);
  EXPECT_TRUE(recovery.NewGeneration);
  EXPECT_EQ(store.DocumentLimit(), CONST_MAX_DOCUMENT_BYTES);
  EXPECT_EQ(journal.Generation(), 2u);
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-2.log", "snapshot-2.xml"}));
  const TJournalScan scan = ScanJournalFile(Journal(2));
  EXPECT_EQ(scan.Header.BaseKind, TJournalBaseKind::Snapshot);
  EXPECT_EQ(scan.Header.Base, DigestOfFile(Snapshot(2)));
  EXPECT_EQ(scan.Header.Document, DigestOfFile(fDoc));
  EXPECT_EQ(scan.Header.DocumentLimit, CONST_MAX_DOCUMENT_BYTES);
  // Refused requests use up sequence numbers as well. Three were journaled, so the new generation
  // begins at 4.
  EXPECT_EQ(scan.Header.FirstSeq, 4u);
  // The next start reads the snapshot and now lets the third Put through.
  Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=9.designation=C");
  expected = Xml(store);
  TJournalRecovery again;
  EXPECT_EQ(Restarted(&again), expected);
  EXPECT_EQ(again.Base, Snapshot(2));
  EXPECT_EQ(again.Records, 1u);
  EXPECT_EQ(again.Failed, 0u);
}

TEST_F(JournalTest, ADocumentFileTheJournalDoesNotExtendIsRefused) {
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
  }
  // Taken before the file is replaced, because the refusal has to name both files: the one found
  // now and the one that the journal extends.
  const TFileDigest journaled = DigestOfFile(fDoc);
  const std::string other = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n";
  WriteFile(fDoc, other);
  TOrvaneStore store;
  TJournal journal(Settings());
  // The text of the refusal is checked, so the exception is caught by hand. FAIL returns from the
  // test, which means a start that goes through is reported and the later checks are skipped.
  try {
    Start(store, journal);
    FAIL() << "no refusal";
  } catch (const EJournalRefused& e) {
    const std::string text = e.what();
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", Crc32c(other));
    EXPECT_TRUE(text.starts_with("journal: " + fDoc + " (" + std::to_string(other.size()) +
                                 " bytes, CRC-32C " + crc + ") is not the document file that " + Journal(1) +
                                 " extends (" + std::to_string(journaled.Bytes) + " bytes"))
        << text;
    EXPECT_NE(text.find("move the folder " + fJournalFolder + " away"), std::string::npos) << text;
  }
  // Nothing was touched.
  EXPECT_EQ(ScanJournalFile(Journal(1)).Records, 1u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-1.log"});
}

// Starts a snapshot and, when it is to be sealed, waits for it and finishes it.
void SnapshotAndSeal(TJournal& Journal, const TOrvaneStore& Store, bool Finish) {
  // StartSnapshot begins the next generation. FinishSnapshot takes the result, appends the seal
  // with the snapshot's digest and lets the older generation go. With Finish false the generation
  // stays unsealed.
  Journal.StartSnapshot(Store);
  if (!Finish) return;
  // A descriptor exists only while a child writes the snapshot. It becomes readable when the child
  // has a result, and the wait is bounded at 30 seconds so a stuck child fails the test instead of
  // hanging it.
  if (const int fd = Journal.SnapshotReadyFd(); fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the snapshot child gave no result";
  }
  EXPECT_EQ(Journal.FinishSnapshot(), "");
}

// An import as the server makes it: the document file written, the new
// generation begun before it replaces the old file, the old ones removed.
void Import(TOrvaneStore& Store, TJournal& Journal, const std::string& Doc) {
  // The hook runs when the new file's digest is known but the old file is still in place. A
  // process that ends before the rename leaves a generation whose base is not on disk, and one
  // that ends after it leaves a generation that matches. In both cases the next start can tell
  // which journal applies.
  TOrvaneStore::TSaveOptions options;
  options.BeforeReplace = [&](const TFileDigest& Saved) { Journal.BeginImportGeneration(Saved); };
  Store.SaveToFile(Doc, options);
  Journal.EndImportGeneration();
}

TEST_F(JournalTest, AnImportLeavesOneJournalOverTheNewFile) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    // Put straight into the store without a record. The change can reach the next start only
    // through the saved file, which is how this test knows that the new file is read.
    store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
    Import(store, journal, fDoc);
    EXPECT_EQ(journal.Generation(), 2u);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=9.designation=after");
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-2.log"});
  const TJournalScan scan = ScanJournalFile(Journal(2));
  EXPECT_EQ(scan.Header.BaseKind, TJournalBaseKind::DocumentFile);
  // Numbering runs on across generations: record 1 is in the old journal, so the new one begins at
  // 2.
  EXPECT_EQ(scan.Header.FirstSeq, 2u);
  EXPECT_EQ(scan.Header.Base, DigestOfFile(fDoc));
  EXPECT_EQ(scan.Header.Document, DigestOfFile(fDoc));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 1u);
  EXPECT_EQ(recovery.Replayed, std::vector<std::string>{Journal(2)});
}

TEST_F(JournalTest, AnImportGenerationWhoseFileNeverGotInPlaceIsDropped) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    // Taken before the import's own change, since that change is lost when the rename does not
    // happen.
    expected = Xml(store);
    store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
    // The process ends between the new generation and the rename.
    TOrvaneStore::TSaveOptions options;
    options.BeforeReplace = [&](const TFileDigest& Saved) {
      journal.BeginImportGeneration(Saved);
      // Throwing inside the hook stops the save before the old file is replaced. Generation 2 then
      // exists, but its base digest belongs to a file that is not in place.
      throw std::runtime_error("stopped here");
    };
    EXPECT_THROW(store.SaveToFile(fDoc, options), std::runtime_error);
  }
  EXPECT_EQ(ReadFile(fDoc), kDocument);
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
  TJournalRecovery recovery;
  // The document file still matches generation 1, so the start replays that one and removes
  // journal-2.log. Keeping the stray generation would leave a journal over a file that does not
  // exist.
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 1u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-1.log"});
}

TEST_F(JournalTest, AnImportThatEndsBeforeTheOldGenerationsGoStartsFromTheNewFile) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
    TOrvaneStore::TSaveOptions options;
    options.BeforeReplace = [&](const TFileDigest& Saved) { journal.BeginImportGeneration(Saved); };
    // The rename is done and both journals are left. The file on disk now matches generation 2.
    store.SaveToFile(fDoc, options);  // no EndImportGeneration: the process ends
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  // Generation 1 must not be replayed: its change is already in the saved file. The start takes
  // generation 2, which has no records yet, and removes the older journal.
  EXPECT_EQ(recovery.Records, 0u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-2.log"});
}

// An import whose generation began and whose end never came (its rename or
// the sync of its folder failed): the server keeps its changes with a
// snapshot, and the next start takes either document file.
TEST_F(JournalTest, AnImportThatFailedAtItsEndIsKeptByASnapshotOverEitherFile) {
  const std::string third = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n";
  const struct {
    const char* Name;
    const char* OnDisk;  // the document file at the next start (null: as the import left it)
    bool Refused;
  } cases[] = {
      {"the new file stayed", nullptr, false},
      {"the old file came back", kDocument, false},
      {"a third file", third.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // SetUp runs once for the whole test, so every case puts back the first document file and an
    // empty journal itself.
    fs::remove_all(fJournalFolder);
    WriteFile(fDoc, kDocument);
    const TFileDigest old = DigestOfFile(fDoc);
    std::string expected;
    TFileDigest saved;
    {
      TOrvaneStore store;
      TJournal journal(Settings());
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
      store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
      TOrvaneStore::TSaveOptions options;
      options.BeforeReplace = [&](const TFileDigest& Saved) {
        saved = Saved;
        journal.BeginImportGeneration(Saved);
      };
      store.SaveToFile(fDoc, options);
      // The snapshot takes the store's present content as base of generation 3. Its header keeps
      // two digests, the saved file as Document and the earlier one as OtherDocument, because
      // after a failed end of an import either may be found on disk.
      journal.SnapshotNow(store);  // as after the import's failure
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=9.designation=after");
      expected = Xml(store);
      EXPECT_EQ(journal.Generation(), 3u);
    }
    const TJournalScan scan = ScanJournalFile(Journal(3));
    EXPECT_EQ(scan.Header.Document, saved);
    EXPECT_EQ(scan.Header.OtherDocument, old);
    if (c.OnDisk) WriteFile(fDoc, c.OnDisk);
    if (c.Refused) {
      TOrvaneStore store;
      TJournal journal(Settings());
      EXPECT_THROW(Start(store, journal), EJournalRefused);
      // A refused start has no document to compare, so the remaining checks are left out for this
      // case.
      continue;
    }
    TJournalRecovery recovery;
    EXPECT_EQ(Restarted(&recovery), expected);
    EXPECT_EQ(recovery.Base, Snapshot(3));
    // The pair is carried on to the generations that follow.
    {
      TOrvaneStore store;
      TJournal journal(Settings());
      Start(store, journal);
      // A further snapshot makes generation 4. If it dropped OtherDocument, a start over the old
      // document file would be refused from then on, although the snapshot holds all the data.
      SnapshotAndSeal(journal, store, true);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=10.designation=later");
      expected = Xml(store);
    }
    const TJournalScan later = ScanJournalFile(Journal(4));
    EXPECT_EQ(later.Header.Document, saved);
    EXPECT_EQ(later.Header.OtherDocument, old);
    EXPECT_EQ(Restarted(), expected);
  }
}

TEST_F(JournalTest, SnapshotNowStartsTheNextGenerationFromTheSnapshot) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    // Not journaled, so it survives only if the snapshot is made from the store as it is and not
    // from the document file plus the records.
    store.Put(store.StartNode(), "articles.article-cip=8.designation=in memory only");
    journal.SnapshotNow(store);
    EXPECT_EQ(journal.Generation(), 2u);
    Run(store, journal, TJournalRecordKind::Delete, "articles.article-cip=123");
    expected = Xml(store);
  }
  // SnapshotNow finishes in a single call: when it returns, the snapshot is in place and the older
  // journal is gone. The one record replayed later is the Delete made after it.
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-2.log", "snapshot-2.xml"}));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Base, Snapshot(2));
  EXPECT_EQ(recovery.Records, 1u);
  EXPECT_EQ(ReadFile(fDoc), kDocument);
}

// ---------------------------------------------------------------------------
// Encoding and scanning.

TEST(JournalEncodingTest, HeaderAndRecordsRoundTrip) {
  TJournalHeader header;
  // Eight different bytes, so a wrong byte order or a shifted field shows. In little-endian order
  // the field at byte 16 begins with 08 and ends with 01 at byte 23.
  header.Generation = 0x0102030405060708ull;
  header.FirstSeq = 77;
  header.BaseKind = TJournalBaseKind::Snapshot;
  header.Base = {0x1122334455ull, 0xDEADBEEFu};
  header.Document = {98765, 0x01234567u};
  header.OtherDocument = {4321, 0x89ABCDEFu};
  header.DocumentLimit = 1ull << 40;
  std::string bytes = EncodeJournalHeader(header);
  ASSERT_EQ(bytes.size(), CONST_JOURNAL_HEADER_BYTES);
  EXPECT_EQ(bytes.substr(0, 8), CONST_JOURNAL_MAGIC);
  EXPECT_EQ(bytes[16], '\x08');  // little-endian generation
  EXPECT_EQ(bytes[23], '\x01');
  EXPECT_EQ(bytes.substr(84, 8), std::string(8, '\0'));

  const struct {
    TJournalRecordKind Kind;
    std::string Payload;
  } records[] = {
      {TJournalRecordKind::Put, "articles.article-cip=1.designation=A"},
      {TJournalRecordKind::Delete, ""},
      {TJournalRecordKind::Put, std::string("a\0b\xFF\\.c", 7)},
      {TJournalRecordKind::Seal, SealPayload({12345, 0xCAFEF00Du})},
      {TJournalRecordKind::Put, std::string(8, 'x')},
      {TJournalRecordKind::Delete, std::string(9, 'y')},
  };
  // The payload lengths test the padding to 8 bytes: 0 stays 0, 7 and 8 both take 8, 9 takes 16
  // and 36 takes 40. The third payload holds a zero byte, which is why its length of 7 is given.
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < std::size(records); ++i) {
    offsets.push_back(bytes.size());
    // The sequence number starts at 77 and the synced number at 70, so a reader that mixed up the
    // two fields would fail.
    AppendJournalRecord(bytes, 77 + i, 70 + i, records[i].Kind, records[i].Payload);
    EXPECT_EQ(bytes.size() % 8, 0u) << "record " << i;
  }
  // A record's fixed fields where the layout puts them.
  EXPECT_EQ(bytes.substr(offsets[0] + 28, 4), "ORRC");
  EXPECT_EQ(static_cast<unsigned char>(bytes[offsets[0] + 8]), 77u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[offsets[0] + 4]), records[0].Payload.size());
  EXPECT_EQ(offsets[1] - offsets[0], CONST_JOURNAL_RECORD_HEADER_BYTES + 40);  // 36 payload bytes, padded

  size_t taken = 0;
  const TJournalScan scan = ScanJournal(bytes, "j", [&](const TJournalRecord& Record) {
    // Stops the callback before it indexes past the table if the scan reports more records than
    // were written.
    ASSERT_LT(taken, std::size(records));
    EXPECT_EQ(Record.Seq, 77 + taken);
    EXPECT_EQ(Record.Durable, 70 + taken);
    EXPECT_EQ(Record.Kind, records[taken].Kind);
    EXPECT_EQ(Record.Payload, records[taken].Payload);
    EXPECT_EQ(Record.Offset, offsets[taken]);
    ++taken;
  });
  EXPECT_EQ(taken, std::size(records));
  EXPECT_EQ(scan.End, TJournalEnd::Clean) << scan.Reason;
  EXPECT_EQ(scan.Header, header);
  // The scan counts the seal as a record and gives it a sequence number. Six records from 77 on
  // end at 82.
  EXPECT_EQ(scan.Records, std::size(records));
  EXPECT_EQ(scan.LastSeq, 77 + std::size(records) - 1);
  EXPECT_EQ(scan.EndOffset, bytes.size());
  EXPECT_EQ(scan.FileBytes, bytes.size());
  EXPECT_EQ(scan.Seal, (TFileDigest{12345, 0xCAFEF00Du}));

  TFileDigest seal;
  EXPECT_TRUE(ReadSealPayload(SealPayload({1, 2}), seal));
  EXPECT_EQ(seal, (TFileDigest{1, 2}));
  EXPECT_FALSE(ReadSealPayload("short", seal));
  // A digest of all zeros stands for no seal, so a payload that holds one is refused rather than
  // read as a seal.
  EXPECT_FALSE(ReadSealPayload(SealPayload({0, 0}), seal));

  // A header alone is a clean journal with no record.
  const TJournalScan empty = ScanJournal(EncodeJournalHeader(header), "j");
  EXPECT_EQ(empty.End, TJournalEnd::Clean);
  EXPECT_EQ(empty.Records, 0u);
  // With no record, LastSeq is one less than the header's FirstSeq, here 77 - 1. The next number
  // is then LastSeq + 1, with or without records.
  EXPECT_EQ(empty.LastSeq, 76u);
  EXPECT_EQ(empty.EndOffset, CONST_JOURNAL_HEADER_BYTES);
}

// A journal of Count records from sequence number 1; record s says that
// Durable(s) was synced when it was written.
std::string MakeJournal(int Count, const std::function<uint64_t(uint64_t)>& Durable,
                        std::vector<uint64_t>* Offsets = nullptr,
                        const std::function<uint64_t(uint64_t)>& SeqOf = {}) {
  // FirstSeq keeps its default, so the scan expects the records to begin at 1. SeqOf changes just
  // the number written into a record; payload and Durable still follow s, so the offsets stay
  // those of the plain journal.
  TJournalHeader header;
  header.Generation = 3;
  header.Base = header.Document = {100, 0xABCDu};
  std::string bytes = EncodeJournalHeader(header);
  for (uint64_t s = 1; s <= static_cast<uint64_t>(Count); ++s) {
    if (Offsets) Offsets->push_back(bytes.size());
    AppendJournalRecord(
        bytes, SeqOf ? SeqOf(s) : s, Durable(s), TJournalRecordKind::Put,
        "articles.article-cip=" + std::to_string(s) + ".designation=value " + std::to_string(s));
  }
  return bytes;
}

TEST(JournalScanTest, HandDamagedJournals) {
  // Each record says that the one before it was synced, as when every commit syncs. Damage in the
  // middle is then contradicted by a later record, while damage to the last record has none after
  // it and counts as a torn tail.
  const auto synced = [](uint64_t s) { return s - 1; };
  // Index i holds record i + 1, so at[9] is record 10. The payloads are 42 bytes for one-digit
  // records and 44 for the others, and both pad to 48, so the offsets also hold for the journals
  // built with changed numbers.
  std::vector<uint64_t> at;  // offsets of the records of the good journal
  const std::string good = MakeJournal(20, synced, &at);
  const uint64_t end = good.size();
  const auto flip = [](std::string b, size_t Offset) {
    // Flipping one bit is sure to change the byte, whatever it was. Offset 29 within a record hits
    // its mark at bytes 28 to 31; 40 lies beyond the mark.
    b[Offset] = static_cast<char>(b[Offset] ^ 0x20);
    return b;
  };
  const auto zeroTail = [](std::string b, size_t Bytes) {
    std::fill(b.end() - static_cast<long>(Bytes), b.end(), '\0');
    return b;
  };
  struct TCase {
    std::string Name;
    std::string Bytes;
    TJournalEnd End;
    uint64_t Records;
    uint64_t EndOffset;
    std::vector<std::string> ReasonHas;  // texts the reason must hold
  };
  std::vector<TCase> cases = {
      {"whole", good, TJournalEnd::Clean, 20, end, {}},
      {"zero padding after the last record", good + std::string(4096, '\0'), TJournalEnd::Clean, 20, end, {}},
      {"last 8 bytes zeroed", zeroTail(good, 8), TJournalEnd::TornTail, 19, at[19], {"record 20 at byte "}},
      {"last 40 bytes zeroed", zeroTail(good, 40), TJournalEnd::TornTail, 19, at[19], {"record 20"}},
      {"middle record flipped",
       flip(good, at[9] + 40),
       TJournalEnd::Damaged,
       9,
       at[9],
       {"record 10 at byte " + std::to_string(at[9]), "synced after it"}},
      {"record mark flipped in the middle",
       flip(good, at[9] + 29),
       TJournalEnd::Damaged,
       9,
       at[9],
       {"record 10 at byte " + std::to_string(at[9])}},
      {"sequence gap",
       MakeJournal(20, synced, nullptr, [](uint64_t s) { return s < 10 ? s : s + 1; }),
       TJournalEnd::Damaged,
       9,
       at[9],
       {"record 10 at byte " + std::to_string(at[9]), "gap"}},
      {"repeated record",
       MakeJournal(20, synced, nullptr, [](uint64_t s) { return s < 10 ? s : s - 1; }),
       TJournalEnd::Damaged,
       9,
       at[9],
       {"record 10 at byte ", "repeated"}},
      {"bad header magic", flip(good, 2), TJournalEnd::Damaged, 0, 0, {"header"}},
      {"bad header checksum", flip(good, 40), TJournalEnd::Damaged, 0, 0, {"header"}},
      {"header cut short", good.substr(0, 50), TJournalEnd::Damaged, 0, 0, {"header", "50 bytes"}},
      // Records 11 on were written after a sync that covered 10 only: a
      // tear in 12 with 13..20 behind it is what a crash leaves.
      {"garbage after an unsynced tail",
       flip(MakeJournal(20, [](uint64_t s) { return s <= 10 ? s - 1 : 10; }), at[11] + 36),
       TJournalEnd::TornTail,
       11,
       at[11],
       {"record 12 at byte " + std::to_string(at[11])}},
      // The same tear where record 13 says 12 was synced: damage.
      {"garbage before a record synced after it",
       flip(MakeJournal(20, [](uint64_t s) { return s <= 10 ? s - 1 : (s == 13 ? 12 : 10); }), at[11] + 36),
       TJournalEnd::Damaged,
       11,
       at[11],
       {"record 12 at byte " + std::to_string(at[11]), "record 13 at byte " + std::to_string(at[12])}},
  };
  // Record 20 has a 44-byte payload and 4 bytes of padding. Cuts of 1 to 4 bytes therefore take
  // padding alone, and even then the record counts as torn: a record is whole only with its
  // padding.
  for (size_t cut = 1; cut <= 16; ++cut)
    cases.push_back({"cut by " + std::to_string(cut) + " bytes",
                     good.substr(0, end - cut),
                     TJournalEnd::TornTail,
                     19,
                     at[19],
                     {"record 20 at byte " + std::to_string(at[19])}});

  for (const TCase& c : cases) {
    uint64_t called = 0;
    // The callback must see the good records in order and stop at the first bad one. Comparing
    // with a running counter checks the order, and the total is checked against the expected
    // records below.
    const TJournalScan scan =
        ScanJournal(c.Bytes, "./Data/journal/journal-3.log",
                    [&](const TJournalRecord& Record) { EXPECT_EQ(Record.Seq, ++called); });
    EXPECT_EQ(scan.End, c.End) << c.Name << ": " << scan.Reason;
    EXPECT_EQ(scan.Records, c.Records) << c.Name;
    EXPECT_EQ(called, c.Records) << c.Name;
    EXPECT_EQ(scan.FileBytes, c.Bytes.size()) << c.Name;
    // With a bad header no record can be trusted to have a number, so BadSeq is 0 and the fields
    // about records are not compared.
    if (c.End == TJournalEnd::Damaged && c.Records == 0) {
      EXPECT_EQ(scan.BadSeq, 0u) << c.Name;
    } else {
      EXPECT_EQ(scan.EndOffset, c.EndOffset) << c.Name;
      EXPECT_EQ(scan.LastSeq, c.Records) << c.Name;
      // BadSeq is compared whenever bytes follow the last good record, even in a clean journal:
      // with 4096 zero bytes behind record 20 it is 21. When the records reach the end of the file
      // it is left unchecked.
      if (scan.EndOffset < scan.FileBytes) {
        EXPECT_EQ(scan.BadSeq, c.Records + 1) << c.Name;
      }
    }
    if (c.End != TJournalEnd::Clean) {
      EXPECT_NE(scan.Reason.find("./Data/journal/journal-3.log"), std::string::npos)
          << c.Name << ": " << scan.Reason;
    }
    for (const std::string& part : c.ReasonHas)
      EXPECT_NE(scan.Reason.find(part), std::string::npos) << c.Name << ": " << scan.Reason;
  }
}

TEST(JournalScanTest, ListsJournalFilesByGeneration) {
  char name[] = "/tmp/orvanejournal_list.XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string folder = name;
  // Names that must be left out are mixed with good ones: a leading zero, generation 0, a
  // non-number, and suffixes of temporary and cut files. The first two good names are given out of
  // order.
  for (const char* file :
       {"journal-10.log", "journal-2.log", "journal-1.log", "journal-02.log", "journal-x.log",
        "journal-3.log.cut-96", "journal-4.log.Ab12Cd", "snapshot-2.xml", "journal-0.log"})
    WriteFile(folder + "/" + file, "");
  const std::vector<TJournalFileName> files = ListJournalFiles(folder);
  std::vector<std::string> paths;
  std::vector<uint64_t> generations;
  for (const auto& f : files) {
    paths.push_back(f.Path);
    generations.push_back(f.Generation);
  }
  // The order is by number, so 10 comes after 2. Sorting the names as text would put 10 before 2
  // and break the chain of generations at start.
  EXPECT_EQ(generations, (std::vector<uint64_t>{1, 2, 10}));
  EXPECT_EQ(paths, (std::vector<std::string>{JournalFilePath(folder, 1), JournalFilePath(folder, 2),
                                             JournalFilePath(folder, 10)}));
  EXPECT_EQ(JournalFilePath(folder, 10), folder + "/journal-10.log");
  EXPECT_EQ(SnapshotFilePath(folder, 2), folder + "/snapshot-2.xml");
  EXPECT_TRUE(ListJournalFiles(folder + "/none").empty());
  fs::remove_all(folder);
}

// ---------------------------------------------------------------------------
// Start-up over torn and damaged journals, snapshots.

TEST_F(JournalTest, ATornTailIsCutAndKept) {
  std::string beforeLast;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    for (int i = 1; i <= 5; ++i) {
      // Overwritten before each request, so after the loop it holds the document with four of the
      // five records applied, which is what the start must give once the fifth is torn.
      beforeLast = Xml(store);
      Run(store, journal, TJournalRecordKind::Put,
          "articles.article-cip=" + std::to_string(i) + ".designation=v");
    }
  }
  const std::string whole = ReadFile(Journal(1));
  std::vector<uint64_t> offsets;
  ScanJournalFile(Journal(1), [&](const TJournalRecord& Record) { offsets.push_back(Record.Offset); });
  ASSERT_EQ(offsets.size(), 5u);
  // The last payload is 36 bytes, padded to 40. Taking off 5 bytes removes the 4 bytes of padding
  // and one byte of the payload.
  const size_t cut = whole.size() - 5;
  WriteFile(Journal(1), whole.substr(0, cut));

  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    const TJournalRecovery recovery = Start(store, journal);
    EXPECT_EQ(Xml(store), beforeLast);
    EXPECT_TRUE(recovery.TornTail);
    EXPECT_EQ(recovery.Records, 4u);
    // The cut bytes go to a file named after the journal and the offset of the cut, so the name
    // tells where the bytes came from.
    const std::string kept = Journal(1) + ".cut-" + std::to_string(offsets[4]);
    EXPECT_EQ(recovery.TornKeptIn, kept);
    EXPECT_EQ(recovery.TornBytes, cut - offsets[4]);
    EXPECT_NE(recovery.TornReason.find("record 5 at byte " + std::to_string(offsets[4])), std::string::npos)
        << recovery.TornReason;
    EXPECT_EQ(ReadFile(kept), whole.substr(offsets[4], cut - offsets[4]));
    EXPECT_EQ(fs::file_size(Journal(1)), offsets[4]);
    // The torn record's number is used again. Skipping it would leave a gap, which the next scan
    // would report as damage.
    EXPECT_EQ(journal.NextSeq(), 5u);
    // The journal goes on after the cut.
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=6.designation=after");
    expected = Xml(store);
  }
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_FALSE(recovery.TornTail);
  EXPECT_EQ(recovery.Records, 5u);
  // The kept bytes stay for inspection.
  EXPECT_EQ(Names(fJournalFolder),
            (std::vector<std::string>{"journal-1.log", "journal-1.log.cut-" + std::to_string(offsets[4])}));
}

TEST_F(JournalTest, ZeroBytesAfterTheLastRecordAreCut) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=v");
    expected = Xml(store);
  }
  const uint64_t size = fs::file_size(Journal(1));
  // The scan calls such a journal clean, yet the zeros must still be taken off. Otherwise the next
  // record would be appended behind 4096 zero bytes, where the scan does not look for it.
  WriteFile(Journal(1), ReadFile(Journal(1)) + std::string(4096, '\0'));
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    EXPECT_EQ(Xml(store), expected);
    // The file is back to the length it had before the zeros were added, which is the end of the
    // last record.
    EXPECT_EQ(fs::file_size(Journal(1)), size);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=v");
    expected = Xml(store);
  }
  // Records appended after the cut are read again: no zeros between.
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 2u);
}

TEST_F(JournalTest, DamageRefusesTheStartAndSaysWhere) {
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    for (int i = 1; i <= 20; ++i)
      Run(store, journal, TJournalRecordKind::Put,
          "articles.article-cip=" + std::to_string(i) + ".designation=v");
  }
  std::vector<uint64_t> offsets;
  ScanJournalFile(Journal(1), [&](const TJournalRecord& Record) { offsets.push_back(Record.Offset); });
  std::string bytes = ReadFile(Journal(1));
  // Changes one bit in record 10. Each record was committed on its own, so record 11 says that 10
  // was synced, and the change cannot be taken for a crash's torn tail.
  bytes[offsets[9] + 40] ^= 1;
  WriteFile(Journal(1), bytes);
  TOrvaneStore store;
  TJournal journal(Settings());
  try {
    Start(store, journal);
    FAIL() << "no refusal";
  } catch (const EJournalRefused& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("journal: ")) << text;
    EXPECT_NE(text.find(Journal(1) + ": record 10 at byte " + std::to_string(offsets[9])), std::string::npos)
        << text;
    // The refusal names the two commands to go on with, for this data folder. The number after
    // --at is the first bad record, 10 here, not its byte offset.
    EXPECT_NE(text.find("orvane-journal check " + fData), std::string::npos) << text;
    EXPECT_NE(text.find("orvane-journal cut " + fData + " --at 10"), std::string::npos) << text;
  }
  // Nothing was cut or removed.
  EXPECT_EQ(ReadFile(Journal(1)), bytes);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-1.log"});
}

TEST_F(JournalTest, AJournalUnderAnotherGenerationsNameIsRefused) {
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=v");
  }
  // The header still says generation 1. The name and the header must agree, because the order of
  // the chain is taken from the names.
  fs::rename(Journal(1), Journal(2));
  TOrvaneStore store;
  TJournal journal(Settings());
  try {
    Start(store, journal);
    FAIL() << "no refusal";
  } catch (const EJournalRefused& e) {
    EXPECT_NE(std::string(e.what()).find(Journal(2) + " holds generation 1"), std::string::npos) << e.what();
  }
}

TEST_F(JournalTest, SnapshotsInAChildAndHereEndSealedAndReplay) {
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "in a child" : "in this process");
    fs::remove_all(fJournalFolder);
    std::string expected;
    {
      TOrvaneStore store;
      TJournal journal(Settings(TJournalMode::Always, fork));
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=before");
      journal.StartSnapshot(store);
      // The generation changes as soon as the snapshot starts, not when it is finished. Requests
      // made meanwhile go to journal-2.log, so they are not lost if the snapshot fails.
      EXPECT_EQ(journal.Generation(), 2u);
      EXPECT_FALSE(journal.SnapshotDue());
      EXPECT_EQ(journal.SnapshotReadyFd() >= 0, fork);
      // Requests go on while the snapshot is written: they belong to the
      // new generation, after the snapshot.
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=during");
      Run(store, journal, TJournalRecordKind::Delete, "articles.article-cip=123");
      if (const int fd = journal.SnapshotReadyFd(); fd >= 0) {
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1);
      }
      EXPECT_EQ(journal.FinishSnapshot(), "");
      EXPECT_EQ(journal.SnapshotReadyFd(), -1);
      EXPECT_EQ(journal.FinishSnapshot(), "");  // nothing more to finish
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=3.designation=after");
      expected = Xml(store);
    }
    EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-2.log", "snapshot-2.xml"}));
    const TJournalScan scan = ScanJournalFile(Journal(2));
    // The header is written before the snapshot exists, so its base digest is empty. The digest
    // comes later in the seal record, which is what makes the snapshot usable as a base.
    EXPECT_EQ(scan.Header.Base, (TFileDigest{}));
    EXPECT_EQ(scan.Seal, DigestOfFile(Snapshot(2)));
    EXPECT_EQ(scan.Records, 4u);  // three requests and the seal
    TJournalRecovery recovery;
    EXPECT_EQ(Restarted(&recovery), expected);
    EXPECT_EQ(recovery.Base, Snapshot(2));
    EXPECT_EQ(recovery.Replayed, std::vector<std::string>{Journal(2)});
    // One less than the scan's count above: the seal is a record in the file but not a request to
    // replay.
    EXPECT_EQ(recovery.Records, 3u);
    // The snapshot holds the document as it was when generation 2 began.
    TOrvaneStore snapshot;
    snapshot.LoadFromFile(Snapshot(2));
    EXPECT_NE(Xml(snapshot).find("before"), std::string::npos);
    EXPECT_EQ(Xml(snapshot).find("during"), std::string::npos);
  }
}

TEST_F(JournalTest, AnUnsealedSnapshotGenerationIsReplayedAfterTheOneBefore) {
  for (const bool snapshotFileLeft : {false, true}) {
    SCOPED_TRACE(snapshotFileLeft ? "snapshot file whole, seal missing" : "snapshot never written");
    fs::remove_all(fJournalFolder);
    std::string expected;
    {
      TOrvaneStore store;
      TJournal journal(Settings());
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=before");
      journal.StartSnapshot(store);  // written here, never finished: no seal
      // Both cases must end the same way. Without a seal the journal holds no digest to check the
      // snapshot against, so even a whole snapshot file is not used.
      if (!snapshotFileLeft) fs::remove(Snapshot(2));
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=during");
      expected = Xml(store);
    }
    TOrvaneStore store;
    TJournal journal(Settings());
    const TJournalRecovery recovery = Start(store, journal);
    EXPECT_EQ(Xml(store), expected);
    // The start goes back to the newest generation with a usable base, here the document file of
    // generation 1, and replays both journals in order. The unsealed snapshot file is removed, and
    // generation 2 stays the one written to.
    EXPECT_EQ(recovery.Base, fDoc);
    EXPECT_EQ(recovery.Replayed, (std::vector<std::string>{Journal(1), Journal(2)}));
    EXPECT_EQ(recovery.Records, 2u);
    EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
    EXPECT_EQ(journal.Generation(), 2u);
    EXPECT_EQ(journal.NextSeq(), 3u);
  }
}

TEST_F(JournalTest, ASealedSnapshotThatIsMissingOrChangedIsRefused) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "changed");
    fs::remove_all(fJournalFolder);
    {
      TOrvaneStore store;
      TJournal journal(Settings());
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=before");
      // Once sealed, the older journal is gone. There is no earlier base to fall back to, so the
      // start must refuse when the snapshot does not match its seal.
      SnapshotAndSeal(journal, store, true);
    }
    if (missing)
      fs::remove(Snapshot(2));
    else
      WriteFile(Snapshot(2), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n");
    TOrvaneStore store;
    TJournal journal(Settings());
    try {
      Start(store, journal);
      FAIL() << "no refusal";
    } catch (const EJournalRefused& e) {
      EXPECT_NE(std::string(e.what()).find("snapshot " + Snapshot(2)), std::string::npos) << e.what();
    }
  }
}

TEST_F(JournalTest, ATornTailBeforeTheNewestGenerationIsRefused) {
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=b");
    journal.StartSnapshot(store);  // unsealed: the chain goes back to 1
  }
  const std::string bytes = ReadFile(Journal(1));
  // Three bytes off the end of generation 1 tear its last record. A tear may be cut only in the
  // newest generation: generation 2 begins after record 2, so dropping that record would leave a
  // gap in the chain.
  WriteFile(Journal(1), bytes.substr(0, bytes.size() - 3));
  TOrvaneStore store;
  TJournal journal(Settings());
  try {
    Start(store, journal);
    FAIL() << "no refusal";
  } catch (const EJournalRefused& e) {
    EXPECT_NE(std::string(e.what()).find(Journal(1) + ": record 2 at byte"), std::string::npos) << e.what();
  }
}

TEST_F(JournalTest, AChainWithAMissingGenerationOrRecordsIsRefused) {
  const struct {
    const char* Name;
    std::function<void(JournalTest&)> Break;
    std::string Refusal;
  } cases[] = {
      {"generation missing", [](JournalTest& T) { fs::remove(T.Journal(2)); },
       "generation 2 is missing before " + Journal(3)},
      {"records missing between generations",
       [](JournalTest& T) {
         TJournalScan scan = ScanJournalFile(T.Journal(3));
         // Generation 3 would begin at record 3; adding 5 gives the 8 in the refusal. The header
         // is encoded anew, so its checksum is right and only the check between generations can
         // object. The journal has no records, so a header makes the whole file.
         scan.Header.FirstSeq += 5;
         WriteFile(T.Journal(3), EncodeJournalHeader(scan.Header));
       },
       Journal(3) + " begins at record 8 but " + Journal(2) + " ends at record 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(fJournalFolder);
    {
      TOrvaneStore store;
      TJournal journal(Settings());
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
      journal.StartSnapshot(store);  // generations 2 and 3 never sealed
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=b");
      // Started while the first snapshot's result is still waiting. All three journals remain,
      // because neither new generation has a seal and the start needs the chain back to generation
      // 1.
      journal.StartSnapshot(store);
    }
    // The second snapshot drops the first, whose result was never taken.
    ASSERT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log",
                                                               "journal-3.log", "snapshot-3.xml"}));
    c.Break(*this);
    TOrvaneStore store;
    TJournal journal(Settings());
    try {
      Start(store, journal);
      FAIL() << "no refusal";
    } catch (const EJournalRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.Refusal), std::string::npos) << e.what();
    }
  }
}

TEST_F(JournalTest, SnapshotIsDueOnceTheRecordsPassTheBound) {
  TJournal::TSettings settings = Settings();
  settings.SnapshotBytes = 500;
  TOrvaneStore store;
  TJournal journal(settings);
  Start(store, journal);
  const std::string path = "articles.article-cip=1.designation=value";
  // Rounds the payload up to a multiple of 8, as the encoder pads it. This path is 40 bytes, so
  // (40 + 7) / 8 * 8 is 40 and no padding is added; a 36-byte one would give 40 as well.
  const uint64_t recordBytes = CONST_JOURNAL_RECORD_HEADER_BYTES + (path.size() + 7) / 8 * 8;
  int runs = 0;
  while (!journal.SnapshotDue()) {
    // Bounds the loop, so a snapshot that never comes due fails the test instead of running
    // forever.
    ASSERT_LT(++runs, 100);
    Run(store, journal, TJournalRecordKind::Put, path);
  }
  // GenerationBytes counts the records with their headers and padding but not the header of the
  // file, and it starts at 0 again with the next generation.
  EXPECT_EQ(journal.GenerationBytes(), runs * recordBytes);
  EXPECT_GE(journal.GenerationBytes(), 500u);
  EXPECT_LT(journal.GenerationBytes() - recordBytes, 500u);  // due at the first record past it
  journal.StartSnapshot(store);
  EXPECT_FALSE(journal.SnapshotDue());
  EXPECT_EQ(journal.GenerationBytes(), 0u);
  EXPECT_EQ(journal.FinishSnapshot(), "");
  EXPECT_FALSE(journal.SnapshotDue());  // the seal is far from the bound
}

TEST_F(JournalTest, WithoutABoundOfItsOwnASnapshotIsDueAt64MiBOfRecords) {
  // The document file is far smaller than the floor: the floor holds.
  TOrvaneStore store;
  TJournal journal(Settings(TJournalMode::Interval));
  Start(store, journal);
  // These records go to Append and Commit alone and are not run on the store, so the payload need
  // not be a path. Its length is a multiple of 8, which keeps the record size exact without
  // padding.
  const std::string payload(1 << 20, 'p');  // the journal takes any payload
  const uint64_t recordBytes = CONST_JOURNAL_RECORD_HEADER_BYTES + payload.size();
  // The largest number of records that stays under the floor. Each is 1 MiB plus a record header,
  // so with 64 MiB the division gives 63, and the 64th record passes the bound.
  const uint64_t below = CONST_JOURNAL_SNAPSHOT_MIN_BYTES / recordBytes;
  ASSERT_LT(below * recordBytes, CONST_JOURNAL_SNAPSHOT_MIN_BYTES);
  ASSERT_GE((below + 1) * recordBytes, CONST_JOURNAL_SNAPSHOT_MIN_BYTES);
  for (uint64_t i = 0; i < below; ++i) {
    journal.Append(TJournalRecordKind::Put, payload);
    journal.Commit();
  }
  EXPECT_FALSE(journal.SnapshotDue()) << journal.GenerationBytes();
  journal.Append(TJournalRecordKind::Put, payload);
  journal.Commit();
  EXPECT_TRUE(journal.SnapshotDue()) << journal.GenerationBytes();
}

// ---------------------------------------------------------------------------
// A file layer that fails.

// The system's file operations, except that the Nth call of one of them
// (counted from Arm) fails with a given errno.
class TFailingFiles final : public TFileLayer {
 public:
  enum TOp { OnCreate, OnWrite, OnSync };
  // Sets the counters back to 0, so calls made during the start do not count towards Nth. Tests
  // arm it after Open for that reason.
  void Arm(TOp Op, int Nth, int Error) {
    fOp = Op;
    fLeft = Nth;
    fError = Error;
    fCalls[0] = fCalls[1] = fCalls[2] = 0;
  }
  int Calls(TOp Op) const { return fCalls[Op]; }

  int CreateTemp(std::string& Template, mode_t Mode, int& Fd) override {
    if (const int error = Hit(OnCreate)) return error;
    return PosixFiles().CreateTemp(Template, Mode, Fd);
  }
  // Opening, cutting, closing and renaming cannot be made to fail here. The test of failed writes
  // needs the cut to work, since it expects the file back at its earlier size.
  int OpenAppend(const std::string& Path, int& Fd) override { return PosixFiles().OpenAppend(Path, Fd); }
  int Write(int Fd, const void* Data, size_t Bytes) override {
    if (const int error = Hit(OnWrite)) return error;
    return PosixFiles().Write(Fd, Data, Bytes);
  }
  int Sync(int Fd) override {
    if (const int error = Hit(OnSync)) return error;
    return PosixFiles().Sync(Fd);
  }
  int Truncate(int Fd, uint64_t Bytes) override { return PosixFiles().Truncate(Fd, Bytes); }
  int Close(int Fd) override { return PosixFiles().Close(Fd); }
  int Rename(const std::string& From, const std::string& To) override {
    return PosixFiles().Rename(From, To);
  }
  // Logged before the call is made, so the log gives the order in which the journal asked for
  // things, whatever their results.
  int Unlink(const std::string& Path) override {
    fLog.push_back("unlink " + Path);
    return PosixFiles().Unlink(Path);
  }
  int MakeFolder(const std::string& Path, mode_t Mode) override {
    return PosixFiles().MakeFolder(Path, Mode);
  }
  int SyncFolder(const std::string& Folder) override {
    fLog.push_back("sync folder " + Folder);
    return PosixFiles().SyncFolder(Folder);
  }
  // The removals and syncs of folders, in order.
  std::vector<std::string> fLog;

 private:
  // Returns 0 or the errno to report. It fires once: with Nth = 2 the first call lowers fLeft to 1
  // and passes, the second lowers it to 0 and fails, and later calls pass because fLeft is no
  // longer above 0.
  int Hit(TOp Op) {
    ++fCalls[Op];
    if (Op == fOp && fLeft > 0 && --fLeft == 0) return fError;
    return 0;
  }
  TOp fOp = OnCreate;
  int fLeft = 0;
  int fError = 0;
  int fCalls[3] = {0, 0, 0};
};

TEST_F(JournalTest, AFailedWriteOrSyncFailsEveryLaterCall) {
  const struct {
    const char* Name;
    TJournalMode Mode;
    TFailingFiles::TOp Op;
    int Error;
    const char* Text;
    // In interval mode a record is acknowledged once written: a sync that
    // fails later leaves it in the file (the restart replays what the
    // kernel kept). Otherwise the record of the failed call is cut off.
    bool RecordKept;
  } cases[] = {
      {"write, disk full", TJournalMode::Always, TFailingFiles::OnWrite, ENOSPC, "journal: write of ", false},
      {"fdatasync, I/O error", TJournalMode::Always, TFailingFiles::OnSync, EIO, "journal: fdatasync of ",
       false},
      {"interval write", TJournalMode::Interval, TFailingFiles::OnWrite, EIO, "journal: write of ", false},
      {"interval sync", TJournalMode::Interval, TFailingFiles::OnSync, EIO, "journal: fdatasync of ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(fJournalFolder);
    TFailingFiles files;
    std::string expected;
    {
      TOrvaneStore store;
      TJournal journal(Settings(c.Mode, false, &files));
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=kept");
      // Brings both modes to the same point, with the first record written and synced, so that the
      // size taken below is a sound base for the comparison after the failure.
      journal.SyncWritten();
      expected = Xml(store);
      const uint64_t size = fs::file_size(Journal(1));
      files.Arm(c.Op, 1, c.Error);
      const std::string second = "articles.article-cip=2.designation=second";
      // The steps of Run are written out here, because the test has to look at the file between
      // Commit and SyncWritten.
      journal.Append(TJournalRecordKind::Put, second);
      store.Put(store.StartNode(), second);
      uint64_t written = 0;
      try {
        journal.Commit();
        // Interval mode: written, its reply may leave; the sync fails later.
        written = fs::file_size(Journal(1));
        if (c.RecordKept) expected = Xml(store);
        journal.SyncWritten();
        FAIL() << "no failure";
      } catch (const EJournalFailed& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with(c.Text + Journal(1) + " failed: " + std::strerror(c.Error))) << text;
      }
      // The file is as it was before the failed call.
      EXPECT_EQ(fs::file_size(Journal(1)), c.RecordKept ? written : size);
      // Counted here so that the calls below can be shown to fail without touching the file. After
      // a failed fsync a second one may report success on Linux although the data was lost, so the
      // journal must stay failed until a restart.
      const int syncs = files.Calls(TFailingFiles::OnSync), writes = files.Calls(TFailingFiles::OnWrite);
      EXPECT_THROW(journal.Commit(), EJournalFailed);
      EXPECT_THROW(journal.SyncWritten(), EJournalFailed);
      EXPECT_THROW(journal.Append(TJournalRecordKind::Put, "x"), EJournalFailed);
      EXPECT_THROW(journal.SnapshotNow(store), EJournalFailed);
      EXPECT_THROW(journal.BeginImportGeneration({1, 1}), EJournalFailed);
      EXPECT_FALSE(journal.SnapshotDue());
      // Nothing is tried again: no write, no fsync after the failure.
      EXPECT_EQ(files.Calls(TFailingFiles::OnSync), syncs);
      EXPECT_EQ(files.Calls(TFailingFiles::OnWrite), writes);
    }
    // The restart uses the real file layer. Where the record was cut off, the second Put was in
    // the store's memory but must not come back.
    EXPECT_EQ(Restarted(), expected);
  }
}

// A process killed between a rename and the sync of its folder leaves names
// that a power cut can still take back: the start makes the names it
// starts from durable before it removes anything they replace.
TEST_F(JournalTest, StartSyncsTheFoldersBeforeItRemovesOlderGenerations) {
  std::string older;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
    older = ReadFile(Journal(1));
    journal.SnapshotNow(store);
  }
  WriteFile(Journal(1), older);  // as if its removal had not been done
  // Not armed, so nothing fails; it is here for its log of folder syncs and removals.
  TFailingFiles files;
  TOrvaneStore store;
  TJournal journal(Settings(TJournalMode::Always, false, &files));
  Start(store, journal);
  // The comparison is on the whole list, so an extra removal fails the test as well as a removal
  // that comes too early. Both folders are synced because the snapshot and journal names are in
  // one and the document file's name is in the other.
  EXPECT_EQ(files.fLog, (std::vector<std::string>{"sync folder " + fJournalFolder, "sync folder " + fData,
                                                  "unlink " + Journal(1)}));
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-2.log", "snapshot-2.xml"}));
}

TEST_F(JournalTest, ASnapshotThatCannotBeWrittenLeavesTheGenerationUnsealed) {
  TFailingFiles files;
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings(TJournalMode::Always, false, &files));
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
    // The new generation's file is the first temporary file, the snapshot's the second.
    files.Arm(TFailingFiles::OnCreate, 2, ENOSPC);
    // The failure does not come out of this call. It is kept until FinishSnapshot, which returns
    // it as text instead of throwing, since a missing snapshot costs no data: generation 1 is
    // still there to replay.
    journal.StartSnapshot(store);
    const std::string failure = journal.FinishSnapshot();
    EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
    EXPECT_NE(failure.find(Snapshot(2)), std::string::npos) << failure;
    EXPECT_EQ(journal.Generation(), 2u);
    // The journal goes on.
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=b");
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Replayed, (std::vector<std::string>{Journal(1), Journal(2)}));
}

TEST_F(JournalTest, ASnapshotWhoseWriteFailsInAChildOrHereIsReportedAndDropped) {
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "in a child" : "in this process");
    fs::remove_all(fJournalFolder);
    std::string expected;
    {
      TOrvaneStore store;
      TJournal journal(Settings(TJournalMode::Always, fork));
      Start(store, journal);
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
      // A folder where the snapshot's file should go: its rename fails.
      fs::create_directory(Snapshot(2));
      // A plain file cannot be renamed over a folder, so the write of the snapshot fails at its
      // last step. This works the same in a child and in this process, with no failing file layer.
      journal.StartSnapshot(store);
      if (const int fd = journal.SnapshotReadyFd(); fd >= 0) {
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1);
      }
      const std::string failure = journal.FinishSnapshot();
      EXPECT_TRUE(failure.starts_with("journal: snapshot ")) << failure;
      EXPECT_NE(failure.find(Snapshot(2)), std::string::npos) << failure;
      EXPECT_EQ(journal.SnapshotReadyFd(), -1);
      // The failure is handed out once. After it the descriptor is gone as well, so a caller that
      // polls does not see the same snapshot again.
      EXPECT_EQ(journal.FinishSnapshot(), "");
      Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=2.designation=b");
      expected = Xml(store);
      EXPECT_EQ(ScanJournalFile(Journal(2)).Seal, (TFileDigest{}));
    }
    // Takes away the folder that the test itself put there, so that the listing shows just what
    // the journal left.
    fs::remove(Snapshot(2));
    // No temporary file of the snapshot is left.
    EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
    TJournalRecovery recovery;
    EXPECT_EQ(Restarted(&recovery), expected);
    EXPECT_EQ(recovery.Replayed, (std::vector<std::string>{Journal(1), Journal(2)}));
  }
}

TEST_F(JournalTest, TemporaryFilesAndStraySnapshotsAreRemovedAtStart) {
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=1.designation=a");
  }
  // The start is on generation 1 with the document file as base, so no snapshot here belongs to
  // it, not even snapshot-1.xml. The names with a six-character suffix are temporary files of
  // writes that did not finish.
  for (const char* name : {"journal-2.log.Ab12Cd", "snapshot-2.xml.xY34zW", "snapshot-1.xml",
                           "snapshot-5.xml", "journal-1.log.cut-200", "notes.txt"})
    WriteFile(fJournalFolder + "/" + name, "left");
  Restarted();
  // Cut tails are kept because they may hold the last copy of some data, and a file whose name the
  // journal does not know is left alone.
  EXPECT_EQ(Names(fJournalFolder),
            (std::vector<std::string>{"journal-1.log", "journal-1.log.cut-200", "notes.txt"}));
}

}  // namespace
}  // namespace orvane
