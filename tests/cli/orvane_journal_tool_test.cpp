// orvane-journal, the built program, on data folders made here: journals
// written with the core's own encoders (and one by a TJournal over a real
// store), then cut short, garbled, given gaps or a base that is not theirs.
// Each command's output and exit status is checked, what cut keeps is the
// bytes it cut, check's verdict is what the server's start does, and cut
// refuses while the data folder is locked, by the test as a server locks it
// and by the built server itself (which binds port 11111: the program runs
// in a private network namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/orvanejournal_unit.h"
#include "core/orvanestore_unit.h"
#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

namespace fs = std::filesystem;

// The tests here build a data folder in a scratch directory, fill it with journal files made by
// EncodeJournal, run the tool as a child process through RunTool, and compare its exit status, its
// two outputs and the files left behind. The statuses expected are 0 for a clean folder or a
// finished cut, 1 for a torn tail, 2 for damage or a refusal, 3 for a locked folder and 64 for a
// bad command line. NewestJournalDamage and FolderCases are tables shared by the tests of check
// and dump and by the test that compares check with StartOutcome, so a case added there is tried
// against both the tool and the core's own start. Expected byte offsets come from the encoder's
// recorded offsets, or from fixed sizes: a 96-byte header, then 40 bytes for each record whose
// payload is at most 8 bytes.
struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs the built orvane-journal with Arguments; its outputs gathered in files.
TRun RunTool(const std::vector<std::string>& Arguments) {
  // Files take the outputs, not pipes, so a child that prints a lot cannot block while the parent
  // sits in waitpid. The folder has to outlive the two ReadFile calls below.
  TScratchFolder folder;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(folder.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(folder.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1), dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(ORVANE_JOURNAL_BINARY)};
    // The pointers lead into Arguments, which the forked child has its own copy of. The
    // const_casts only satisfy the type that execv wants for argv.
    for (const std::string& a : Arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORVANE_JOURNAL_BINARY, argv.data());
    // Reached only when execv fails. _exit skips the destructors and exit handlers that the child
    // inherited from the test process, and 127 is a status that no test expects, so a binary that
    // cannot be started shows up as a failed comparison.
    _exit(127);
  }
  TRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal gives 128 plus the signal number, 139 for a segmentation fault on
  // Linux, so a crash cannot pass for one of the tool's own statuses.
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Out = ReadFile(folder.File("out"));
  run.Err = ReadFile(folder.File("err"));
  return run;
}

// An empty Part is found in every Text.
bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

std::string Dec(uint64_t Value) { return std::to_string(Value); }

struct TRecordToWrite {
  // Written as given, with no check against the record before it, which is how the gap and repeat
  // cases get records that are well formed but wrongly numbered.
  uint64_t Seq;
  // The number of the last record that this one declares synced. It is what separates a torn tail
  // from damage when an earlier record turns out bad.
  uint64_t Durable;
  TJournalRecordKind Kind;
  std::string Payload;
};

// The bytes of a journal, and where each record begins in them.
struct TJournalBytes {
  // Damage functions change only this string. Offsets keeps the positions of the undamaged
  // encoding, so it can still name the place where a bad record began.
  std::string Bytes;
  std::vector<uint64_t> Offsets;
};

// Each offset is the length of the bytes before the record is appended, so Offsets[0] equals the
// header's size. Offsets follows the position in Records, not Seq: in a journal that starts at
// record 4, Offsets[0] belongs to record 4.
TJournalBytes EncodeJournal(const TJournalHeader& Header, const std::vector<TRecordToWrite>& Records) {
  TJournalBytes journal;
  journal.Bytes = EncodeJournalHeader(Header);
  for (const TRecordToWrite& r : Records) {
    journal.Offsets.push_back(journal.Bytes.size());
    AppendJournalRecord(journal.Bytes, r.Seq, r.Durable, r.Kind, r.Payload);
  }
  return journal;
}

// Records First..Last, each a Put of "p<seq>", each saying the one before
// it was synced (as the server writes them in its always mode).
std::vector<TRecordToWrite> Puts(uint64_t First, uint64_t Last) {
  // First must be at least 1, since s - 1 is unsigned and would wrap at 0. Puts(1, 3) gives
  // durable numbers 0, 1 and 2, where 0 says that nothing was synced yet. A Last below First gives
  // no records.
  std::vector<TRecordToWrite> records;
  for (uint64_t s = First; s <= Last; ++s)
    records.push_back({s, s - 1, TJournalRecordKind::Put, "p" + Dec(s)});
  return records;
}

// This text and kSnapshot differ in one digit and have the same length, so swapping one for the
// other leaves the size alone and only the checksum can tell.
const std::string kDocument = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><a>1</a></base>\n";
const std::string kSnapshot = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><a>2</a></base>\n";

