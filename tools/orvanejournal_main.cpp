// orvane-journal: the offline tool of the server's journal (DATA_DIR/journal/).
//
//   orvane-journal check DATA_DIR             the generations, and what the next start finds
//   orvane-journal dump DATA_DIR              every record, one a line, oldest first
//   orvane-journal cut DATA_DIR --at RECORD   cuts the journal at a record, keeping the bytes cut
//   orvane-journal --help | --version
//
// Exit status: 0 clean (cut: done), 1 a torn tail on the newest journal (the
// next start cuts it off), 2 damage, or a base that is not the file on disk
// (cut: refused or failed), 3 the data folder is locked by a running server
// (cut), 64 a wrong command line.
//
// check and dump only read. cut holds the data folder's lock (the one the
// server takes at its start) while it cuts, so no server starts meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orvanefiles_unit.h"
#include "core/orvanejournal_unit.h"

namespace orvane::journaltool {
namespace {

inline constexpr int CONST_EXIT_CLEAN = 0;
inline constexpr int CONST_EXIT_TORN_TAIL = 1;
inline constexpr int CONST_EXIT_DAMAGED = 2;
inline constexpr int CONST_EXIT_LOCKED = 3;
inline constexpr int CONST_EXIT_USAGE = 64;

constexpr const char* kUsage =
    "usage: orvane-journal check DATA_DIR\n"
    "       orvane-journal dump DATA_DIR\n"
    "       orvane-journal cut DATA_DIR --at RECORD\n"
    "       orvane-journal --help | --version\n"
    "\n"
    "The journal of the server's data folder DATA_DIR (the server's ./Data), in\n"
    "DATA_DIR/journal/; the server must not run for cut.\n"
    "\n"
    "commands:\n"
    "  check   lists the generations and checks what the next start would: the\n"
    "          headers, every record, the generations and sequence numbers\n"
    "          following on, the base (DATA_DIR/globaldb.xml or a snapshot)\n"
    "  dump    prints every record: GENERATION SEQ OFFSET PUT|DELETE|SEAL PAYLOAD\n"
    "          (a backslash doubled, other bytes below 0x20 or from 0x7f as \\xNN)\n"
    "  cut     cuts the journal holding record RECORD at that record (or at the\n"
    "          record where its reading stopped); the bytes cut are kept in\n"
    "          <journal>.cut-<offset> beside it\n"
    "\n"
    "exit status: 0 clean (cut: done), 1 a torn tail (the next start cuts it),\n"
    "2 damaged or a base that does not match (cut: refused), 3 the data folder\n"
    "is locked by a running server, 64 a wrong command line\n";

void Say(std::FILE* To, const std::string& Line) {
  std::fputs(Line.c_str(), To);
  std::fputc('\n', To);
}

std::string Hex32(uint32_t Value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, Value);
  return text;
}

std::string DigestText(const TFileDigest& Digest) {
  return "bytes=" + std::to_string(Digest.Bytes) + " crc32c=" + Hex32(Digest.Crc);
}

// A payload as one line of text: a backslash doubled, every byte below 0x20,
// 0x7F and every byte from 0x80 as \xNN; the rest as it is.
std::string EscapePayload(std::string_view Payload) {
  std::string out;
  out.reserve(Payload.size());
  for (const char c : Payload) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", byte);
      out += text;
    } else {
      out += c;
    }
  }
  return out;
}

// "1 record", "2 records".
std::string Records(uint64_t Count) { return std::to_string(Count) + (Count == 1 ? " record" : " records"); }

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

bool IsFolder(const std::string& Path) {
  struct stat info {};
  return ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& Path) {
  struct stat info {};
  return ::lstat(Path.c_str(), &info) == 0;
}

