// The journal: every PUT and DELETE that the server dispatches is recorded,
// so that a change a client was told about survives a crash, a restart and a
// power cut. Off unless asked for (the server's --journal option): without
// it nothing here runs and no file is created.
//
// Files, all in <data folder>/journal/ (CONST_JOURNAL_FOLDER):
//   journal-<G>.log    generation G of the journal: a header, then records.
//   snapshot-<G>.xml   the document as it was when generation G began, when
//                      G's base is a snapshot (written as the document file
//                      is: temporary file, sync, rename, sync of the folder).
//   *.cut-<offset>     bytes cut off a journal (a torn tail at start-up, or
//                      the operator's cut), kept for inspection.
//
// A generation's base is either the document file as the last import wrote
// it, or a snapshot. Its header binds it to the base by the generation and
// the base's digest (size and CRC-32C), and to the document file it descends
// from by that file's digest: a journal is never replayed over a document
// file it does not extend.
//
// Header (CONST_JOURNAL_HEADER_BYTES, little-endian):
//   0  8  magic "ORVJRNL\n"          8  u32 version (1)   12 u32 header bytes
//   16 u64 generation               24 u64 first record's sequence number
//   32 u32 base kind (1 document file, 2 snapshot)         36 u32 base CRC-32C
//   40 u64 base bytes               48 u64 document file bytes
//   56 u32 document file CRC-32C    60 u32 0
//   64 u64 document limit (the store's, which replay must use)
//   72 u64 other document file bytes 80 u32 its CRC-32C (0/0: none)
//   84..91 zero                     92 u32 CRC-32C of bytes 0..91
// The other document file is set by the snapshot that keeps an import that
// began its generation but never ended (its rename, or the sync of the
// folder after it, failed): the new file may be in place or not, now or
// after a power cut, and the journal extends either. It is carried into the
// generations that follow, until the next import.
//
// A snapshot taken by a child process is not known when its generation
// begins: its base digest is then 0/0 and a Seal record of the generation
// gives it once the snapshot is whole on disk. Until then the generation is
// replayed after the one before it.
//
// Record (8-byte aligned, CONST_JOURNAL_RECORD_HEADER_BYTES then payload,
// zero-padded to a multiple of 8):
//   0 u32 CRC-32C of bytes 4..end of payload    4 u32 payload bytes
//   8 u64 sequence number (rises by one across generations)
//   16 u64 durable: the highest sequence number known synced when the record
//      was written (0 for none)
//   24 u32 kind (TJournalRecordKind)            28 u32 CONST_JOURNAL_RECORD_MARK
//   32 payload: the path of a Put or Delete as received (still escaped), or
//      for a Seal: u64 base bytes, u32 base CRC-32C, u32 0.
//
// Reading a journal (ScanJournal): records are taken while each is whole and
// its sequence number the next one. At the first that is not:
//   - the file ends there (or holds only zero bytes from there on): clean
//     (a start still cuts such zero bytes off the newest journal, as a tear:
//     a crash left them of a file grown but not written).
//   - a torn tail: nothing valid follows that says it was synced. A later
//     valid record whose "durable" number reaches the place would prove the
//     bytes there were once on disk whole; without one, the bytes are what a
//     crash left of writes never synced (cut, dropped or garbled).
//   - damage: such a later record exists, or a valid record follows with
//     the wrong sequence number (a gap or a repeat), or the header is bad.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/orvanefiles_unit.h"