// A data folder: DATA_DIR/globaldb.xml and DATA_DIR/journal/.
class TDataFolder {
 public:
  // Every test starts from a readable document file and an empty journal folder. Tests that need
  // the journal folder absent remove it themselves, which works with fs::remove only while it is
  // empty.
  TDataFolder() {
    EXPECT_TRUE(WriteFile(Document(), kDocument));
    fs::create_directories(Journal());
  }
  std::string Data() const { return fScratch.File("Data"); }
  std::string Document() const { return Data() + "/globaldb.xml"; }
  std::string Journal() const { return Data() + "/journal"; }
  std::string JournalFile(uint64_t G) const { return JournalFilePath(Journal(), G); }
  TFileDigest DocumentDigest() const { return DigestOfFile(Document()); }
  // ASSERT_TRUE returns from this function alone, so a failed write marks the test as failed but
  // the test goes on. It also requires a void function, which is why WriteSnapshot, which returns
  // a digest, uses EXPECT_TRUE.
  void Write(uint64_t G, const std::string& Bytes) const { ASSERT_TRUE(WriteFile(JournalFile(G), Bytes)); }
  // A header based on the document file as it is on disk at the time of the call. Cases that
  // replace or remove the document must therefore build the header first, or the digest would
  // match the new file.
  TJournalHeader DocumentHeader(uint64_t G, uint64_t FirstSeq) const {
    TJournalHeader header;
    header.Generation = G;
    header.FirstSeq = FirstSeq;
    header.BaseKind = TJournalBaseKind::DocumentFile;
    header.Base = DocumentDigest();
    header.Document = DocumentDigest();
    // The same limit that StartOutcome passes to Open, so the limit makes no difference between
    // the journal and the start.
    header.DocumentLimit = 1u << 30;
    return header;
  }
  // A snapshot generation whose base is sealed later, by a Seal record.
  TJournalHeader SnapshotHeader(uint64_t G, uint64_t FirstSeq) const {
    TJournalHeader header = DocumentHeader(G, FirstSeq);
    header.BaseKind = TJournalBaseKind::Snapshot;
    // With the base cleared, the snapshot is vouched for only by a Seal record, or by a digest
    // that the caller puts into Base afterwards. Document still names the document file.
    header.Base = {};
    return header;
  }
  // The digest is taken from the written file, so it can go straight into a Seal record or a
  // header's Base. A second call for the same generation replaces the file, which is how a case
  // gets a snapshot that no longer matches its seal.
  TFileDigest WriteSnapshot(uint64_t G, const std::string& Text) const {
    EXPECT_TRUE(WriteFile(SnapshotFilePath(Journal(), G), Text));
    return DigestOfFile(SnapshotFilePath(Journal(), G));
  }
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Journal()))
      names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no particular order, so they are sorted before lists are
    // compared. The iterator throws when the folder is missing, and callers that may have removed
    // it test for it first.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TScratchFolder fScratch;
};

// --- the command line -------------------------------------------------------