// One journal file as its scan found it.
struct TGeneration {
  TJournalFileName File;
  bool Read = false;  // false: the file could not be read (ReadError says why)
  std::string ReadError;
  TJournalScan Scan;
  uint64_t Changes = 0;  // Put and Delete records taken
  uint64_t SealSeq = 0;  // the Seal record taken (0: none)
  std::string Name() const { return BaseName(File.Path); }
  bool IsSnapshot() const { return Scan.Header.BaseKind == TJournalBaseKind::Snapshot; }
  // The snapshot's digest, from the header or a Seal record; 0/0 when the
  // snapshot was never sealed.
  TFileDigest SnapshotDigest() const {
    return Scan.Header.Base != TFileDigest{} ? Scan.Header.Base : Scan.Seal;
  }
};

TGeneration ScanGeneration(const TJournalFileName& File,
                           const std::function<void(const TJournalRecord&)>& OnRecord = {}) {
  TGeneration generation;
  generation.File = File;
  try {
    generation.Scan = ScanJournalFile(File.Path, [&](const TJournalRecord& Record) {
      if (Record.Kind == TJournalRecordKind::Seal)
        generation.SealSeq = Record.Seq;
      else
        ++generation.Changes;
      if (OnRecord) OnRecord(Record);
    });
    generation.Read = true;
  } catch (const std::exception& e) {
    generation.ReadError = e.what();
  }
  return generation;
}

// True when the scan of a journal found no valid header.
bool HeaderDamaged(const TGeneration& Generation) {
  return Generation.Scan.End == TJournalEnd::Damaged &&
         Generation.Scan.EndOffset < CONST_JOURNAL_HEADER_BYTES;
}

// True when bytes follow the last record taken: a torn tail, damage, or
// zero bytes that a crash left past the end (which the start cuts off too).
bool HasTail(const TGeneration& Generation) { return Generation.Scan.EndOffset < Generation.Scan.FileBytes; }

// Where a scan stopped, for a torn tail or damage.
std::string StopText(const TGeneration& Generation) {
  if (HeaderDamaged(Generation)) return Generation.Scan.Reason;
  return Generation.Name() + " at byte " + std::to_string(Generation.Scan.EndOffset) + " (record " +
         std::to_string(Generation.Scan.BadSeq) + "): " + Generation.Scan.Reason;
}

// One line of the listing.
std::string GenerationLine(const TGeneration& Generation) {
  if (!Generation.Read) return Generation.Name() + ": cannot be read: " + Generation.ReadError;
  if (HeaderDamaged(Generation))
    return Generation.Name() + ": no valid header, " + std::to_string(Generation.Scan.FileBytes) + " bytes";
  const TJournalScan& scan = Generation.Scan;
  const TJournalHeader& header = scan.Header;
  std::string line = Generation.Name() + ": generation " + std::to_string(header.Generation);
  if (Generation.IsSnapshot()) {
    line += ", base snapshot";
    if (header.Base != TFileDigest{})
      line += ", sealed " + DigestText(header.Base) + " (header)";
    else if (scan.Seal != TFileDigest{})
      line += ", sealed " + DigestText(scan.Seal) + " (record " + std::to_string(Generation.SealSeq) + ")";
    else
      line += ", not sealed";
  } else {
    line += ", base document file " + DigestText(header.Base);
  }
  if (scan.Records == 0)
    line += ", no records";
  else
    line += ", records " + std::to_string(header.FirstSeq) + ".." + std::to_string(scan.LastSeq) + " (" +
            std::to_string(scan.Records) + ")";
  line += ", " + std::to_string(scan.FileBytes) + " bytes, ";
  switch (scan.End) {
    case TJournalEnd::Clean:
      line += "clean";
      if (scan.EndOffset < scan.FileBytes)
        line += ", then " + std::to_string(scan.FileBytes - scan.EndOffset) + " zero bytes";
      break;
    case TJournalEnd::TornTail:
      line += "torn tail at byte " + std::to_string(scan.EndOffset) + " (record " +
              std::to_string(scan.BadSeq) + ")";
      break;
    case TJournalEnd::Damaged:
      line += "damaged at byte " + std::to_string(scan.EndOffset) + " (record " +
              std::to_string(scan.BadSeq) + ")";
      break;
  }
  return line;
}