namespace orvane {

class TOrvaneStore;

enum class TJournalMode { Off, Always, Interval };

inline constexpr std::string_view CONST_JOURNAL_FOLDER = "journal";
inline constexpr std::string_view CONST_JOURNAL_MAGIC = "ORVJRNL\n";
inline constexpr uint32_t CONST_JOURNAL_VERSION = 1;
inline constexpr size_t CONST_JOURNAL_HEADER_BYTES = 96;
inline constexpr size_t CONST_JOURNAL_RECORD_HEADER_BYTES = 32;
inline constexpr uint32_t CONST_JOURNAL_RECORD_MARK = 0x4352524Fu;  // "ORRC"
// A record whose length field says more is no record (a request is far smaller).
inline constexpr uint32_t CONST_JOURNAL_MAX_PAYLOAD = 16u << 20;
// A snapshot is taken once a generation's records pass this many bytes or
// the size of its base, whichever is larger (unless set otherwise).
inline constexpr uint64_t CONST_JOURNAL_SNAPSHOT_MIN_BYTES = 64ull << 20;
// In interval mode, what was written is synced at least this often.
inline constexpr int CONST_JOURNAL_INTERVAL_MS = 1000;
// The permission bits of the files and the folder, before nothing: the
// journal holds the document's data, for the owner and the group only.
inline constexpr mode_t CONST_JOURNAL_FILE_MODE = 0660;
inline constexpr mode_t CONST_JOURNAL_FOLDER_MODE = 0770;

enum class TJournalRecordKind : uint32_t { Put = 1, Delete = 2, Seal = 3 };
enum class TJournalBaseKind : uint32_t { DocumentFile = 1, Snapshot = 2 };

// The digest of the file at Path, read whole; throws std::runtime_error
// naming the file when it cannot be read.
TFileDigest DigestOfFile(const std::string& Path);

struct TJournalHeader {
  uint64_t Generation = 0;
  uint64_t FirstSeq = 1;
  TJournalBaseKind BaseKind = TJournalBaseKind::DocumentFile;
  TFileDigest Base;           // 0/0: a snapshot sealed later by a Seal record
  TFileDigest Document;       // the document file the generation descends from
  TFileDigest OtherDocument;  // another file it descends from as well (0/0: none)
  uint64_t DocumentLimit = 0;
  bool operator==(const TJournalHeader&) const = default;
};

struct TJournalRecord {
  uint64_t Seq = 0;
  uint64_t Durable = 0;
  TJournalRecordKind Kind = TJournalRecordKind::Put;
  std::string_view Payload;  // valid during the scan's callback only
  uint64_t Offset = 0;       // of the record's first byte in the file
};

// The bytes of a header, and of one record appended to Out.
std::string EncodeJournalHeader(const TJournalHeader& Header);
void AppendJournalRecord(std::string& Out, uint64_t Seq, uint64_t Durable, TJournalRecordKind Kind,
                         std::string_view Payload);
// The payload of a Seal record, and its reading (false when Payload is none).
std::string SealPayload(const TFileDigest& Base);
bool ReadSealPayload(std::string_view Payload, TFileDigest& Base);

enum class TJournalEnd { Clean, TornTail, Damaged };

struct TJournalScan {
  TJournalHeader Header;
  TJournalEnd End = TJournalEnd::Clean;
  uint64_t Records = 0;    // valid records taken, seals included
  uint64_t LastSeq = 0;    // of the last record taken (FirstSeq - 1 for none)
  uint64_t EndOffset = 0;  // where the records taken end: the cut point
  uint64_t FileBytes = 0;
  TFileDigest Seal;     // the base digest a Seal record gave (0/0: none)
  uint64_t BadSeq = 0;  // the record expected where the scan stopped
  std::string Reason;   // for a torn tail or damage: what was found, where
};

// Reads the journal whose bytes are Bytes (Name only names it in Reason),
// calling OnRecord for each record taken, in order. The header must be whole
// and valid, else the scan is Damaged with no record.
TJournalScan ScanJournal(std::string_view Bytes, std::string_view Name,
                         const std::function<void(const TJournalRecord&)>& OnRecord = {});
// The same on the file at Path (read whole; throws std::runtime_error when
// it cannot be read).
TJournalScan ScanJournalFile(const std::string& Path,
                             const std::function<void(const TJournalRecord&)>& OnRecord = {});

// The journal files of Folder (<data folder>/journal), by generation,
// oldest first; names that are no journal's are left out.
struct TJournalFileName {
  uint64_t Generation = 0;
  std::string Path;
};
std::vector<TJournalFileName> ListJournalFiles(const std::string& Folder);
std::string JournalFilePath(const std::string& Folder, uint64_t Generation);
std::string SnapshotFilePath(const std::string& Folder, uint64_t Generation);

// Cuts the journal at Path at byte Offset: the bytes from there on are
// first written to Path + ".cut-" + Offset (synced), then the journal is
// truncated and synced. Returns the path of the kept bytes. Throws
// EJournalFailed.
std::string CutJournalFile(TFileLayer& Files, const std::string& Path, uint64_t Offset);

// The start is refused: the journal is damaged, or its base is not the file
// on disk. The text says which file, where, and how to proceed.
class EJournalRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A write or sync of the journal (or of a file it depends on) failed. The
// text says which operation on which file and the system's reason. After it
// the journal takes no further call (each throws it again): the caller is
// to stop without acknowledging anything more.
class EJournalFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What Open found and did, for the start-up's line on standard error.
struct TJournalRecovery {
  std::vector<std::string> Replayed;  // journal files replayed, in order
  std::string Base;                   // the file the document was read from
  uint64_t Records = 0;               // Put and Delete records replayed
  uint64_t Failed = 0;                // of them, ended by an exception
  double Seconds = 0;                 // reading the base (if a snapshot) and replaying
  bool TornTail = false;
  std::string TornReason;  // where, what
  std::string TornKeptIn;  // the file that keeps the cut bytes
  uint64_t TornBytes = 0;
  bool NewGeneration = false;  // a generation was begun by Open
};

// The journal of a running server.
class TJournal {
 public:
  struct TSettings {
    TJournalMode Mode = TJournalMode::Always;
    std::string DataFolder = "./Data";
    std::string DocFileName = "./Data/globaldb.xml";
    // Records bytes past which SnapshotDue() says yes; 0 for
    // max(CONST_JOURNAL_SNAPSHOT_MIN_BYTES, the base's size).
    uint64_t SnapshotBytes = 0;
    // Background snapshots in a child process (the server); false writes
    // them in this process at StartSnapshot (the crash tests, whose file
    // layer must see every write).
    bool ForkSnapshots = true;
    TFileLayer* Files = nullptr;  // PosixFiles() when null
  };
  explicit TJournal(TSettings Settings);
  ~TJournal();  // ends a snapshot child (killed) and closes; nothing is written
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // Start-up, once Store has read DocFileName. Finds the newest generation
  // whose base can be read: its header's document digest must be
  // DocFileName's (else EJournalRefused: the file is not the one the
  // journal extends); a snapshot base is read into Store, replacing what
  // was read. Then replays the generations from there on, in order, each
  // record through Store.Put or Store.Delete on the start node taken afresh
  // (nothing when there is none), with Store's document limit set to the
  // header's; an exception of a record is counted and given to ReplayError,
  // and replay goes on, as the server went on. A torn tail of the newest
  // journal is cut (CutJournalFile), and so are zero bytes after its last
  // record (what a crash leaves of a file grown but not written); damage
  // anywhere refuses the start (EJournalRefused). Before anything is
  // removed or appended, the newest journal, its folder and the document
  // file's folder are synced: what a killed process left in the page cache
  // is what the start builds on. Without any journal, generation 1 begins over
  // DocFileName. Generations older than the one replayed from, their
  // snapshots and temporary files left by a crash are removed. Ends with
  // Store's limit set to DocumentLimit; when it differs from the replayed
  // generation's, a snapshot is written (as SnapshotNow) so the new limit
  // holds from a generation of its own. Throws EJournalFailed on a write
  // error.
  TJournalRecovery Open(TOrvaneStore& Store, uint64_t DocumentLimit,
                        const std::function<void(const std::string&)>& ReplayError = {});