TEST(OrvaneJournalTool, CommandLine) {
  TDataFolder data;
  struct TCase {
    std::vector<std::string> Arguments;
    std::string Complaint;  // the first line of standard error
  };
  // Each case breaks one rule of the command line: a missing command, folder or option value, a
  // number that is no number, zero, negative or above the 64-bit maximum of 18446744073709551615,
  // an extra argument, or an option the command does not take. The number is given both as a
  // separate argument and after an equals sign.
  const std::vector<TCase> cases = {
      {{}, "a command is missing"},
      {{"frobnicate", data.Data()}, "unknown command frobnicate"},
      {{"check"}, "check needs DATA_DIR"},
      {{"dump"}, "dump needs DATA_DIR"},
      {{"cut", data.Data()}, "cut needs --at RECORD"},
      {{"cut", data.Data(), "--at"}, "--at needs a record number"},
      {{"cut", data.Data(), "--at", "x7"}, "not x7"},
      {{"cut", data.Data(), "--at", "0"}, "not 0"},
      {{"cut", data.Data(), "--at=-3"}, "not -3"},
      {{"cut", data.Data(), "--at", "99999999999999999999"}, "not 99999999999999999999"},
      {{"check", data.Data(), "other"}, "takes one DATA_DIR, not other"},
      {{"check", "--at", "3", data.Data()}, "unknown option --at"},
      {{"dump", "--bogus", data.Data()}, "unknown option --bogus"},
  };
  for (const TCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.Arguments) shown += " " + a;
    const TRun run = RunTool(c.Arguments);
    EXPECT_EQ(run.Status, 64) << shown;
    EXPECT_TRUE(run.Out.empty()) << shown << ": " << run.Out;
    EXPECT_EQ(run.Err.rfind("orvane-journal: ", 0), 0u) << shown << ": " << run.Err;
    // Only the first line is searched, because the usage text that follows names the commands and
    // options too and could satisfy the search by itself.
    EXPECT_TRUE(Contains(run.Err.substr(0, run.Err.find('\n')), c.Complaint)) << shown << ": " << run.Err;
    EXPECT_TRUE(Contains(run.Err, "usage: orvane-journal check DATA_DIR")) << shown;
  }
  // Nothing was touched by any of them.
  EXPECT_EQ(data.FolderNames(), std::vector<std::string>{});

  const TRun help = RunTool({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out.rfind("usage: orvane-journal check DATA_DIR\n", 0), 0u) << help.Out;
  EXPECT_TRUE(help.Err.empty());
  // Help asked for after a command wins over the missing DATA_DIR and --at, and prints the same
  // text.
  EXPECT_EQ(RunTool({"cut", "--help"}).Out, help.Out);
  const TRun version = RunTool({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, std::string("orvane-journal ") + ORVANE_VERSION + "\n");
}

// --- check and dump on whole journals ---------------------------------------

TEST(OrvaneJournalTool, NoJournal) {
  TDataFolder data;
  fs::remove(data.Journal());
  for (const char* command : {"check", "dump"}) {
    const TRun run = RunTool({command, data.Data()});
    EXPECT_EQ(run.Status, 0) << command;
    // The two outputs are joined because the message may come on either one: what is fixed here is
    // the text and the status 0.
    EXPECT_TRUE(Contains(run.Out + run.Err, data.Journal() + ": no journal")) << command << run.Out;
  }
  // Reading must not create the journal folder as a side effect.
  EXPECT_FALSE(fs::exists(data.Journal()));
  // A DATA_DIR that is no folder is said so, for each command.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"check", data.Data() + "/none"},
                                                    {"dump", data.Document()},
                                                    {"cut", data.Data() + "/none", "--at", "1"}}) {
    const TRun run = RunTool(arguments);
    EXPECT_EQ(run.Status, 2) << arguments[1];
    EXPECT_TRUE(Contains(run.Err, "orvane-journal: ")) << run.Err;
    EXPECT_TRUE(Contains(run.Err, arguments[1])) << run.Err;
    EXPECT_TRUE(run.Out.empty()) << run.Out;
  }
  // An empty journal folder is no journal either.
  fs::create_directories(data.Journal());
  // The trailing slash is dropped before the journal's path is formed: the message shows
  // Data/journal with a single slash.
  const TRun run = RunTool({"check", data.Data() + "/"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_TRUE(Contains(run.Out, data.Journal() + ": no journal")) << run.Out;
}

// Two generations: 1 over the document file, 2 over a snapshot that record
// 6 seals; payloads with every kind of byte that dump escapes.
struct TTwoGenerations {
  TDataFolder Data;
  TJournalBytes First, Second;
  TFileDigest Snapshot;
  TTwoGenerations() {
    // Record 1 is plain text, record 2 holds a backslash that dump must double, and record 3 is a
    // Delete, so the dump shows more than one kind.
    First = EncodeJournal(Data.DocumentHeader(1, 1), {{1, 0, TJournalRecordKind::Put, "a.b=x"},
                                                      {2, 1, TJournalRecordKind::Put, "a.c=back\\.slash"},
                                                      {3, 2, TJournalRecordKind::Delete, "a.d"}});
    Data.Write(1, First.Bytes);
    Snapshot = Data.WriteSnapshot(2, kSnapshot);
    // Record 5 is the Seal, between two Put records. The bars in the payload do a second job: a
    // hex escape in C++ takes every hex digit that follows, so a character that is no hex digit
    // has to end it. The last payload is empty, the smallest record there can be.
    Second =
        EncodeJournal(Data.SnapshotHeader(2, 4),
                      {{4, 3, TJournalRecordKind::Put, std::string("ctl\x01\x1f|del\x7f|hi\xe9\xff|tab\t")},
                       {5, 4, TJournalRecordKind::Seal, SealPayload(Snapshot)},
                       {6, 5, TJournalRecordKind::Put, ""}});
    Data.Write(2, Second.Bytes);
  }
};

TEST(OrvaneJournalTool, CheckAndDumpWholeJournals) {
  TTwoGenerations j;
  const TRun check = RunTool({"check", j.Data.Data()});
  EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
  EXPECT_TRUE(Contains(check.Out, "journal-1.log: generation 1, base document file bytes=" +
                                      Dec(kDocument.size()) + " crc32c=0x"))
      << check.Out;
  EXPECT_TRUE(Contains(check.Out, "records 1..3 (3), " + Dec(j.First.Bytes.size()) + " bytes, clean"))
      << check.Out;
  // The text takes 10 characters and its terminator, so 16 bytes are enough.
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08x", j.Snapshot.Crc);
  EXPECT_TRUE(Contains(check.Out, "journal-2.log: generation 2, base snapshot, sealed bytes=" +
                                      Dec(kSnapshot.size()) + " crc32c=" + crc + " (record 5), " +
                                      "records 4..6 (3), " + Dec(j.Second.Bytes.size()) + " bytes, clean"))
      << check.Out;
  // Replayed from the sealed snapshot: records 4 and 6.
  EXPECT_TRUE(Contains(check.Out, "clean: the next start reads " + SnapshotFilePath(j.Data.Journal(), 2) +
                                      " and replays 2 records"))
      << check.Out;
  EXPECT_TRUE(check.Err.empty()) << check.Err;

  const TRun dump = RunTool({"dump", j.Data.Data()});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  const std::vector<uint64_t>& a = j.First.Offsets;
  const std::vector<uint64_t>& b = j.Second.Offsets;
  // A line is generation, record number, byte offset, kind and payload. Backslashes are doubled,
  // and control bytes, 0x7f and bytes above it become \x with two hex digits, the tab as \x09, so
  // a payload stays on one line. The empty payload leaves the space after PUT at the end of its
  // line.
  EXPECT_EQ(dump.Out, "1 1 " + Dec(a[0]) + " PUT a.b=x\n" + "1 2 " + Dec(a[1]) + " PUT a.c=back\\\\.slash\n" +
                          "1 3 " + Dec(a[2]) + " DELETE a.d\n" + "2 4 " + Dec(b[0]) +
                          " PUT ctl\\x01\\x1f|del\\x7f|hi\\xe9\\xff|tab\\x09\n" + "2 5 " + Dec(b[1]) +
                          " SEAL bytes=" + Dec(kSnapshot.size()) + " crc32c=" + crc + "\n" + "2 6 " +
                          Dec(b[2]) + " PUT \n");
  EXPECT_TRUE(dump.Err.empty()) << dump.Err;
}

// --- damage -----------------------------------------------------------------

// A damage done to the newest journal (records 1..5 of generation 1, each
// saying the one before it was synced), and what check must say.
struct TDamageCase {
  const char* Name;
  std::function<void(TJournalBytes&)> Damage;
  // The status expected from check, from dump and from the start alike.
  int Status;
  std::vector<std::string> Said;  // in check's output; {offset k} = record k's offset
  // 0 means that dump prints no record, as when the header cannot be read.
  uint64_t LastDumped;            // the last record dump prints
};

// Subtracting 1 is right only for a journal whose first record is number 1, as in the tests that
// use this.
std::string Offset(const TJournalBytes& J, uint64_t Seq) { return Dec(J.Offsets[Seq - 1]); }

std::vector<TDamageCase> NewestJournalDamage() {
  // The journal these cases damage has its records at bytes 96, 136, 176, 216 and 256 and ends at
  // 296. A payload such as p5 takes 2 bytes after the record's first 32 and is padded to 8, which
  // makes 40.
  std::vector<TDamageCase> cases;
  // The 16 lengths cross each part of the last record: cuts of 1 to 6 bytes lose only padding, 7
  // and 8 reach the payload, and 9 to 16 go into the 32 bytes before it. Even lost padding makes
  // the record torn.
  for (size_t cut = 1; cut <= 16; ++cut)
    cases.push_back({"last record cut short",
                     [cut](TJournalBytes& J) { J.Bytes.resize(J.Bytes.size() - cut); },
                     1,
                     {"torn tail at byte {5} (record 5)"},
                     4});
  // The flip turns the p of p5 into P, so the length and the layout stay right and only the
  // checksum can tell. No later record says that record 5 was synced, which makes it a torn tail
  // and not damage.
  cases.push_back({"last record's payload flipped",
                   [](TJournalBytes& J) { J.Bytes[J.Offsets[4] + 32] ^= 0x20; },
                   1,
                   {"torn tail at byte {5} (record 5)"},
                   4});
  // Zero bytes past the last record are no record; the start cuts them as
  // it cuts a torn tail.
  cases.push_back(
      {"last record zeroed",
       [](TJournalBytes& J) { std::fill(J.Bytes.begin() + J.Offsets[4], J.Bytes.end(), '\0'); },
       1,
       {"records 1..4 (4)", "clean, then 40 zero bytes", "torn tail: journal-1.log at byte {5} (record 5)"},
       4});
  // p3 becomes p2, a payload that looks as good as the true one. Record 4 says that record 3 was
  // synced, so a crash cannot explain the loss: the verdict is damage, and check names the cut
  // that would repair it.
  cases.push_back(
      {"a byte flipped in the middle",
       [](TJournalBytes& J) { J.Bytes[J.Offsets[2] + 33] ^= 0x01; },
       2,
       {"damaged at byte {3} (record 3)", "damaged: journal-1.log at byte {3} (record 3)", "cut DATA --at 3"},
       2});
  // With its length wrong, record 2 no longer tells where record 3 begins, yet the verdict must
  // still be damage and not a torn tail that would silently drop the records after it.
  cases.push_back({"a record's length field garbled",
                   [](TJournalBytes& J) { J.Bytes[J.Offsets[1] + 5] ^= 0x40; },
                   2,
                   {"damaged at byte {2} (record 2)"},
                   1});
  // Without a valid header no record can be attributed to a generation, so the whole file counts
  // as unreadable although its five records are untouched.
  cases.push_back({"the header's magic flipped",
                   [](TJournalBytes& J) { J.Bytes[0] ^= 0x01; },
                   2,
                   {"journal-1.log: no valid header, 296 bytes", "the next start refuses"},
                   0});
  // Byte 92 lies in the last four bytes of the 96-byte header. Every field before them is intact,
  // so this case fails on the checksum alone.
  cases.push_back({"the header's checksum wrong",
                   [](TJournalBytes& J) { J.Bytes[92] ^= 0x01; },
                   2,
                   {"journal-1.log: no valid header, 296 bytes", "the next start refuses"},
                   0});

  return cases;
}

TEST(OrvaneJournalTool, CheckAndDumpDamage) {
  for (const TDamageCase& c : NewestJournalDamage()) {
    SCOPED_TRACE(c.Name);
    TDataFolder data;
    TJournalBytes journal = EncodeJournal(data.DocumentHeader(1, 1), Puts(1, 5));
    const TJournalBytes whole = journal;
    c.Damage(journal);
    data.Write(1, journal.Bytes);
    const TRun check = RunTool({"check", data.Data()});
    EXPECT_EQ(check.Status, c.Status) << check.Out << check.Err;
    // Taken by value, since the placeholders are replaced in place and the case must stay as
    // written.
    for (std::string said : c.Said) {
      // A mark such as {3} becomes that record's offset, here 176. The inner loop ends because an
      // offset is only digits and cannot bring a mark back.
      for (uint64_t k = 1; k <= 5; ++k) {
        const std::string mark = "{" + Dec(k) + "}";
        for (size_t at; (at = said.find(mark)) != std::string::npos;)
          said.replace(at, mark.size(), Offset(whole, k));
      }
      // The search starts over after each replacement, so it relies on the folder's path not
      // containing DATA in capitals.
      for (size_t at; (at = said.find("DATA")) != std::string::npos;) said.replace(at, 4, data.Data());
      EXPECT_TRUE(Contains(check.Out, said)) << said << "\n" << check.Out;
    }
    const TRun dump = RunTool({"dump", data.Data()});
    EXPECT_EQ(dump.Status, c.Status) << dump.Err;
    std::string expected;
    // dump prints the whole records that come before the bad place and nothing after it, even when
    // the later records are intact.
    for (uint64_t s = 1; s <= c.LastDumped; ++s)
      expected += "1 " + Dec(s) + " " + Offset(whole, s) + " PUT p" + Dec(s) + "\n";
    EXPECT_EQ(dump.Out, expected);
    if (c.Status == 0) {
      EXPECT_TRUE(dump.Err.empty()) << dump.Err;
    } else {
      // What stopped dump goes to standard error, so standard output holds nothing but record
      // lines. The wording and the exit status follow check's distinction between a torn tail and
      // damage.
      EXPECT_EQ(dump.Err.rfind(c.Status == 1 ? "orvane-journal: stopped: torn tail: journal-1.log at byte "
                                             : "orvane-journal: stopped: damaged: ",
                               0),
                0u)
          << dump.Err;
      EXPECT_TRUE(Contains(dump.Err, "journal-1.log")) << dump.Err;
    }
  }
}

// A torn tail only in the newest journal is what a crash leaves; garbage
// after valid records that a later record says were synced is damage.
TEST(OrvaneJournalTool, TornTailOrDamageByWhatFollows) {
  struct TCase {
    const char* Name;
    uint64_t DurableAfter;  // the durable number of records 4 and 5
    int Status;
  };
  for (const TCase& c : {TCase{"nothing after says record 3 was synced", 2, 1},
                         TCase{"record 4 says record 3 was synced", 3, 2}}) {
    SCOPED_TRACE(c.Name);
    TDataFolder data;
    std::vector<TRecordToWrite> records = Puts(1, 5);
    // Both records have to change: as Puts writes them, record 5 says that record 4 was synced,
    // which covers record 3 as well. With 2 in both, losing record 3 is what a crash can leave
    // when later bytes reached the disk first, so the status is 1. With 3 it is damage.
    records[3].Durable = records[4].Durable = c.DurableAfter;
    TJournalBytes journal = EncodeJournal(data.DocumentHeader(1, 1), records);
    journal.Bytes[journal.Offsets[2] + 32] ^= 0x10;
    data.Write(1, journal.Bytes);
    const TRun check = RunTool({"check", data.Data()});
    EXPECT_EQ(check.Status, c.Status) << check.Out;
    EXPECT_TRUE(Contains(check.Out, "at byte " + Offset(journal, 3) + " (record 3)")) << check.Out;
  }
}

// Damage that lies between files or between a journal and its base: each
// folder is built whole, with what check must say.
struct TFolderCase {
  const char* Name;
  // Gets a folder with the document file in place and an empty journal folder.
  std::function<void(TDataFolder&)> Build;
  int Status;
  // DATA stands for the folder's path and is filled in by the test.
  std::string Said;
};

std::vector<TFolderCase> FolderCases() {
  return {
      {"a sequence gap",
       [](TDataFolder& d) {
         std::vector<TRecordToWrite> r = Puts(1, 4);
         // The numbers become 1, 2, 4, 5. Every record has a valid checksum, so only the numbering
         // shows the fault, and it is reported under the number expected at that place, 3.
         r[2].Seq = 4, r[3].Seq = 5;
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), r).Bytes);
       },
       2, "(record 3)"},
      {"a record repeated",
       [](TDataFolder& d) {
         std::vector<TRecordToWrite> r = Puts(1, 4);
         // The numbers become 1, 2, 2, 3: the third place should hold record 3 but repeats record
         // 2.
         r[2].Seq = 2, r[3].Seq = 3;
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), r).Bytes);
       },
       2, "(record 3)"},
      {"a journal of another generation under this one's name",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         d.Write(2, EncodeJournal(d.DocumentHeader(5, 3), Puts(3, 4)).Bytes);
       },
       2, "journal-2.log holds generation 5"},
      {"a generation missing",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         // Record numbers run on from 2 to 3 without a break, so only the generation numbers show
         // the hole. The snapshot is unsealed, so the start depends on the generations before it.
         d.Write(3, EncodeJournal(d.SnapshotHeader(3, 3), Puts(3, 4)).Bytes);
       },
       2, "generation 2 is missing"},
      {"records missing between generations",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         // Here the generations are 1 and 2 as they should be, but records 3 and 4 are in neither
         // file.
         d.Write(2, EncodeJournal(d.SnapshotHeader(2, 5), Puts(5, 6)).Bytes);
       },
       2, "journal-2.log begins at record 5 but journal-1.log ends at record 2"},
      {"a torn tail in an older generation",
       [](TDataFolder& d) {
         TJournalBytes old = EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 3));
         // Three bytes of padding are gone, which would be a torn tail in the newest journal. A
         // generation that a newer one follows gets no such allowance, so the status is 2.
         old.Bytes.resize(old.Bytes.size() - 3);
         d.Write(1, old.Bytes);
         d.Write(2, EncodeJournal(d.SnapshotHeader(2, 3), Puts(3, 4)).Bytes);
       },
       2, "(record 3): "},
      {"generations older than the base are not read",
       [](TDataFolder& d) {
         TJournalBytes old = EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 3));
         old.Bytes[old.Offsets[1] + 32] ^= 0x01;
         d.Write(1, old.Bytes);
         // Generation 2 is based on the document file itself, so nothing before it is needed:
         // neither the damaged record 2 of generation 1 nor the jump from record 3 to record 9
         // matters.
         d.Write(2, EncodeJournal(d.DocumentHeader(2, 9), Puts(9, 10)).Bytes);
       },
       0, "note: journal-1.log: older than the base, not replayed"},
      {"an import's generation over a file that never got in place",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         TJournalHeader h = d.DocumentHeader(2, 3);
         // A size and checksum that match no file in the folder, as if the imported document had
         // not been put in place. With no records in it, generation 2 can be passed over with a
         // note, and generation 1 still fits the document.
         h.Base = h.Document = {999, 0xabcdef};
         d.Write(2, EncodeJournal(h, {}).Bytes);
       },
       0, "note: journal-2.log: an import's generation"},
      {"an import's generation over that file, with records",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         TJournalHeader h = d.DocumentHeader(2, 3);
         h.Base = h.Document = {999, 0xabcdef};
         // One record is enough to change the verdict: passing over this generation would lose
         // record 3, and replaying it needs a document that is not there.
         d.Write(2, EncodeJournal(h, Puts(3, 3)).Bytes);
       },
       2, "is not the document file journal-2.log extends (bytes=999 crc32c=0x00abcdef)"},
      {"a document file that is not the journal's",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         // The header was built from the old document first. The added space makes the size differ
         // as well, so the expected text can name it.
         WriteFile(d.Document(), kSnapshot + " ");
       },
       2, "globaldb.xml (bytes=" + Dec(kSnapshot.size() + 1) + " crc32c="},
      {"no document file",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         fs::remove(d.Document());
       },
       2, "cannot be read"},
      {"after an import that never ended, the other document file",
       [](TDataFolder& d) {
         TJournalHeader h = d.SnapshotHeader(1, 1);
         h.Base = d.WriteSnapshot(1, kSnapshot);
         h.Document = {999, 0xabcdef};
         // The header accepts either of two documents, and the file on disk is the second. The
         // base is the snapshot, whose digest stands in the header, so the replay starts there and
         // needs no Seal record.
         h.OtherDocument = d.DocumentDigest();
         d.Write(1, EncodeJournal(h, Puts(1, 2)).Bytes);
       },
       0, "reads DATA/journal/snapshot-1.xml and replays 2 records"},
      {"after an import that never ended, neither document file",
       [](TDataFolder& d) {
         TJournalHeader h = d.SnapshotHeader(1, 1);
         h.Base = d.WriteSnapshot(1, kSnapshot);
         h.Document = {999, 0xabcdef};
         h.OtherDocument = {998, 0x123};
         d.Write(1, EncodeJournal(h, Puts(1, 2)).Bytes);
       },
       2, "(bytes=999 crc32c=0x00abcdef, or bytes=998 crc32c=0x00000123)"},
      {"a snapshot that is not the one sealed",
       [](TDataFolder& d) {
         const TFileDigest sealed = d.WriteSnapshot(1, kSnapshot);
         TJournalHeader h = d.SnapshotHeader(1, 1);
         h.Base = sealed;
         d.Write(1, EncodeJournal(h, Puts(1, 2)).Bytes);
         // The new text has the same length as the sealed one, so the size matches and only the
         // checksum gives the swap away.
         d.WriteSnapshot(1, kDocument);
       },
       2, "snapshot-1.xml (bytes=" + Dec(kDocument.size())},
      {"a sealed snapshot missing",
       [](TDataFolder& d) {
         std::vector<TRecordToWrite> r = Puts(1, 2);
         // Record 3 seals a snapshot of 77 bytes, but no snapshot file is written.
         r.push_back({3, 2, TJournalRecordKind::Seal, SealPayload({77, 0x1234})});
         d.Write(1, EncodeJournal(d.SnapshotHeader(1, 1), r).Bytes);
       },
       2, "is based on a snapshot that cannot be read"},
      {"a snapshot never sealed, with no generation before it",
       [](TDataFolder& d) {
         d.WriteSnapshot(1, kSnapshot);
         // The snapshot file is there, but nothing vouches for it, and generation 1 has no older
         // one to replay instead.
         d.Write(1, EncodeJournal(d.SnapshotHeader(1, 1), Puts(1, 2)).Bytes);
       },
       2, "was never sealed and no older generation is left"},
      {"a snapshot not yet sealed is replayed after the generation before it",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 2)).Bytes);
         // This text is not a document. The case passes only if the unsealed file is not used: the
         // start goes back to the document file and replays 2 records of generation 1 and 3 of
         // generation 2, which makes 5.
         d.WriteSnapshot(2, "half a snap");
         d.Write(2, EncodeJournal(d.SnapshotHeader(2, 3), Puts(3, 5)).Bytes);
       },
       0, "reads DATA/globaldb.xml and replays 5 records"},
  };
}