// What the next start of the server would find in a data folder. The start
// reads the newest generation back to the first whose base it can read (the
// document file, or a sealed snapshot: one not yet sealed is replayed after
// the generation before it), then replays that chain oldest first; older
// generations are removed unread.
struct TInspection {
  std::string Folder;  // DATA_DIR/journal
  bool NoJournal = false;
  std::vector<TGeneration> Generations;
  std::vector<std::string> Notes;   // what the start does besides replaying
  std::vector<std::string> Damage;  // each a line, naming the file and the place
  bool TornTail = false;            // of the newest journal: the start cuts it
  size_t BaseIndex = 0;             // the chain replayed: BaseIndex..NewestIndex
  size_t NewestIndex = 0;
  std::string Base;  // the file the start reads the document from
  int Status() const {
    if (!Damage.empty()) return CONST_EXIT_DAMAGED;
    return TornTail ? CONST_EXIT_TORN_TAIL : CONST_EXIT_CLEAN;
  }
};

// Reads every journal of DataDir and checks them as the server's start does.
// OnRecord sees each record taken, up to the end of the first journal that
// does not end clean (what follows it would not be replayed).
TInspection Inspect(
    const std::string& DataDir,
    const std::function<void(const TJournalFileName&, const TJournalRecord&)>& OnRecord = {}) {
  TInspection result;
  result.Folder = DataDir + "/" + std::string(CONST_JOURNAL_FOLDER);
  if (!Exists(result.Folder)) {
    result.NoJournal = true;
    return result;
  }
  if (!IsFolder(result.Folder)) {
    result.Damage.push_back(result.Folder + " is not a folder");
    return result;
  }
  bool deliver = static_cast<bool>(OnRecord);
  for (const TJournalFileName& file : ListJournalFiles(result.Folder)) {
    result.Generations.push_back(ScanGeneration(file, [&](const TJournalRecord& Record) {
      if (deliver) OnRecord(file, Record);
    }));
    const TGeneration& g = result.Generations.back();
    if (!g.Read || g.Scan.End != TJournalEnd::Clean) deliver = false;
  }
  if (result.Generations.empty()) {
    result.NoJournal = true;
    return result;
  }
  std::vector<TGeneration>& all = result.Generations;
  std::vector<std::string>& damage = result.Damage;
  // A header the start needs: readable, valid, of the generation its name gives.
  const auto headerUsable = [&](const TGeneration& g) {
    if (!g.Read)
      damage.push_back(g.Name() + " cannot be read: " + g.ReadError);
    else if (HeaderDamaged(g))
      damage.push_back(g.Scan.Reason);
    else if (g.Scan.Header.Generation != g.File.Generation)
      damage.push_back(g.Name() + " holds generation " + std::to_string(g.Scan.Header.Generation) +
                       ", not the one its name gives");
    else
      return true;
    return false;
  };

  size_t newest = all.size() - 1;
  if (!headerUsable(all[newest])) return result;
  const std::string documentFile = DataDir + "/globaldb.xml";
  TFileDigest document;
  try {
    document = DigestOfFile(documentFile);
  } catch (const std::exception& e) {
    damage.push_back("the document file cannot be read: " + std::string(e.what()));
    return result;
  }
  // An import that began its generation and stopped before its document
  // file replaced the old one: that generation holds nothing, and goes.
  if (newest > 0 && !all[newest].IsSnapshot() && all[newest].Scan.Header.Base != document &&
      all[newest].Scan.Records == 0) {
    result.Notes.push_back(all[newest].Name() + ": an import's generation over a document file " +
                           "that never replaced " + documentFile +
                           "; it holds no record and the next start removes it");
    --newest;
    if (!headerUsable(all[newest])) return result;
  }
  result.NewestIndex = newest;
  // After an import that began its generation and never ended, either
  // document file may be on disk: the generations after it extend both.
  const TGeneration& last = all[newest];
  const TJournalHeader& newestHeader = last.Scan.Header;
  if (newestHeader.Document != document &&
      (newestHeader.OtherDocument == TFileDigest{} || newestHeader.OtherDocument != document)) {
    std::string extends = DigestText(newestHeader.Document);
    if (newestHeader.OtherDocument != TFileDigest{})
      extends += ", or " + DigestText(newestHeader.OtherDocument);
    damage.push_back(documentFile + " (" + DigestText(document) + ") is not the document file " +
                     last.Name() + " extends (" + extends + ")");
    return result;
  }

  // The chain, newest first, down to the base the start can read.
  std::optional<size_t> base;
  for (size_t i = newest + 1; i-- > 0 && !base;) {
    const TGeneration& g = all[i];
    if (i != newest && !headerUsable(g)) return result;
    if (!g.IsSnapshot()) {
      if (g.Scan.Header.Base != document) {
        damage.push_back(documentFile + " (" + DigestText(document) + ") is not the base of " + g.Name() +
                         " (" + DigestText(g.Scan.Header.Base) + ")");
        return result;
      }
      base = i;
      result.Base = documentFile;
      continue;
    }
    const TFileDigest sealed = g.SnapshotDigest();
    if (sealed == TFileDigest{}) {
      if (i == 0) {
        damage.push_back(g.Name() + ": its snapshot was never sealed and no older generation " +
                         "is left to replay before it");
        return result;
      }
      continue;
    }
    const std::string snapshot = SnapshotFilePath(result.Folder, g.File.Generation);
    try {
      const TFileDigest found = DigestOfFile(snapshot);
      if (found != sealed) {
        damage.push_back(snapshot + " (" + DigestText(found) + ") is not the snapshot " + g.Name() +
                         " was sealed with (" + DigestText(sealed) + ")");
        return result;
      }
    } catch (const std::exception& e) {
      damage.push_back(g.Name() + " is based on a snapshot that cannot be read: " + e.what());
      return result;
    }
    base = i;
    result.Base = snapshot;
  }
  result.BaseIndex = *base;
  for (size_t i = 0; i < result.BaseIndex; ++i)
    result.Notes.push_back(all[i].Name() + ": older than the base, not replayed; the next start " +
                           "removes it");

  // The chain, oldest first, as the replay reads it.
  for (size_t i = result.BaseIndex; i <= newest; ++i) {
    const TGeneration& g = all[i];
    if (i > result.BaseIndex) {
      const TGeneration& before = all[i - 1];
      if (g.File.Generation != before.File.Generation + 1)
        damage.push_back(g.Name() + " follows " + before.Name() + ": generation " +
                         std::to_string(before.File.Generation + 1) + " is missing");
      else if (g.Scan.Header.FirstSeq != before.Scan.LastSeq + 1)
        damage.push_back(g.Name() + " begins at record " + std::to_string(g.Scan.Header.FirstSeq) + " but " +
                         before.Name() + " ends at record " + std::to_string(before.Scan.LastSeq));
    }
    if (g.Scan.End == TJournalEnd::Damaged)
      damage.push_back(StopText(g));
    else if (i != newest && g.Scan.End == TJournalEnd::TornTail)
      // Only the newest journal is written to: a torn tail anywhere else is
      // records lost under a generation begun after them.
      damage.push_back(StopText(g) + "; a newer generation follows it");
    else if (i == newest && HasTail(g))
      result.TornTail = true;
  }
  return result;
}

