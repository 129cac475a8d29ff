// The journal: its encoding, the reading of whole, torn and damaged
// journals, and the start-up that replays them (base chosen, chain of
// generations, torn tail cut, damage refused), imports, snapshots (in this
// process and in a child) and the failures of the file layer.
#include "core/orvanejournal_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

constexpr const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<base><articles><article cip=\"123\"><designation>ASPIRINE</designation></article>"
    "<article cip=\"456\"><designation>DOLIPRANE</designation></article></articles></base>\n";

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& Path, std::string_view Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// The document as the document file would hold it.
std::string Xml(const TOrvaneStore& Store) {
  std::string text;
  WriteXmlDocument(Store.DocumentNode(), [&](std::string_view Piece) { text += Piece; });
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& Folder) {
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
    char name[] = "/tmp/orvanejournal_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    fRoot = name;
    fData = fRoot + "/Data";
    fs::create_directory(fData);
    fDoc = fData + "/globaldb.xml";
    fJournalFolder = fData + "/journal";
    WriteFile(fDoc, kDocument);
  }
  void TearDown() override { fs::remove_all(fRoot); }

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
    Store.LoadFromFile(fDoc);
    return Journal.Open(Store, Limit, [&](const std::string& Text) {
      if (Errors) Errors->push_back(Text);
    });
  }

  // Runs a request as the server does: journaled first, then run, then
  // committed; its exception is the request's failure.
  static void Run(TOrvaneStore& Store, TJournal& Journal, TJournalRecordKind Kind, std::string_view Path) {
    Journal.Append(Kind, Path);
    try {
      if (Kind == TJournalRecordKind::Put)
        Store.Put(Store.StartNode(), Path);
      else
        Store.Delete(Store.StartNode(), Path);
    } catch (const std::exception&) {
    }
    Journal.Commit();
  }

  // What a new start over the data folder gives.
  std::string Restarted(TJournalRecovery* Recovery = nullptr) {
    TOrvaneStore store;
    TJournal journal(Settings());
    const TJournalRecovery recovery = Start(store, journal);
    if (Recovery) *Recovery = recovery;
    return Xml(store);
  }

  std::string Journal(uint64_t G) const { return JournalFilePath(fJournalFolder, G); }
  std::string Snapshot(uint64_t G) const { return SnapshotFilePath(fJournalFolder, G); }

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
  EXPECT_EQ(scan.Header.FirstSeq, 1u);
  EXPECT_EQ(scan.Header.BaseKind, TJournalBaseKind::DocumentFile);
  EXPECT_EQ(scan.Header.Base, DigestOfFile(fDoc));
  EXPECT_EQ(scan.Header.Document, DigestOfFile(fDoc));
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
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=a\\.b.designation=x\\=y");
    EXPECT_EQ(journal.NextSeq(), 5u);
    EXPECT_EQ(journal.SyncedSeq(), 4u);
    EXPECT_EQ(journal.Syncs(), 4u);
    expected = Xml(store);
  }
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
  EXPECT_EQ(journal.Syncs(), 0u);
  EXPECT_EQ(journal.SyncedSeq(), 0u);
  EXPECT_EQ(ScanJournalFile(Journal(1)).Records, 2u);  // written, not yet synced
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
  ASSERT_NE(expected.find("<new"), std::string::npos);
  TOrvaneStore store;
  TJournal journal(Settings());
  std::vector<std::string> errors;
  const TJournalRecovery recovery = Start(store, journal, CONST_MAX_DOCUMENT_BYTES, &errors);
  EXPECT_EQ(Xml(store), expected);
  EXPECT_EQ(recovery.Records, 2u);
  EXPECT_EQ(recovery.Failed, 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("1bad"), std::string::npos) << errors[0];
}

TEST_F(JournalTest, ReplayUsesTheLimitOfTheGenerationAndALimitChangeBeginsASnapshot) {
  // A limit that the document reaches with its second Put.
  TOrvaneStore probe;
  probe.LoadFromFile(fDoc);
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
  const TJournalRecovery recovery = Start(store, journal, CONST_MAX_DOCUMENT_BYTES);
  EXPECT_EQ(Xml(store), expected);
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
  const TFileDigest journaled = DigestOfFile(fDoc);
  const std::string other = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n";
  WriteFile(fDoc, other);
  TOrvaneStore store;
  TJournal journal(Settings());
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

// An import as the server makes it: the document file written, the new
// generation begun before it replaces the old file, the old ones removed.
void Import(TOrvaneStore& Store, TJournal& Journal, const std::string& Doc) {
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
    store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
    Import(store, journal, fDoc);
    EXPECT_EQ(journal.Generation(), 2u);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=9.designation=after");
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-2.log"});
  const TJournalScan scan = ScanJournalFile(Journal(2));
  EXPECT_EQ(scan.Header.BaseKind, TJournalBaseKind::DocumentFile);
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
    expected = Xml(store);
    store.Put(store.StartNode(), "articles.article-cip=8.designation=imported");
    // The process ends between the new generation and the rename.
    TOrvaneStore::TSaveOptions options;
    options.BeforeReplace = [&](const TFileDigest& Saved) {
      journal.BeginImportGeneration(Saved);
      throw std::runtime_error("stopped here");
    };
    EXPECT_THROW(store.SaveToFile(fDoc, options), std::runtime_error);
  }
  EXPECT_EQ(ReadFile(fDoc), kDocument);
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
  TJournalRecovery recovery;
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
    store.SaveToFile(fDoc, options);  // no EndImportGeneration: the process ends
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-1.log", "journal-2.log"}));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Records, 0u);
  EXPECT_EQ(Names(fJournalFolder), std::vector<std::string>{"journal-2.log"});
}

TEST_F(JournalTest, SnapshotNowStartsTheNextGenerationFromTheSnapshot) {
  std::string expected;
  {
    TOrvaneStore store;
    TJournal journal(Settings());
    Start(store, journal);
    Run(store, journal, TJournalRecordKind::Put, "articles.article-cip=7.designation=A");
    store.Put(store.StartNode(), "articles.article-cip=8.designation=in memory only");
    journal.SnapshotNow(store);
    EXPECT_EQ(journal.Generation(), 2u);
    Run(store, journal, TJournalRecordKind::Delete, "articles.article-cip=123");
    expected = Xml(store);
  }
  EXPECT_EQ(Names(fJournalFolder), (std::vector<std::string>{"journal-2.log", "snapshot-2.xml"}));
  TJournalRecovery recovery;
  EXPECT_EQ(Restarted(&recovery), expected);
  EXPECT_EQ(recovery.Base, Snapshot(2));
  EXPECT_EQ(recovery.Records, 1u);
  EXPECT_EQ(ReadFile(fDoc), kDocument);
}

}  // namespace
}  // namespace orvane