TEST(OrvaneJournalTool, CheckAcrossFilesAndBases) {
  for (const TFolderCase& c : FolderCases()) {
    SCOPED_TRACE(c.Name);
    TDataFolder data;
    c.Build(data);
    const TRun check = RunTool({"check", data.Data()});
    EXPECT_EQ(check.Status, c.Status) << check.Out;
    std::string said = c.Said;
    for (size_t at; (at = said.find("DATA")) != std::string::npos;) said.replace(at, 4, data.Data());
    EXPECT_TRUE(Contains(check.Out, said)) << said << "\n" << check.Out;
    // dump must end with check's status on the same folder, also when the fault lies in the
    // document or a snapshot and not in a record.
    EXPECT_EQ(RunTool({"dump", data.Data()}).Status, c.Status);
  }
}

// What the server's start does with a data folder: 0 it starts, 1 it
// starts after cutting a tail off the newest journal, 2 it refuses.
int StartOutcome(const TDataFolder& Data, std::string& Said) {
  try {
    TOrvaneStore store;
    store.LoadFromFile(Data.Document());
    TJournal::TSettings settings;
    settings.DataFolder = Data.Data();
    settings.DocFileName = Data.Document();
    settings.ForkSnapshots = false;
    TJournal journal(settings);
    const TJournalRecovery recovery = journal.Open(store, 1u << 30);
    Said = recovery.TornReason;
    return recovery.TornTail ? 1 : 0;
  } catch (const EJournalRefused& e) {
    Said = e.what();
    return 2;
  } catch (const std::exception& e) {
    // The document file itself cannot be read: no start either.
    Said = e.what();
    return 2;
  }
}