int Check(const std::string& DataDir) {
  const TInspection inspection = Inspect(DataDir);
  if (inspection.NoJournal) {
    Say(stdout, inspection.Folder + ": no journal (the server has not kept one here)");
    return CONST_EXIT_CLEAN;
  }
  for (const TGeneration& g : inspection.Generations) Say(stdout, GenerationLine(g));
  for (const std::string& line : inspection.Notes) Say(stdout, "note: " + line);
  for (const std::string& line : inspection.Damage) Say(stdout, "damaged: " + line);
  if (!inspection.Damage.empty()) {
    // A journal of the chain stopped at a record: cutting it there is the
    // repair (what follows is kept aside, and lost to the document).
    std::string repair;
    for (const TGeneration& g : inspection.Generations)
      if (g.Read && g.Scan.End != TJournalEnd::Clean && !HeaderDamaged(g)) {
        repair = "; orvane-journal cut " + DataDir + " --at " + std::to_string(g.Scan.BadSeq) + " cuts " +
                 g.Name() + " at record " + std::to_string(g.Scan.BadSeq) +
                 ", dropping it and every one after it";
        break;
      }
    Say(stdout, "the next start refuses" + repair);
    return inspection.Status();
  }
  uint64_t changes = 0;
  for (size_t i = inspection.BaseIndex; i <= inspection.NewestIndex; ++i)
    changes += inspection.Generations[i].Changes;
  if (inspection.TornTail) {
    const TGeneration& last = inspection.Generations[inspection.NewestIndex];
    Say(stdout, "torn tail: " + StopText(last));
    Say(stdout, "the next start cuts " + last.Name() + " at byte " + std::to_string(last.Scan.EndOffset) +
                    " (the " + std::to_string(last.Scan.FileBytes - last.Scan.EndOffset) +
                    " bytes after it kept beside it), reads " + inspection.Base + " and replays " +
                    Records(changes));
  } else {
    Say(stdout, "clean: the next start reads " + inspection.Base + " and replays " + Records(changes));
  }
  return inspection.Status();
}