  // Records a Put or Delete about to be run, with its path as received.
  // A path longer than CONST_JOURNAL_MAX_PAYLOAD is no record: it throws
  // std::length_error and records nothing (the request is not to run).
  void Append(TJournalRecordKind Kind, std::string_view Path);
  // True when records wait for Commit.
  bool Pending() const { return !fPending.empty(); }
  // Before any reply leaves: the records so far are written (one write),
  // and in Always mode synced (fdatasync), before it returns.
  void Commit();
  // Writes what is pending and syncs what was written and not yet synced
  // (Interval mode's timer; also at the end of the server).
  void SyncWritten();

  // Import, second step: the new document file is whole on disk (a
  // temporary file, Saved its digest) and about to replace DocFileName.
  // Commits, then begins the next generation with the document file as its
  // base (its file synced and renamed into place, the folder synced). A
  // snapshot child is ended first.
  void BeginImportGeneration(const TFileDigest& Saved);
  // Import, last step, once DocFileName is replaced and its folder synced:
  // the older generations and their snapshots are removed.
  void EndImportGeneration();

  // Writes a snapshot of Store now, in this process, and begins the next
  // generation over it; the older ones are removed. For an import that
  // failed part-way (its changes are in memory only) and a changed limit.
  // After an import that began its generation and failed before
  // EndImportGeneration, the new generation extends the import's file and
  // the one before it, whichever is on disk at the next start. Throws
  // EJournalFailed when the snapshot cannot be written.
  void SnapshotNow(const TOrvaneStore& Store);
  // True when the current generation's records have passed the bound and
  // no snapshot is being written.
  bool SnapshotDue() const;
  // Commits, begins the next generation (base: its snapshot, to be sealed)
  // and writes the snapshot: in a child process (ForkSnapshots), else here.
  void StartSnapshot(const TOrvaneStore& Store);
  // The child's end: a descriptor that becomes readable when the child
  // writing a snapshot has ended; -1 when none runs. BeginImportGeneration,
  // SnapshotNow and StartSnapshot end a running child and close it: the
  // caller stops watching it then.
  int SnapshotReadyFd() const { return fChildPipe; }
  // Once SnapshotReadyFd is readable: takes the child's result; on success
  // appends the Seal record, commits and syncs it (whatever the mode), and
  // removes the older generations. Returns the child's failure text (the
  // snapshot is then dropped, its generation stays unsealed and is replayed
  // after the one before it), or an empty text. When SnapshotReadyFd() is
  // -1 right after StartSnapshot (no child: ForkSnapshots false, or the
  // child could not be started), the result is already there and the
  // caller calls FinishSnapshot at once. With nothing to finish it returns
  // an empty text and changes nothing.
  std::string FinishSnapshot();