// check's verdict is the start's, on every folder above: the tool runs first
// (it changes nothing), then the start on the same folder.
TEST(OrvaneJournalTool, CheckSaysWhatTheStartDoes) {
  std::vector<std::pair<std::string, std::function<void(TDataFolder&)>>> folders;
  for (const TDamageCase& c : NewestJournalDamage())
    folders.emplace_back(c.Name, [damage = c.Damage](TDataFolder& d) {
      TJournalBytes journal = EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 5));
      damage(journal);
      d.Write(1, journal.Bytes);
    });
  for (const TFolderCase& c : FolderCases()) folders.emplace_back(c.Name, c.Build);
  for (const auto& [name, build] : folders) {
    SCOPED_TRACE(name);
    TDataFolder data;
    build(data);
    const TRun check = RunTool({"check", data.Data()});
    std::string said;
    // The comparison runs StartOutcome before the message is put together, so said is already
    // filled when a failure prints it.
    EXPECT_EQ(check.Status, StartOutcome(data, said)) << check.Out << "\nthe start: " << said;
  }
}

// --- cut ----------------------------------------------------------------------

// The files of the journal folder with their bytes.
std::vector<std::pair<std::string, std::string>> FolderBytes(const TDataFolder& Data) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : Data.FolderNames())
    files.emplace_back(name, ReadFile(Data.Journal() + "/" + name));
  return files;
}