const char* KindName(TJournalRecordKind Kind) {
  switch (Kind) {
    case TJournalRecordKind::Put: return "PUT";
    case TJournalRecordKind::Delete: return "DELETE";
    case TJournalRecordKind::Seal: return "SEAL";
  }
  return "?";
}

int Dump(const std::string& DataDir) {
  const TInspection inspection =
      Inspect(DataDir, [](const TJournalFileName& File, const TJournalRecord& Record) {
        std::string line = std::to_string(File.Generation) + " " + std::to_string(Record.Seq) + " " +
                           std::to_string(Record.Offset) + " " + KindName(Record.Kind) + " ";
        TFileDigest seal;
        if (Record.Kind != TJournalRecordKind::Seal)
          line += EscapePayload(Record.Payload);
        else if (ReadSealPayload(Record.Payload, seal))
          line += DigestText(seal);
        else
          line += "(no seal) " + EscapePayload(Record.Payload);
        Say(stdout, line);
      });
  std::fflush(stdout);
  if (inspection.NoJournal) {
    Say(stderr, "orvane-journal: " + inspection.Folder + ": no journal");
    return CONST_EXIT_CLEAN;
  }
  // Where the records stopped, then whatever else the check found.
  std::string stop;
  for (const TGeneration& g : inspection.Generations) {
    const bool newest = &g == &inspection.Generations.back();
    if (!g.Read)
      stop = g.Name() + " cannot be read: " + g.ReadError;
    else if (g.Scan.End != TJournalEnd::Clean || (newest && HasTail(g)))
      stop = StopText(g);
    if (!stop.empty()) {
      Say(stderr, std::string("orvane-journal: stopped: ") +
                      (g.Read && g.Scan.End != TJournalEnd::Damaged ? "torn tail: " : "damaged: ") + stop);
      break;
    }
  }
  for (const std::string& line : inspection.Damage)
    if (stop.empty() || line.compare(0, stop.size(), stop) != 0)
      Say(stderr, "orvane-journal: damaged: " + line);
  return inspection.Status();
}