  // Figures.
  TJournalMode Mode() const { return fSettings.Mode; }
  uint64_t Generation() const { return fHeader.Generation; }
  uint64_t NextSeq() const { return fNextSeq; }
  uint64_t SyncedSeq() const { return fSyncedSeq; }
  uint64_t GenerationBytes() const { return fGenerationBytes; }
  uint64_t Syncs() const { return fSyncs; }

 private:
  TSettings fSettings;
  TFileLayer* fFiles = nullptr;
  std::string fFolder;     // <data folder>/journal
  TJournalHeader fHeader;  // of the current generation
  int fFd = -1;            // the current generation's file, for appending
  std::string fPending;    // records not yet written
  uint64_t fNextSeq = 1;
  uint64_t fWrittenSeq = 0;       // highest written
  uint64_t fSyncedSeq = 0;        // highest synced
  uint64_t fGenerationBytes = 0;  // records' bytes in the current generation
  uint64_t fSyncs = 0;
  bool fFailed = false;
  std::string fFailure;
  pid_t fChild = -1;
  int fChildPipe = -1;
  uint64_t fChildGeneration = 0;
  // The document file the current generation descends from: read at Open,
  // the new one once an import has replaced it; and the other one that may
  // still be on disk after a crash (see OtherDocument).
  TFileDigest fDocument;
  TFileDigest fOtherDocument;
  uint64_t fFileBytes = 0;      // of the current generation's file, as written
  uint64_t fDocumentLimit = 0;  // of the generations begun from now on
  // The size of the base the document was last written to whole (the
  // document file, a snapshot): the measure of when a snapshot is due.
  uint64_t fBaseBytes = 0;
  // A snapshot written without a child (or whose child could not start),
  // or a child's result read, waiting for FinishSnapshot.
  bool fSnapshotResultReady = false;
  std::string fSnapshotFailure;
  TFileDigest fSnapshotDigest;

  void ThrowIfFailed() const;
  // Marks the journal failed and throws EJournalFailed for What of Path.
  [[noreturn]] void Fail(const std::string& What, const std::string& Path, int Error);
  // The end of a refusal's text: what to do (Seq: the record to cut at, 0 for none).
  std::string RefusalAdvice(uint64_t Seq) const;
  // Writes a new generation's file (temporary file, sync, rename, sync of
  // the folder) and returns it open for appending.
  int CreateGeneration(const TJournalHeader& Header);
  // Makes Header's generation the current one (the old file closed).
  void BeginGeneration(const TJournalHeader& Header);
  // The header of the next generation, over Base: a document file's (its
  // digest), or a snapshot's (0/0 until sealed).
  TJournalHeader NextHeader(TJournalBaseKind Kind, const TFileDigest& Base) const;
  // Begins the next generation over a snapshot whose digest is Base.
  void BeginSnapshotGeneration(const TFileDigest& Base);
  // Removes the generations older than the current one and their snapshots.
  // In the background (a thread of its own) for the snapshots of the
  // server, whose removal would otherwise hold a request.
  void RemoveOlder(bool InBackground = false);
  std::thread fRemover;  // the background removal of RemoveOlder
  // Removes temporary files, generations before Start and every snapshot
  // but Start's (when KeepStartSnapshot).
  void RemoveLeftovers(uint64_t Start, bool KeepStartSnapshot);
  // Ends a snapshot child (killed) or drops a result not taken; with
  // RemoveFiles, the snapshot it was writing is removed.
  void EndChild(bool RemoveFiles);
  // Removes the snapshot of Generation and its temporary files.
  void RemoveSnapshotFiles(uint64_t Generation);
  void WritePending();
  // Syncs what was written; on failure cuts the file back to Before bytes.
  void SyncFile(uint64_t Before);
};

}  // namespace orvane