TEST(OrvaneJournalTool, CutRepairs) {
  struct TCase {
    const char* Name;
    std::function<void(TJournalBytes&)> Damage;
    uint64_t At;
    int StatusBefore;
    // One less than At, as the journal starts at record 1 and the cut takes the named record and
    // all that follow.
    uint64_t Kept;  // the records left
  };
  const std::vector<TCase> cases = {
      {"a torn tail, at the record where it stopped",
       [](TJournalBytes& J) { J.Bytes.resize(J.Bytes.size() - 5); }, 5, 1, 4},
      {"damage, at the bad record", [](TJournalBytes& J) { J.Bytes[J.Offsets[1] + 40] ^= 0x04; }, 2, 2, 1},
      {"a clean journal, at a record it holds", [](TJournalBytes&) {}, 4, 0, 3},
      {"a clean journal, at its first record", [](TJournalBytes&) {}, 1, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataFolder data;
    TJournalBytes journal = EncodeJournal(data.DocumentHeader(1, 1), Puts(1, 5));
    // The cut's place is computed from the undamaged encoding, since the offset of a record does
    // not depend on what is wrong with the file.
    const TJournalBytes whole = journal;
    c.Damage(journal);
    data.Write(1, journal.Bytes);
    EXPECT_EQ(RunTool({"check", data.Data()}).Status, c.StatusBefore);

    const TRun cut = RunTool({"cut", data.Data(), "--at", Dec(c.At)});
    EXPECT_EQ(cut.Status, 0) << cut.Err;
    const uint64_t offset = whole.Offsets[c.At - 1];
    // The bytes cut off go to a file beside the journal, named after the offset. For the torn tail
    // that is journal-1.log.cut-256, with 35 bytes: 291 in the damaged file less 256.
    const std::string kept = data.JournalFile(1) + ".cut-" + Dec(offset);
    EXPECT_TRUE(Contains(cut.Out, "cut journal-1.log at byte " + Dec(offset) + " (record " + Dec(c.At) +
                                      "): " + Dec(journal.Bytes.size() - offset) + " bytes kept in " + kept))
        << cut.Out;
    // The journal and the kept file together must give back the damaged file byte for byte, so a
    // cut loses nothing and can be undone by joining them.
    EXPECT_EQ(ReadFile(data.JournalFile(1)), journal.Bytes.substr(0, offset));
    EXPECT_EQ(ReadFile(kept), journal.Bytes.substr(offset));
    const TRun after = RunTool({"check", data.Data()});
    EXPECT_EQ(after.Status, 0) << after.Out;
    // Cutting at record 1 leaves a bare header, which is still a clean journal that replays 0
    // records. One record is announced in the singular.
    EXPECT_TRUE(Contains(after.Out, "replays " + Dec(c.Kept) + (c.Kept == 1 ? " record" : " records")))
        << after.Out;
  }
}

TEST(OrvaneJournalTool, CutRefuses) {
  struct TCase {
    const char* Name;
    std::function<void(TDataFolder&)> Build;
    uint64_t At;
    std::string Said;
  };
  const std::vector<TCase> cases = {
      {"a record no journal holds",
       [](TDataFolder& d) { d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 3)).Bytes); }, 9,
       "no journal holds record 9 or stops there (journal-1.log 1..3)"},
      {"a record of a generation that a newer one continues",
       [](TDataFolder& d) {
         d.Write(1, EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 3)).Bytes);
         // Cutting generation 1 at record 2 would leave it ending at record 1 while generation 2
         // begins at record 4, a gap that the next start refuses.
         d.Write(2, EncodeJournal(d.DocumentHeader(2, 4), Puts(4, 5)).Bytes);
       },
       2, "journal-1.log is not the newest journal: journal-2.log follows it"},
      {"the seal of a snapshot with no generation before it",
       [](TDataFolder& d) {
         const TFileDigest snapshot = d.WriteSnapshot(1, kSnapshot);
         std::vector<TRecordToWrite> r = Puts(1, 2);
         // The cut at record 2 would take the Seal, record 3, along with it. That would leave an
         // unsealed snapshot with no older generation, which is a folder the start refuses.
         r.push_back({3, 2, TJournalRecordKind::Seal, SealPayload(snapshot)});
         d.Write(1, EncodeJournal(d.SnapshotHeader(1, 1), r).Bytes);
       },
       2, "drops the Seal record (3) of its snapshot"},
      {"a damaged header",
       [](TDataFolder& d) {
         TJournalBytes j = EncodeJournal(d.DocumentHeader(1, 1), Puts(1, 3));
         // The header fails its checksum, so the file offers no trustworthy place to cut even
         // though its records are whole.
         j.Bytes[20] ^= 0x01;
         d.Write(1, j.Bytes);
       },
       1, "journal-1.log"},
      {"no journal", [](TDataFolder& d) { fs::remove(d.Journal()); }, 1, "no journal"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataFolder data;
    c.Build(data);
    // One case has no journal folder, and listing it would throw, so an empty list of the same
    // type stands in for it.
    const auto before = fs::exists(data.Journal()) ? FolderBytes(data) : decltype(FolderBytes(data)){};
    const TRun cut = RunTool({"cut", data.Data(), "--at", Dec(c.At)});
    EXPECT_EQ(cut.Status, 2) << cut.Out << cut.Err;
    EXPECT_TRUE(cut.Out.empty()) << cut.Out;
    EXPECT_TRUE(Contains(cut.Err, c.Said)) << c.Said << "\n" << cut.Err;
    EXPECT_TRUE(Contains(cut.Err, "nothing was cut")) << cut.Err;
    if (fs::exists(data.Journal())) {
      EXPECT_EQ(FolderBytes(data), before);
    }
  }
}