// The lock the server takes on its data folder at start, taken here while
// the journal is cut: -1 with Status set when it cannot be had.
int LockDataFolder(const std::string& DataDir, int& Status) {
  const int fd = ::open(DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Say(stderr, "orvane-journal: cannot open " + DataDir + ": " + std::strerror(errno));
    Status = CONST_EXIT_DAMAGED;
    return -1;
  }
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return fd;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) {
    Say(stderr,
        "orvane-journal: " + DataDir + " is locked by a running server; stop it first (nothing was cut)");
    Status = CONST_EXIT_LOCKED;
  } else {
    Say(stderr, "orvane-journal: cannot lock " + DataDir + ": " + std::strerror(error));
    Status = CONST_EXIT_DAMAGED;
  }
  return -1;
}

int Refuse(const std::string& Line) {
  Say(stderr, "orvane-journal: " + Line + "; nothing was cut");
  return CONST_EXIT_DAMAGED;
}

int CutLocked(const std::string& DataDir, uint64_t Record) {
  const std::string folder = DataDir + "/" + std::string(CONST_JOURNAL_FOLDER);
  if (!IsFolder(folder)) return Refuse(folder + ": no journal");
  std::vector<TGeneration> generations;
  std::optional<size_t> holder;  // the generation holding the record, and its offset
  uint64_t holderOffset = 0;
  for (const TJournalFileName& file : ListJournalFiles(folder)) {
    generations.push_back(ScanGeneration(file, [&](const TJournalRecord& Taken) {
      if (Taken.Seq != Record) return;
      holder = generations.size();
      holderOffset = Taken.Offset;
    }));
  }
  if (generations.empty()) return Refuse(folder + ": no journal file");
  for (const TGeneration& g : generations)
    if (!g.Read) return Refuse(g.Name() + " cannot be read: " + g.ReadError);
  // A journal whose reading stopped at the record is the one to repair,
  // before one that holds a record of that number after it.
  std::optional<size_t> target;
  uint64_t offset = 0;
  for (size_t i = 0; i < generations.size() && !target; ++i) {
    const TJournalScan& scan = generations[i].Scan;
    if (!HeaderDamaged(generations[i]) && scan.EndOffset < scan.FileBytes && scan.BadSeq == Record)
      target = i, offset = scan.EndOffset;
  }
  if (!target && holder) target = holder, offset = holderOffset;
  if (!target) {
    std::string held;
    for (const TGeneration& g : generations) {
      held += (held.empty() ? "" : ", ") + g.Name() + " ";
      if (HeaderDamaged(g))
        held += "with no valid header";
      else if (g.Scan.Records == 0)
        held += "with no records";
      else
        held += std::to_string(g.Scan.Header.FirstSeq) + ".." + std::to_string(g.Scan.LastSeq);
    }
    return Refuse("no journal holds record " + std::to_string(Record) + " or stops there (" + held + ")");
  }
  const TGeneration& g = generations[*target];
  if (offset < CONST_JOURNAL_HEADER_BYTES)
    return Refuse(g.Name() + ": its header is damaged (" + g.Scan.Reason + ")");
  const bool dropsRecords = offset < g.Scan.EndOffset;
  if (*target + 1 < generations.size()) {
    // Cutting an older journal is a repair only when it drops no record it
    // holds: the next generation must go on where it ends.
    const TGeneration& next = generations[*target + 1];
    const bool continued =
        next.File.Generation == g.File.Generation + 1 && next.Scan.Header.FirstSeq == g.Scan.LastSeq + 1;
    if (dropsRecords || !continued)
      return Refuse(g.Name() + " is not the newest journal: " + next.Name() +
                    " follows it and would no longer continue it");
  }
  if (g.IsSnapshot() && g.Scan.Header.Base == TFileDigest{} && g.SealSeq >= Record && g.SealSeq != 0 &&
      *target == 0)
    return Refuse("cutting " + g.Name() + " at record " + std::to_string(Record) +
                  " drops the Seal record (" + std::to_string(g.SealSeq) + ") of its snapshot, " +
                  "and no older generation is left to replay before a snapshot not sealed");
  std::string kept;
  try {
    kept = CutJournalFile(PosixFiles(), g.File.Path, offset);
  } catch (const std::exception& e) {
    Say(stderr, std::string("orvane-journal: ") + e.what());
    return CONST_EXIT_DAMAGED;
  }
  std::string line = "cut " + g.Name() + " at byte " + std::to_string(offset) + " (record " +
                     std::to_string(Record) + "): " + std::to_string(g.Scan.FileBytes - offset) +
                     " bytes kept in " + kept;
  if (dropsRecords)
    line += "; records " + std::to_string(Record) + ".." + std::to_string(g.Scan.LastSeq) + " dropped";
  Say(stdout, line);
  return CONST_EXIT_CLEAN;
}