// An older generation whose tail was lost though the next one goes on
// where its records end: cutting its tail drops no record and repairs it.
TEST(OrvaneJournalTool, CutAnOlderTailThatTheNextContinues) {
  TDataFolder data;
  TJournalBytes old = EncodeJournal(data.DocumentHeader(1, 1), Puts(1, 4));
  const uint64_t offset = old.Offsets[3];
  // Record 4 begins at byte 216 and the file now ends at 249 instead of 256, so 6 bytes of padding
  // and the last payload byte are missing. Generation 2 has its own record 4, so what remains
  // after the cut runs from 1 to 3 and then from 4 to 6.
  old.Bytes.resize(old.Bytes.size() - 7);
  data.Write(1, old.Bytes);
  data.Write(2, EncodeJournal(data.SnapshotHeader(2, 4), Puts(4, 6)).Bytes);
  EXPECT_EQ(RunTool({"check", data.Data()}).Status, 2);
  const TRun cut = RunTool({"cut", data.Data(), "--at", "4"});
  EXPECT_EQ(cut.Status, 0) << cut.Err;
  EXPECT_TRUE(Contains(cut.Out, "cut journal-1.log at byte " + Dec(offset) + " (record 4)")) << cut.Out;
  EXPECT_EQ(ReadFile(data.JournalFile(1)), old.Bytes.substr(0, offset));
  EXPECT_EQ(ReadFile(data.JournalFile(1) + ".cut-" + Dec(offset)), old.Bytes.substr(offset));
  const TRun after = RunTool({"check", data.Data()});
  EXPECT_EQ(after.Status, 0) << after.Out;
}