int Cut(const std::string& DataDir, uint64_t Record) {
  int status = CONST_EXIT_CLEAN;
  const int lock = LockDataFolder(DataDir, status);
  if (lock < 0) return status;
  status = CutLocked(DataDir, Record);
  ::close(lock);
  return status;
}

int UsageError(const std::string& Line) {
  Say(stderr, "orvane-journal: " + Line);
  std::fputs(kUsage, stderr);
  return CONST_EXIT_USAGE;
}

// A record number: decimal digits only, at least 1.
std::optional<uint64_t> ReadRecordNumber(const std::string& Text) {
  if (Text.empty() || Text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// DATA_DIR without the slashes that end it ("Data/" names what "Data" does).
std::string FolderArgument(std::string Text) {
  while (Text.size() > 1 && Text.back() == '/') Text.pop_back();
  return Text;
}

int Main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return CONST_EXIT_CLEAN;
    }
  for (const std::string& a : args)
    if (a == "--version") {
      std::printf("orvane-journal %s\n", ORVANE_VERSION);
      return CONST_EXIT_CLEAN;
    }
  if (args.empty()) return UsageError("a command is missing (check, dump or cut)");
  const std::string& command = args[0];
  std::vector<std::string> operands;
  std::optional<std::string> at;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (command == "cut" && a == "--at") {
      if (i + 1 == args.size()) return UsageError("--at needs a record number");
      at = args[++i];
    } else if (command == "cut" && a.rfind("--at=", 0) == 0) {
      at = a.substr(5);
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option " + a);
    } else {
      operands.push_back(a);
    }
  }
  if (command != "check" && command != "dump" && command != "cut")
    return UsageError("unknown command " + command + " (check, dump or cut)");
  if (operands.empty()) return UsageError(command + " needs DATA_DIR");
  if (operands.size() > 1) return UsageError(command + " takes one DATA_DIR, not " + operands[1]);
  const std::string dataDir = FolderArgument(operands[0]);
  struct stat info {};
  if (::stat(dataDir.c_str(), &info) != 0) {
    Say(stderr, "orvane-journal: cannot open " + dataDir + ": " + std::strerror(errno));
    return CONST_EXIT_DAMAGED;
  }
  if (!S_ISDIR(info.st_mode)) {
    Say(stderr, "orvane-journal: " + dataDir + " is not a folder");
    return CONST_EXIT_DAMAGED;
  }
  if (command == "check") return Check(dataDir);
  if (command == "dump") return Dump(dataDir);
  if (!at) return UsageError("cut needs --at RECORD");
  const std::optional<uint64_t> record = ReadRecordNumber(*at);
  if (!record) return UsageError("--at takes a record number (1 or more), not " + *at);
  return Cut(dataDir, *record);
}

}  // namespace
}  // namespace orvane::journaltool

int main(int argc, char* argv[]) {
  try {
    return orvane::journaltool::Main(argc, argv);
  } catch (const std::exception& e) {
    // A folder that cannot be listed, memory exhausted: said, never a crash.
    std::fprintf(stderr, "orvane-journal: %s\n", e.what());
    return orvane::journaltool::CONST_EXIT_DAMAGED;
  }
}