// While a server holds the data folder (an exclusive flock on the folder
// itself, as its start takes), cut changes nothing and says why.
TEST(OrvaneJournalTool, CutRefusesWhileTheFolderIsLocked) {
  TDataFolder data;
  TJournalBytes journal = EncodeJournal(data.DocumentHeader(1, 1), Puts(1, 3));
  // Makes record 3 a torn tail, so there is something to cut and the refusal can come only from
  // the lock.
  journal.Bytes.resize(journal.Bytes.size() - 2);
  data.Write(1, journal.Bytes);
  const auto before = FolderBytes(data);
  // The lock belongs to this open description of the folder. O_CLOEXEC keeps the descriptor out of
  // the tools started below, so the close further down is what ends the lock.
  const int lock = open(data.Data().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const TRun locked = RunTool({"cut", data.Data(), "--at", "3"});
  // A status of its own, so a script can tell a folder in use, where trying again later helps,
  // from a refusal that stays.
  EXPECT_EQ(locked.Status, 3) << locked.Err;
  EXPECT_TRUE(Contains(locked.Err, data.Data() + " is locked by a running server")) << locked.Err;
  EXPECT_EQ(FolderBytes(data), before);
  // check and dump only read: they go on while it runs.
  EXPECT_EQ(RunTool({"check", data.Data()}).Status, 1);
  close(lock);
  const TRun unlocked = RunTool({"cut", data.Data(), "--at", "3"});
  EXPECT_EQ(unlocked.Status, 0) << unlocked.Err;
  EXPECT_EQ(RunTool({"check", data.Data()}).Status, 0);
}

// The built server with its journal on: while it runs, check and dump read
// what it has synced before each reply, and cut refuses on the lock the
// server itself holds on its data folder; once it has ended, cut cuts.
TEST(OrvaneJournalTool, AgainstARunningServer) {
  TServerProcess server;
  server.SetArguments({"--journal=always"});
  const std::string probe = RandomProbe();
  ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe), "");
  const std::string data = server.Folder() + "/Data";
  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(fd, 0);
  // One deadline of ten seconds covers the four requests together.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(Ask(fd, "1;PUT;a.b=x", "1;", deadline));
  EXPECT_TRUE(Ask(fd, "2;DELETE;a.b", "2;", deadline));
  EXPECT_TRUE(Ask(fd, "3;PUT;c=y\\.z", "3;", deadline));
  // The GET proves that the backslash in the path is an escape: the stored value is y.z. It adds
  // no record, so the journal still ends at record 3.
  EXPECT_TRUE(Ask(fd, "4;GET;c", "4;y.z", deadline));
  close(fd);

  const TRun check = RunTool({"check", data});
  EXPECT_EQ(check.Status, 0) << check.Out;
  EXPECT_TRUE(Contains(check.Out, "journal-1.log: generation 1, base document file")) << check.Out;
  EXPECT_TRUE(Contains(check.Out, "records 1..3 (3)")) << check.Out;
  const TRun dump = RunTool({"dump", data});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  // The offsets are written out here, not taken from the encoder, which pins the layout on disk:
  // the payloads of 5 and 3 bytes are both padded to 8, so the records begin at 96, 136 and 176.
  // The journal keeps the path as it was sent, so dump shows its backslash doubled.
  EXPECT_EQ(dump.Out, "1 1 96 PUT a.b=x\n1 2 136 DELETE a.b\n1 3 176 PUT c=y\\\\.z\n");

  const std::string journal = data + "/journal/journal-1.log";
  const std::string before = ReadFile(journal);
  const TRun locked = RunTool({"cut", data, "--at", "3"});
  EXPECT_EQ(locked.Status, 3) << locked.Err;
  EXPECT_TRUE(Contains(locked.Err, " is locked by a running server")) << locked.Err;
  EXPECT_EQ(ReadFile(journal), before);
  EXPECT_FALSE(fs::exists(journal + ".cut-176"));

  // The server's lock has to be gone before the cut can succeed. The comparisons after it also
  // need the stop to leave the journal's bytes as they were read before.
  server.Stop();
  const TRun cut = RunTool({"cut", data, "--at", "3"});
  EXPECT_EQ(cut.Status, 0) << cut.Err << server.Log();
  EXPECT_EQ(ReadFile(journal), before.substr(0, 176));
  EXPECT_EQ(ReadFile(journal + ".cut-176"), before.substr(176));
  EXPECT_EQ(RunTool({"dump", data}).Out, "1 1 96 PUT a.b=x\n1 2 136 DELETE a.b\n");
}

// A journal written by the core's TJournal over a real store: the tool reads
// what the server writes.
TEST(OrvaneJournalTool, JournalOfARealStore) {
  TDataFolder data;
  // The folder is removed so that the journal has to set it up by itself, starting at generation
  // 1.
  fs::remove(data.Journal());
  TOrvaneStore store;
  // The store is loaded before the journal opens over it, so the first generation is based on this
  // document file.
  store.LoadFromFile(data.Document());
  TJournal::TSettings settings;
  settings.Mode = TJournalMode::Always;
  settings.DataFolder = data.Data();
  settings.DocFileName = data.Document();
  settings.ForkSnapshots = false;
  {
    // The block ends the journal's life before the tool runs, so the tool reads what is on disk
    // with no writer left open.
    TJournal journal(settings);
    journal.Open(store, store.DocumentLimit());
    const std::vector<std::string> paths = {"a=2", "b.c=x\\.y", "z"};
    // Each request is appended before the store carries it out, so the journal holds every change
    // the store has made.
    journal.Append(TJournalRecordKind::Put, paths[0]);
    store.Put(store.StartNode(), paths[0]);
    journal.Append(TJournalRecordKind::Put, paths[1]);
    store.Put(store.StartNode(), paths[1]);
    journal.Append(TJournalRecordKind::Delete, paths[2]);
    store.Delete(store.StartNode(), paths[2]);
    journal.Commit();
  }
  const TRun check = RunTool({"check", data.Data()});
  EXPECT_EQ(check.Status, 0) << check.Out;
  EXPECT_TRUE(Contains(check.Out, "journal-1.log: generation 1, base document file")) << check.Out;
  EXPECT_TRUE(Contains(check.Out, "records 1..3 (3)")) << check.Out;
  const TRun dump = RunTool({"dump", data.Data()});
  EXPECT_EQ(dump.Status, 0) << dump.Err;
  const std::string h = Dec(CONST_JOURNAL_HEADER_BYTES);
  // The second payload is exactly 8 bytes and needs no padding, while the others have 3 and 1 and
  // are filled up to 8. All three records therefore take 40 bytes, which gives the steps of 40 and
  // 80 after the header.
  EXPECT_EQ(dump.Out, "1 1 " + h + " PUT a=2\n1 2 " + Dec(CONST_JOURNAL_HEADER_BYTES + 40) +
                          " PUT b.c=x\\\\.y\n1 3 " + Dec(CONST_JOURNAL_HEADER_BYTES + 80) + " DELETE z\n");
}

}  // namespace
}  // namespace orvane::system_test
