/*
 * Keeps a document durable as a base file plus numbered journals of the Put and Delete requests
 * made since, and rebuilds it from them. The free functions encode, scan and cut journal bytes and
 * need no open journal. TJournal holds the running state: Open finds the newest base it can use,
 * replays the journals from there on and leaves the newest one open. After that, Append collects
 * records in memory, and Commit or SyncWritten writes them out. A snapshot or an import begins a
 * new generation, and the older files stay until the new base is confirmed. An error that goes
 * through Fail is final: later calls that start with ThrowIfFailed throw the same text.
 */
#include "core/orvanejournal_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/lchecksum_unit.h"
#include "core/orvanestore_unit.h"

namespace orvane {

namespace {

// Little-endian fields.
void PutU32(char* p, uint32_t v) {
  // Byte i takes bits 8*i and up, so 0x01020304 is stored as 04 03 02 01 whatever the byte order
  // of the host, and p needs no alignment.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char matters: where char is signed, a byte of 0xFF would widen to all
  // ones and overwrite the higher bytes already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Rounds up to a multiple of 8: 0 stays 0, 13 gives 16 and 16 stays 16. The writer and the scan
// must both use it, or the scan would look for the next record in the wrong place.
constexpr size_t Padded(size_t Bytes) { return (Bytes + 7) & ~size_t{7}; }

// Bytes 0 to 7 hold the size, 8 to 11 the CRC, and 12 to 15 stay zero, which ReadSealPayload
// checks.
constexpr size_t CONST_SEAL_PAYLOAD_BYTES = 16;

std::string DigestText(const TFileDigest& Digest) {
  // The longest text is 20 digits, 18 fixed characters, 8 hex digits and the end mark, 47 bytes in
  // all, so it is not cut.
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 " bytes, CRC-32C 0x%08" PRIX32, Digest.Bytes, Digest.Crc);
  return text;
}

// The all-zero digest means "not known yet". StartSnapshot puts it in a header because the
// snapshot's real digest exists only once the snapshot is written.
bool Unknown(const TFileDigest& Digest) { return Digest.Bytes == 0 && Digest.Crc == 0; }

// A record at Offset of Bytes that is whole and checks (mark, length within
// the bytes, checksum), whatever its sequence number.
bool ValidRecordAt(std::string_view Bytes, size_t Offset, bool NeedPadding) {
  // The subtraction is unsigned, so Offset must not lie beyond the end of Bytes. The length tests
  // below come before the checksum, which keeps Crc32c from reading outside the view.
  if (Bytes.size() - Offset < CONST_JOURNAL_RECORD_HEADER_BYTES) return false;
  const char* p = Bytes.data() + Offset;
  if (GetU32(p + 28) != CONST_JOURNAL_RECORD_MARK) return false;
  const uint32_t length = GetU32(p + 4);
  if (length > CONST_JOURNAL_MAX_PAYLOAD) return false;
  const size_t room = Bytes.size() - Offset - CONST_JOURNAL_RECORD_HEADER_BYTES;
  // In the regular walk the padding must be present too, so that the next offset stays within the
  // file. The search behind a bad place does without it: a length of 13 with 14 bytes of room
  // passes there, although its padded 16 bytes would not fit.
  if (length > room || (NeedPadding && Padded(length) > room)) return false;
  // The checksum covers everything after itself up to the end of the payload, but not the padding,
  // exactly as AppendJournalRecord computes it.
  return Crc32c(p + 4, CONST_JOURNAL_RECORD_HEADER_BYTES - 4 + length) == GetU32(p);
}

bool ValidKind(uint32_t Kind) {
  return Kind == static_cast<uint32_t>(TJournalRecordKind::Put) ||
         Kind == static_cast<uint32_t>(TJournalRecordKind::Delete) ||
         Kind == static_cast<uint32_t>(TJournalRecordKind::Seal);
}

std::string Where(std::string_view Name, uint64_t Seq, uint64_t Offset) {
  return std::string(Name) + ": record " + std::to_string(Seq) + " at byte " + std::to_string(Offset);
}

// Why the bytes at Offset are no whole record.
std::string WhyNotRecord(std::string_view Bytes, size_t Offset) {
  // These tests run in the order of ValidRecordAt with padding required, so the first one that
  // fails names the reason. Only the checksum is left for the last line.
  if (Bytes.size() - Offset < CONST_JOURNAL_RECORD_HEADER_BYTES) return "the file ends inside it";
  const char* p = Bytes.data() + Offset;
  if (GetU32(p + 28) != CONST_JOURNAL_RECORD_MARK) return "no record mark";
  const uint32_t length = GetU32(p + 4);
  if (length > CONST_JOURNAL_MAX_PAYLOAD) return "a length of " + std::to_string(length) + " bytes";
  if (Padded(length) > Bytes.size() - Offset - CONST_JOURNAL_RECORD_HEADER_BYTES)
    return "the file ends inside it";
  return "its checksum does not match";
}

std::string ErrorText(int Error) { return std::strerror(Error); }

// The bytes of the file at Path, mapped (or read) whole.
class TFileBytes {
 public:
  // A constructor that throws runs no destructor, so each failure after the open closes the
  // descriptor itself. On success it is closed as well, since a mapping outlives the descriptor it
  // was made from.
  explicit TFileBytes(const std::string& Path) {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("journal: cannot open " + Path + ": " + ErrorText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may change errno.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("journal: cannot read " + Path + ": " + ErrorText(error));
    }
    fSize = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file leaves fMap null, and View then gives the empty
    // fCopy.
    if (fSize > 0) {
      void* map = ::mmap(nullptr, fSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (map != MAP_FAILED) {
        fMap = static_cast<const char*>(map);
      } else {
        fCopy.resize(fSize);
        size_t done = 0;
        while (done < fSize) {
          const ssize_t n = ::pread(fd, fCopy.data() + done, fSize - done, static_cast<off_t>(done));
          if (n < 0 && errno == EINTR) continue;
          // Zero bytes before fSize is reached means the file became shorter after fstat. It is
          // reported as EIO, since the loop would otherwise never end.
          if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("journal: cannot read " + Path + ": " + ErrorText(error));
          }
          done += static_cast<size_t>(n);
        }
      }
    }
    ::close(fd);
  }
  ~TFileBytes() {
    if (fMap) ::munmap(const_cast<char*>(fMap), fSize);
  }
  // A copy would unmap the same pages a second time.
  TFileBytes(const TFileBytes&) = delete;
  TFileBytes& operator=(const TFileBytes&) = delete;
  // The view is valid only as long as this object lives, and so is every record payload that a
  // scan takes from it.
  std::string_view View() const { return fMap ? std::string_view(fMap, fSize) : std::string_view(fCopy); }

 private:
  const char* fMap = nullptr;
  size_t fSize = 0;
  std::string fCopy;
};

// Name is Prefix, a generation number in decimal (no leading zero) and
// Suffix; Generation takes the number.
bool IsGenerationName(std::string_view Name, std::string_view Prefix, std::string_view Suffix,
                      uint64_t& Generation) {
  // The prefixes in use contain no "." and the suffixes begin with one, so the two cannot overlap
  // and the length computed below does not wrap.
  if (!Name.starts_with(Prefix) || !Name.ends_with(Suffix)) return false;
  const std::string_view digits = Name.substr(Prefix.size(), Name.size() - Prefix.size() - Suffix.size());
  // Nineteen digits fit in 64 bits, so the sum below cannot overflow. Refusing "007" gives each
  // generation a single name, the one that JournalFilePath and SnapshotFilePath build.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t g = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    g = g * 10 + static_cast<uint64_t>(c - '0');
  }
  Generation = g;
  return true;
}

// Generations count from 1: no journal is generation 0.
bool IsJournalName(std::string_view Name, uint64_t& Generation) {
  // The number goes through a local so that Generation stays untouched when the name is refused,
  // also for "journal-0.log".
  uint64_t g = 0;
  if (!IsGenerationName(Name, "journal-", ".log", g) || g == 0) return false;
  Generation = g;
  return true;
}

bool IsSnapshotName(std::string_view Name, uint64_t& Generation) {
  return IsGenerationName(Name, "snapshot-", ".xml", Generation);
}

// A temporary file that a crash left (CreateTemp's "<name>.XXXXXX" of a
// journal or of a snapshot); the kept bytes of a cut are not one.
bool IsTemporaryName(std::string_view Name) {
  // The dot behind the suffix decides: "journal-3.log" has none and stays, "journal-3.log.Ab12Cd"
  // is temporary, and "journal-3.log.cut-4096" is kept for the user.
  return (Name.find(".log.") != std::string_view::npos || Name.find(".xml.") != std::string_view::npos) &&
         Name.find(".cut-") == std::string_view::npos;
}

std::vector<std::string> FolderNames(const std::string& Folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(Folder.c_str());
  // A folder that does not exist gives no names, which Open takes as the first start.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name is copied because the next readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool FileExists(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0;
}

}  // namespace

// Reads in pieces of 1 MiB and passes the CRC so far into each call, so the result is one checksum
// over the whole file without holding it in memory. Throws when the file cannot be opened or read.
TFileDigest DigestOfFile(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("journal: cannot open " + Path + ": " + ErrorText(errno));
  TFileDigest digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("journal: cannot read " + Path + ": " + ErrorText(error));
    }
    if (n == 0) break;
    digest.Crc = Crc32c(buffer.data(), static_cast<size_t>(n), digest.Crc);
    digest.Bytes += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return digest;
}

std::string EncodeJournalHeader(const TJournalHeader& Header) {
  // Fields sit at fixed offsets that ScanJournal reads back. The bytes not set here, such as 60 to
  // 63 and 84 to 91, stay zero and are covered by the checksum.
  std::string out(CONST_JOURNAL_HEADER_BYTES, '\0');
  char* p = out.data();
  std::memcpy(p, CONST_JOURNAL_MAGIC.data(), CONST_JOURNAL_MAGIC.size());
  PutU32(p + 8, CONST_JOURNAL_VERSION);
  PutU32(p + 12, static_cast<uint32_t>(CONST_JOURNAL_HEADER_BYTES));
  PutU64(p + 16, Header.Generation);
  PutU64(p + 24, Header.FirstSeq);
  PutU32(p + 32, static_cast<uint32_t>(Header.BaseKind));
  PutU32(p + 36, Header.Base.Crc);
  PutU64(p + 40, Header.Base.Bytes);
  PutU64(p + 48, Header.Document.Bytes);
  PutU32(p + 56, Header.Document.Crc);
  PutU64(p + 64, Header.DocumentLimit);
  PutU64(p + 72, Header.OtherDocument.Bytes);
  PutU32(p + 80, Header.OtherDocument.Crc);
  // Written last, since it covers the 92 bytes before it.
  PutU32(p + 92, Crc32c(p, 92));
  return out;
}

// Adds one record to the end of Out: header, payload, zero padding. Durable is the highest
// sequence number already synced when the record is made; ScanJournal needs it to tell a torn tail
// from damage. Payload must not point into Out, because the resize can move its bytes.
void AppendJournalRecord(std::string& Out, uint64_t Seq, uint64_t Durable, TJournalRecordKind Kind,
                         std::string_view Payload) {
  // An offset rather than a pointer, for the same reason: the pointer is taken only after the
  // resize.
  const size_t start = Out.size();
  Out.resize(start + CONST_JOURNAL_RECORD_HEADER_BYTES + Padded(Payload.size()), '\0');
  char* p = Out.data() + start;
  PutU32(p + 4, static_cast<uint32_t>(Payload.size()));
  PutU64(p + 8, Seq);
  PutU64(p + 16, Durable);
  PutU32(p + 24, static_cast<uint32_t>(Kind));
  PutU32(p + 28, CONST_JOURNAL_RECORD_MARK);
  if (!Payload.empty()) std::memcpy(p + CONST_JOURNAL_RECORD_HEADER_BYTES, Payload.data(), Payload.size());
  // Computed once all the fields are in place. With a payload of 13 bytes it covers those 13 and
  // leaves out the 3 bytes of padding.
  PutU32(p, Crc32c(p + 4, CONST_JOURNAL_RECORD_HEADER_BYTES - 4 + Payload.size()));
}

std::string SealPayload(const TFileDigest& Base) {
  std::string out(CONST_SEAL_PAYLOAD_BYTES, '\0');
  PutU64(out.data(), Base.Bytes);
  PutU32(out.data() + 8, Base.Crc);
  return out;
}

// Base counts only when this returns true. A seal with the unknown digest is refused, so an
// accepted one always names the content of a snapshot.
bool ReadSealPayload(std::string_view Payload, TFileDigest& Base) {
  if (Payload.size() != CONST_SEAL_PAYLOAD_BYTES || GetU32(Payload.data() + 12) != 0) return false;
  Base.Bytes = GetU64(Payload.data());
  Base.Crc = GetU32(Payload.data() + 8);
  return !Unknown(Base);
}

// Checks the header, then walks the records in sequence and hands each to OnRecord as soon as it
// is found good. Damage further on is therefore reported after the earlier records were delivered.
// Payloads are views into Bytes. The result tells how the file ends, where the last whole record
// ends and which sequence number is the first one not found.
TJournalScan ScanJournal(std::string_view Bytes, std::string_view Name,
                         const std::function<void(const TJournalRecord&)>& OnRecord) {
  TJournalScan scan;
  scan.FileBytes = Bytes.size();
  // Returns a copy of the scan as it stands, so the records counted and EndOffset before the
  // damage stay readable.
  const auto damaged = [&](std::string Reason) {
    scan.End = TJournalEnd::Damaged;
    scan.Reason = std::move(Reason);
    return scan;
  };

  // The header.
  if (Bytes.size() < CONST_JOURNAL_HEADER_BYTES)
    return damaged(std::string(Name) + ": the header is cut short (" + std::to_string(Bytes.size()) +
                   " bytes of " + std::to_string(CONST_JOURNAL_HEADER_BYTES) + ")");
  const char* h = Bytes.data();
  if (std::string_view(h, CONST_JOURNAL_MAGIC.size()) != CONST_JOURNAL_MAGIC)
    return damaged(std::string(Name) + ": no journal header (its first bytes are not the journal's mark)");
  // Checked before the version and the other fields, so a value refused below is one that was
  // written that way and not a flipped bit. The mark comes even earlier, to give a foreign file
  // its own message.
  if (Crc32c(h, 92) != GetU32(h + 92))
    return damaged(std::string(Name) + ": the header is damaged (its checksum does not match)");
  if (GetU32(h + 8) != CONST_JOURNAL_VERSION)
    return damaged(std::string(Name) + ": the journal's version " + std::to_string(GetU32(h + 8)) +
                   " is not known");
  const uint32_t kind = GetU32(h + 32);
  if (GetU32(h + 12) != CONST_JOURNAL_HEADER_BYTES ||
      (kind != static_cast<uint32_t>(TJournalBaseKind::DocumentFile) &&
       kind != static_cast<uint32_t>(TJournalBaseKind::Snapshot)) ||
      GetU64(h + 24) == 0)
    return damaged(std::string(Name) + ": the header is damaged (a field out of range)");
  scan.Header.Generation = GetU64(h + 16);
  scan.Header.FirstSeq = GetU64(h + 24);
  scan.Header.BaseKind = static_cast<TJournalBaseKind>(kind);
  scan.Header.Base.Crc = GetU32(h + 36);
  scan.Header.Base.Bytes = GetU64(h + 40);
  scan.Header.Document.Bytes = GetU64(h + 48);
  scan.Header.Document.Crc = GetU32(h + 56);
  scan.Header.DocumentLimit = GetU64(h + 64);
  scan.Header.OtherDocument.Bytes = GetU64(h + 72);
  scan.Header.OtherDocument.Crc = GetU32(h + 80);

  // The records.
  uint64_t expected = scan.Header.FirstSeq;
  // With no record yet, the last number is the one before the first: FirstSeq 1 gives 0. A
  // FirstSeq of 0 was refused above, so this does not wrap.
  scan.LastSeq = expected - 1;
  size_t offset = CONST_JOURNAL_HEADER_BYTES;
  TJournalRecord record;
  for (;;) {
    // Set before every test, so that on each way out it is the end of the last whole record, the
    // place where Open cuts.
    scan.EndOffset = offset;
    if (offset == Bytes.size()) return scan;
    const char* p = Bytes.data() + offset;
    if (!ValidRecordAt(Bytes, offset, true)) break;
    const uint64_t seq = GetU64(p + 8);
    const uint32_t recordKind = GetU32(p + 24);
    const uint32_t length = GetU32(p + 4);
    // A record with a good checksum but another number is no half-finished write, so it counts as
    // damage at once. With 7 expected, finding 5 is a repeated record and finding 9 a gap.
    if (seq != expected) {
      scan.BadSeq = expected;
      return damaged(Where(Name, expected, offset) + " is missing: record " + std::to_string(seq) +
                     " is found there (" + (seq < expected ? "a repeated record" : "a sequence gap") + ")");
    }
    record.Seq = seq;
    record.Durable = GetU64(p + 16);
    record.Kind = static_cast<TJournalRecordKind>(recordKind);
    record.Payload = std::string_view(p + CONST_JOURNAL_RECORD_HEADER_BYTES, length);
    record.Offset = offset;
    TFileDigest seal;
    if (!ValidKind(recordKind) ||
        (record.Kind == TJournalRecordKind::Seal && !ReadSealPayload(record.Payload, seal))) {
      scan.BadSeq = expected;
      return damaged(Where(Name, expected, offset) + " is damaged (a record of no known kind)");
    }
    // The seal completes the generation's own header, which could not name its snapshot when it
    // was written. It takes a sequence number like any other record.
    if (record.Kind == TJournalRecordKind::Seal) scan.Seal = seal;
    if (OnRecord) OnRecord(record);
    ++scan.Records;
    scan.LastSeq = seq;
    ++expected;
    // ValidRecordAt made sure that the padding fits, so the offset can reach the end of Bytes but
    // never pass it.
    offset += CONST_JOURNAL_RECORD_HEADER_BYTES + Padded(length);
  }

  // The first place that holds no whole record: the end, or a tear, or damage.
  scan.BadSeq = expected;
  const std::string_view rest = Bytes.substr(offset);
  // A tail of nothing but zeros holds no trace of a record, so it is not treated as damage.
  // EndOffset stays below FileBytes, by which Open sees that there is something to cut.
  if (std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\0'; })) {
    scan.Reason = Where(Name, expected, offset) + " is absent: " + std::to_string(rest.size()) +
                  " zero bytes follow the last record";
    return scan;
  }
  const std::string why = WhyNotRecord(Bytes, offset);
  // Looks for any whole record behind the bad place, whatever its number. Padding keeps the
  // records on steps of 8 bytes, so no other offset needs a try.
  for (size_t later = offset + 8; later + CONST_JOURNAL_RECORD_HEADER_BYTES <= Bytes.size(); later += 8) {
    if (!ValidRecordAt(Bytes, later, false)) continue;
    const uint64_t durable = GetU64(Bytes.data() + later + 16);
    // Say record 12 is unreadable and record 15 follows whole. If 15 carries Durable 11, record 12
    // was not known to be synced and may be lost as a tear. If it carries 12 or more, record 12
    // was once on disk, so its loss is damage and must not be cut silently.
    if (durable >= expected)
      return damaged(Where(Name, expected, offset) + " is damaged (" + why +
                     "); later records were synced after it (record " +
                     std::to_string(GetU64(Bytes.data() + later + 8)) + " at byte " + std::to_string(later) +
                     ")");
  }
  scan.End = TJournalEnd::TornTail;
  scan.Reason = Where(Name, expected, offset) + " is torn (" + why + "): the " + std::to_string(rest.size()) +
                " bytes from there were never synced";
  return scan;
}

TJournalScan ScanJournalFile(const std::string& Path,
                             const std::function<void(const TJournalRecord&)>& OnRecord) {
  // The mapping ends with this call. The scan returned holds only copies, but a payload seen by
  // OnRecord must not be kept.
  const TFileBytes bytes(Path);
  return ScanJournal(bytes.View(), Path, OnRecord);
}

std::vector<TJournalFileName> ListJournalFiles(const std::string& Folder) {
  std::vector<TJournalFileName> files;
  for (const std::string& name : FolderNames(Folder)) {
    uint64_t generation = 0;
    if (IsJournalName(name, generation))
      files.push_back({generation, std::string(Folder).append("/").append(name)});
  }
  // Sorted by number, because as text "journal-10.log" would come before "journal-9.log". Open
  // relies on the newest being last.
  std::sort(files.begin(), files.end(),
            [](const TJournalFileName& a, const TJournalFileName& b) { return a.Generation < b.Generation; });
  return files;
}

std::string JournalFilePath(const std::string& Folder, uint64_t Generation) {
  return Folder + "/journal-" + std::to_string(Generation) + ".log";
}

std::string SnapshotFilePath(const std::string& Folder, uint64_t Generation) {
  return Folder + "/snapshot-" + std::to_string(Generation) + ".xml";
}

// Moves the bytes from Offset on into a file of their own and shortens the journal to Offset.
// Returns the name of the kept file. An Offset equal to the size cuts nothing and keeps an empty
// file; a larger one throws.
std::string CutJournalFile(TFileLayer& Files, const std::string& Path, uint64_t Offset) {
  const TFileBytes bytes(Path);
  const std::string_view all = bytes.View();
  if (Offset > all.size())
    throw EJournalFailed("journal: cannot cut " + Path + " at byte " + std::to_string(Offset) +
                         ": it holds " + std::to_string(all.size()) + " bytes");
  // This name does not end in ".log", so no listing takes it for a journal, and the clean-up at
  // the next start passes over it too.
  std::string kept = Path + ".cut-" + std::to_string(Offset);
  const size_t slash = Path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : Path.substr(0, slash);
  const auto fail = [](const std::string& What, const std::string& File, int Error) {
    return EJournalFailed("journal: " + What + " of " + File + " failed: " + ErrorText(Error));
  };

  // The bytes cut are whole on disk under their own name before the journal
  // loses them.
  std::string temp = Path + ".XXXXXX";
  int fd = -1;
  if (const int error = Files.CreateTemp(temp, CONST_JOURNAL_FILE_MODE, fd))
    throw fail("creation", temp, error);
  int error = Files.Write(fd, all.data() + Offset, all.size() - Offset);
  const char* step = "write";
  if (!error) {
    error = Files.Sync(fd);
    step = "fdatasync";
  }
  // The descriptor is closed on success and on failure, but an error of the close is reported only
  // when no earlier step failed.
  if (const int closed = Files.Close(fd); closed && !error) {
    error = closed;
    step = "close";
  }
  if (error) {
    Files.Unlink(temp);
    throw fail(step, temp, error);
  }
  if (const int failed = Files.Rename(temp, kept)) {
    Files.Unlink(temp);
    throw fail("rename", kept, failed);
  }
  // Makes the rename durable. Shortening the journal before this could lose the bytes under both
  // names in a power cut.
  if (const int failed = Files.SyncFolder(folder)) throw fail("fsync", folder, failed);

  if (const int failed = Files.OpenAppend(Path, fd)) throw fail("opening", Path, failed);
  // From here on the mapping above must not be read beyond Offset, since pages past the end of a
  // file raise SIGBUS.
  error = Files.Truncate(fd, Offset);
  step = "truncation";
  if (!error) {
    error = Files.Sync(fd);
    step = "fdatasync";
  }
  Files.Close(fd);
  if (error) throw fail(step, Path, error);
  return kept;
}

// ---------------------------------------------------------------------------

TJournal::TJournal(TSettings Settings) : fSettings(std::move(Settings)) {
  // An injected file layer is used but not deleted here; without one, the real file system is
  // used.
  fFiles = fSettings.Files ? fSettings.Files : &PosixFiles();
  fFolder = fSettings.DataFolder + "/" + std::string(CONST_JOURNAL_FOLDER);
}

// The remover is joined first, since destroying a running std::thread ends the program. A child
// still writing is killed and its files are left for the next start to remove. Records still in
// fPending are not written here.
TJournal::~TJournal() {
  if (fRemover.joinable()) fRemover.join();
  EndChild(false);
  if (fFd >= 0) fFiles->Close(fFd);
}

void TJournal::ThrowIfFailed() const {
  if (fFailed) throw EJournalFailed(fFailure);
}

// Never returns: it records the failure and throws, so callers need no return after it. Nothing in
// the code below clears fFailed again.
void TJournal::Fail(const std::string& What, const std::string& Path, int Error) {
  fFailed = true;
  fFailure = "journal: " + What + " of " + Path + " failed: " + ErrorText(Error);
  throw EJournalFailed(fFailure);
}

std::string TJournal::RefusalAdvice(uint64_t Seq) const {
  std::string text =
      "the server does not start; orvane-journal check " + fSettings.DataFolder + " shows the damage";
  // Seq is 0 when the trouble is not at a certain record, as with a bad header or a missing
  // snapshot. Cutting would not help there, so only the check is suggested.
  if (Seq > 0)
    text += ", orvane-journal cut " + fSettings.DataFolder + " --at " + std::to_string(Seq) +
            " keeps the records before it";
  return text;
}

// Makes the new journal under a temporary name, syncs it and only then renames it, so a file with
// a journal's name has its whole header. Returns a descriptor open for appending. A stop before
// the rename leaves only a temporary file, which RemoveLeftovers deletes.
int TJournal::CreateGeneration(const TJournalHeader& Header) {
  const std::string path = JournalFilePath(fFolder, Header.Generation);
  std::string temp = path + ".XXXXXX";
  int fd = -1;
  if (const int error = fFiles->CreateTemp(temp, CONST_JOURNAL_FILE_MODE, fd)) Fail("creation", temp, error);
  const std::string bytes = EncodeJournalHeader(Header);
  int error = fFiles->Write(fd, bytes.data(), bytes.size());
  const char* step = "write";
  if (!error) {
    error = fFiles->Sync(fd);
    step = "fdatasync";
  }
  if (const int closed = fFiles->Close(fd); closed && !error) {
    error = closed;
    step = "close";
  }
  if (error) {
    fFiles->Unlink(temp);
    Fail(step, temp, error);
  }
  if (const int failed = fFiles->Rename(temp, path)) {
    fFiles->Unlink(temp);
    Fail("rename", path, failed);
  }
  if (const int failed = fFiles->SyncFolder(fFolder)) Fail("fsync", fFolder, failed);
  if (const int failed = fFiles->OpenAppend(path, fd)) Fail("opening", path, failed);
  return fd;
}

void TJournal::BeginGeneration(const TJournalHeader& Header) {
  // Created before the old descriptor is closed, so that a throw leaves fFd and fHeader on the old
  // generation. Pending records must be written before this call, or they would go into the new
  // file although the sequence counts them to the old one.
  const int fd = CreateGeneration(Header);
  if (fFd >= 0) fFiles->Close(fFd);
  fFd = fd;
  fHeader = Header;
  // fGenerationBytes counts records only and is what SnapshotDue compares; fFileBytes counts the
  // header too and is the length to truncate back to.
  fGenerationBytes = 0;
  fFileBytes = CONST_JOURNAL_HEADER_BYTES;
}

TJournalHeader TJournal::NextHeader(TJournalBaseKind Kind, const TFileDigest& Base) const {
  TJournalHeader header;
  header.Generation = fHeader.Generation + 1;
  // If the old generation ends at record 120, this is 121. Open refuses a chain where the two do
  // not meet, so the header must be built after all earlier records have their numbers.
  header.FirstSeq = fNextSeq;
  header.BaseKind = Kind;
  header.Base = Base;
  header.DocumentLimit = fDocumentLimit;
  if (Kind == TJournalBaseKind::DocumentFile) {
    header.Document = Base;
  } else if (fHeader.Document != fDocument) {
    // An import began its generation and never ended: its file may be in
    // place or not, now or after a power cut.
    header.Document = fHeader.Document;
    // Say the document was O and the unfinished import saves N. The header then names N with O as
    // the other, and Open accepts whichever of the two it finds.
    header.OtherDocument = fDocument;
  } else {
    header.Document = fDocument;
    header.OtherDocument = fOtherDocument;
  }
  return header;
}

void TJournal::BeginSnapshotGeneration(const TFileDigest& Base) {
  // NextHeader compares fHeader with fDocument, so both keep their old values until it has run;
  // the new ones are taken over below.
  BeginGeneration(NextHeader(TJournalBaseKind::Snapshot, Base));
  fDocument = fHeader.Document;
  fOtherDocument = fHeader.OtherDocument;
}

// Removes journals and snapshots of generations below the current one. Call it only when the
// current base is complete and durable, since until then a restart needs the older files to
// rebuild the document.
void TJournal::RemoveOlder(bool InBackground) {
  std::vector<std::string> older;
  for (const std::string& name : FolderNames(fFolder)) {
    uint64_t generation = 0;
    if ((IsJournalName(name, generation) || IsSnapshotName(name, generation)) &&
        generation < fHeader.Generation)
      older.push_back(fFolder + "/" + name);
  }
  if (!InBackground) {
    for (const std::string& path : older) fFiles->Unlink(path);
    return;
  }
  // Freeing the blocks of a large snapshot takes milliseconds that no
  // request should wait for. Nothing depends on the removal (a file left by
  // a process that ended first is removed by the next start); the journal's
  // end waits for it.
  if (fRemover.joinable()) fRemover.join();
  // The thread owns its list of paths and uses PosixFiles directly, so it touches no member while
  // the journal goes on working.
  if (!older.empty())
    fRemover = std::thread([older = std::move(older)] {
      for (const std::string& path : older) PosixFiles().Unlink(path);
    });
}

// Stops a snapshot in progress and forgets its result, so FinishSnapshot then has nothing to do.
// The journal generation that was begun for it stays valid: without a seal, Open goes back to an
// older base and replays through it.
void TJournal::EndChild(bool RemoveFiles) {
  if (fChild > 0) {
    ::kill(fChild, SIGKILL);
    int status = 0;
    // Waits for the killed child so that it leaves no zombie; a signal that interrupts the wait
    // only repeats it.
    while (::waitpid(fChild, &status, 0) < 0 && errno == EINTR) {
    }
    fChild = -1;
  }
  if (fChildPipe >= 0) {
    ::close(fChildPipe);
    fChildPipe = -1;
  }
  fSnapshotResultReady = false;
  if (fChildGeneration != 0 && RemoveFiles) RemoveSnapshotFiles(fChildGeneration);
  fChildGeneration = 0;
}

void TJournal::RemoveSnapshotFiles(uint64_t Generation) {
  // The suffix belongs to the prefix, so generation 1 does not match "snapshot-12.xml". The test
  // for a following "." adds temporary names such as "snapshot-1.xml.Ab12Cd".
  const std::string prefix = "snapshot-" + std::to_string(Generation) + ".xml";
  for (const std::string& name : FolderNames(fFolder))
    if (name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.') &&
        name.find(".cut-") == std::string::npos)
      fFiles->Unlink(fFolder + "/" + name);
}

// Brings Store to the state of the last whole record and makes the journal ready for Append. The
// document file is only digested, not loaded: when the chain begins from it, the replay works on
// what Store already holds. A refusal can come in the middle of the replay, so Store must not be
// used after a throw.
TJournalRecovery TJournal::Open(TOrvaneStore& Store, uint64_t DocumentLimit,
                                const std::function<void(const std::string&)>& ReplayError) {
  TJournalRecovery recovery;
  fDocumentLimit = DocumentLimit;
  const TFileDigest docDigest = DigestOfFile(fSettings.DocFileName);
  std::vector<TJournalFileName> generations = ListJournalFiles(fFolder);

  if (generations.empty()) {
    if (const int error = fFiles->MakeFolder(fFolder, CONST_JOURNAL_FOLDER_MODE))
      Fail("creation", fFolder, error);
    // The folder's own name is durable before anything in it counts on it.
    if (const int error = fFiles->SyncFolder(fSettings.DataFolder))
      Fail("fsync", fSettings.DataFolder, error);
    fHeader = TJournalHeader{};
    TJournalHeader header;
    header.Generation = 1;
    header.FirstSeq = 1;
    header.BaseKind = TJournalBaseKind::DocumentFile;
    header.Base = header.Document = docDigest;
    header.DocumentLimit = DocumentLimit;
    // No journal has a generation below 1, so this clears temporary files and any snapshot that
    // has no journal.
    RemoveLeftovers(1, false);
    BeginGeneration(header);
    fNextSeq = 1;
    fWrittenSeq = fSyncedSeq = 0;
    fDocument = docDigest;
    fOtherDocument = {};
    fBaseBytes = docDigest.Bytes;
    Store.SetDocumentLimit(DocumentLimit);
    recovery.Base = fSettings.DocFileName;
    recovery.NewGeneration = true;
    return recovery;
  }

  // The headers, newest first as needed.
  const auto readHeader = [&](const TJournalFileName& File) {
    TJournalScan scan;
    {
      const int fd = ::open(File.Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("journal: cannot open " + File.Path + ": " + ErrorText(errno));
      std::string bytes(CONST_JOURNAL_HEADER_BYTES, '\0');
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      const int error = errno;
      ::close(fd);
      if (n < 0) throw std::runtime_error("journal: cannot read " + File.Path + ": " + ErrorText(error));
      bytes.resize(static_cast<size_t>(n));
      // Only the header's bytes are passed in, so the scan stops right behind it without looking
      // at records. A shorter file is reported as a header cut short.
      scan = ScanJournal(bytes, File.Path);
    }
    if (scan.End == TJournalEnd::Damaged)
      throw EJournalRefused("journal: " + scan.Reason + "; " + RefusalAdvice(0));
    // Snapshot paths and the order of the chain come from the file name, so a renamed or copied
    // journal must not pass for another generation.
    if (scan.Header.Generation != File.Generation)
      throw EJournalRefused("journal: " + File.Path + " holds generation " +
                            std::to_string(scan.Header.Generation) + ", not the one its name gives; " +
                            RefusalAdvice(0));
    return scan.Header;
  };

  // An import that made its generation and then stopped before the document
  // file replaced the old one: that generation extends a file that never
  // got in place, and holds nothing.
  TJournalHeader newest = readHeader(generations.back());
  // At least one older generation is needed to fall back on. One that already holds records is not
  // dropped, and the check of the document below then refuses the start.
  if (generations.size() > 1 && newest.BaseKind == TJournalBaseKind::DocumentFile &&
      newest.Base != docDigest && ScanJournalFile(generations.back().Path).Records == 0) {
    if (const int error = fFiles->Unlink(generations.back().Path))
      Fail("removal", generations.back().Path, error);
    generations.pop_back();
    newest = readHeader(generations.back());
  }
  if (newest.Document != docDigest && (Unknown(newest.OtherDocument) || newest.OtherDocument != docDigest))
    throw EJournalRefused("journal: " + fSettings.DocFileName + " (" + DigestText(docDigest) +
                          ") is not the document file that " + generations.back().Path + " extends (" +
                          DigestText(newest.Document) + "). Put back that file, or move the folder " +
                          fFolder + " away to start from this one without the changes journaled since.");

  const auto started = std::chrono::steady_clock::now();

  // The chain: from the newest generation back to one whose base can be read.
  std::vector<TJournalHeader> headers(generations.size());
  size_t start = generations.size();
  // Visits the last index first: for three files 2, 1, 0. It ends with start set or with an
  // exception, since index 0 either is a base or throws.
  for (size_t i = generations.size(); i-- > 0;) {
    headers[i] = i + 1 == generations.size() ? newest : readHeader(generations[i]);
    const TJournalHeader& header = headers[i];
    const std::string& path = generations[i].Path;
    if (header.BaseKind == TJournalBaseKind::DocumentFile) {
      if (header.Base != docDigest)
        throw EJournalRefused("journal: " + fSettings.DocFileName + " (" + DigestText(docDigest) +
                              ") is not the document file that " + path + " begins from (" +
                              DigestText(header.Base) + "). Put back that file, or move the folder " +
                              fFolder + " away to start from this one without the changes journaled since.");
      start = i;
      recovery.Base = fSettings.DocFileName;
      fBaseBytes = docDigest.Bytes;
      break;
    }
    TFileDigest base = header.Base;
    // SnapshotNow knows the digest in time for the header; StartSnapshot learns it later and
    // leaves it in a seal record.
    if (Unknown(base)) base = ScanJournalFile(path).Seal;
    if (Unknown(base)) {
      if (i == 0)
        throw EJournalRefused("journal: " + path + " begins from a snapshot that was never completed, and " +
                              "no older journal is there to replay instead; " + RefusalAdvice(0));
      // This snapshot was never confirmed, so an older base is tried. If generation 5 has no seal
      // but 4 has a good snapshot, the replay runs through journal 4 and then 5.
      continue;
    }
    const std::string snapshot = SnapshotFilePath(fFolder, generations[i].Generation);
    if (!FileExists(snapshot))
      throw EJournalRefused(std::string("journal: the snapshot ")
                                .append(snapshot)
                                .append(" that ")
                                .append(path)
                                .append(" begins from is missing (")
                                .append(DigestText(base))
                                .append(" expected); ")
                                .append(RefusalAdvice(0)));
    // Compared before loading, so a snapshot with other content is refused before it reaches
    // Store.
    const TFileDigest found = DigestOfFile(snapshot);
    if (found != base)
      throw EJournalRefused(std::string("journal: the snapshot ")
                                .append(snapshot)
                                .append(" (")
                                .append(DigestText(found))
                                .append(") is not the one that ")
                                .append(path)
                                .append(" begins from (")
                                .append(DigestText(base))
                                .append("); ")
                                .append(RefusalAdvice(0)));
    try {
      Store.LoadFromFile(snapshot);
    } catch (const EXmlError& e) {
      throw EJournalRefused("journal: the snapshot " + snapshot + " cannot be read: " + e.what() + "; " +
                            RefusalAdvice(0));
    }
    start = i;
    recovery.Base = snapshot;
    fBaseBytes = base.Bytes;
    break;
  }

  // Replay, oldest first.
  uint64_t lastSeq = 0;
  TJournalScan last;
  // Applies one record. A request that throws is counted and reported but does not stop the
  // replay. The start node is fetched for each record, because the one before may have changed the
  // tree.
  const std::function<void(const TJournalRecord&)> replay = [&](const TJournalRecord& Record) {
    if (Record.Kind == TJournalRecordKind::Seal) return;
    ++recovery.Records;
    const pugi::xml_node node = Store.StartNode();
    if (!node) return;
    try {
      if (Record.Kind == TJournalRecordKind::Put)
        Store.Put(node, Record.Payload);
      else
        Store.Delete(node, Record.Payload);
    } catch (const std::exception& e) {
      ++recovery.Failed;
      if (ReplayError) ReplayError(e.what());
    }
  };
  for (size_t i = start; i < generations.size(); ++i) {
    const TJournalHeader& header = headers[i];
    const std::string& path = generations[i].Path;
    if (i > start) {
      if (header.Generation != headers[i - 1].Generation + 1)
        throw EJournalRefused("journal: generation " + std::to_string(headers[i - 1].Generation + 1) +
                              " is missing before " + path + "; " + RefusalAdvice(0));
      if (header.FirstSeq != lastSeq + 1)
        throw EJournalRefused("journal: " + path + " begins at record " + std::to_string(header.FirstSeq) +
                              " but " + generations[i - 1].Path + " ends at record " +
                              std::to_string(lastSeq) + "; " + RefusalAdvice(0));
    }
    // Each journal is replayed under the limit that its header recorded, not under today's, which
    // is set only after the replay.
    Store.SetDocumentLimit(header.DocumentLimit);
    last = ScanJournalFile(path, replay);
    recovery.Replayed.push_back(path);
    const bool newestFile = i + 1 == generations.size();
    // SyncWritten runs before any new generation begins, so an older journal should end whole.
    // Only the newest can have been interrupted while being written.
    if (last.End == TJournalEnd::Damaged || (last.End == TJournalEnd::TornTail && !newestFile))
      throw EJournalRefused("journal: " + last.Reason + "; " + RefusalAdvice(last.BadSeq));
    // This also catches a tail of zeros, which the scan does not call torn. It must be cut before
    // appending, or the new records would sit behind bytes that the next scan cannot pass.
    if (newestFile && last.EndOffset < last.FileBytes) {
      recovery.TornTail = true;
      recovery.TornReason = last.Reason;
      recovery.TornBytes = last.FileBytes - last.EndOffset;
      recovery.TornKeptIn = CutJournalFile(*fFiles, path, last.EndOffset);
    }
    lastSeq = last.LastSeq;
  }
  recovery.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const TJournalHeader& current = headers.back();

  // What a process that died left in the page cache is made durable before
  // anything is appended after it or acknowledged: the newest journal's
  // bytes, and the names the chain starts from (a process killed between a
  // rename and the sync of its folder leaves a name that a power cut can
  // still take back).
  int fd = -1;
  if (const int error = fFiles->OpenAppend(generations.back().Path, fd))
    Fail("opening", generations.back().Path, error);
  if (fFd >= 0) fFiles->Close(fFd);
  fFd = fd;
  if (const int error = fFiles->Sync(fFd)) Fail("fdatasync", generations.back().Path, error);
  if (const int error = fFiles->SyncFolder(fFolder)) Fail("fsync", fFolder, error);
  const size_t slash = fSettings.DocFileName.rfind('/');
  const std::string docFolder = slash == std::string::npos ? "." : fSettings.DocFileName.substr(0, slash);
  if (const int error = fFiles->SyncFolder(docFolder)) Fail("fsync", docFolder, error);

  // What the chain does not need, once the chain itself is durable: older
  // generations, snapshots other than the chain's base, temporary files.
  for (size_t i = 0; i < start; ++i) fFiles->Unlink(generations[i].Path);
  // Keeps the snapshot that the chain was loaded from. When the chain begins from the document
  // file, no snapshot is needed and all of them go.
  RemoveLeftovers(generations[start].Generation, recovery.Base != fSettings.DocFileName);

  fHeader = current;
  fFileBytes = last.EndOffset;
  fGenerationBytes = last.EndOffset - CONST_JOURNAL_HEADER_BYTES;
  fNextSeq = lastSeq + 1;
  // Everything replayed was synced just above, so new records may carry this number as Durable.
  fWrittenSeq = fSyncedSeq = lastSeq;
  fDocument = current.Document;
  fOtherDocument = current.OtherDocument;

  Store.SetDocumentLimit(DocumentLimit);
  // A header holds one limit for all its records. A new generation is begun for the new limit, so
  // that older records are never replayed under it.
  if (DocumentLimit != current.DocumentLimit) {
    SnapshotNow(Store);
    recovery.NewGeneration = true;
  }
  return recovery;
}

void TJournal::RemoveLeftovers(uint64_t Start, bool KeepStartSnapshot) {
  for (const std::string& name : FolderNames(fFolder)) {
    uint64_t generation = 0;
    // Of the snapshots only the one of Start can stay; a newer one without a seal was not used as
    // a base and goes as well.
    const bool remove = IsTemporaryName(name) || (IsJournalName(name, generation) && generation < Start) ||
                        (IsSnapshotName(name, generation) && !(KeepStartSnapshot && generation == Start));
    if (remove) fFiles->Unlink(fFolder + "/" + name);
  }
}

// Only numbers the record and adds it to fPending; nothing reaches the file before Commit or
// SyncWritten. The length is tested first, so a refused request uses up no sequence number and
// leaves no gap.
void TJournal::Append(TJournalRecordKind Kind, std::string_view Path) {
  ThrowIfFailed();
  if (Path.size() > CONST_JOURNAL_MAX_PAYLOAD)
    throw std::length_error("journal: a request of " + std::to_string(Path.size()) +
                            " bytes is longer than a record can be");
  AppendJournalRecord(fPending, fNextSeq++, fSyncedSeq, Kind, Path);
}

void TJournal::WritePending() {
  ThrowIfFailed();
  if (fPending.empty()) return;
  const std::string path = JournalFilePath(fFolder, fHeader.Generation);
  if (const int error = fFiles->Write(fFd, fPending.data(), fPending.size())) {
    // Takes back whatever part of the records got into the file. fFileBytes still is the length
    // before this write, as it is advanced only on success.
    fFiles->Truncate(fFd, fFileBytes);
    Fail("write", path, error);
  }
  fWrittenSeq = fNextSeq - 1;
  fGenerationBytes += fPending.size();
  fFileBytes += fPending.size();
  fPending.clear();
}

// Before is the file's length ahead of the records being committed. When the sync fails they are
// cut off again, since their caller gets an exception and not a confirmation.
void TJournal::SyncFile(uint64_t Before) {
  if (fSyncedSeq >= fWrittenSeq) return;
  if (const int error = fFiles->Sync(fFd)) {
    fFiles->Truncate(fFd, Before);
    Fail("fdatasync", JournalFilePath(fFolder, fHeader.Generation), error);
  }
  fSyncedSeq = fWrittenSeq;
  ++fSyncs;
}

void TJournal::Commit() {
  // Read before WritePending, which moves fFileBytes forward.
  const uint64_t before = fFileBytes;
  WritePending();
  // In any other mode the records are only handed to the system here, and a power cut can take
  // them until SyncWritten runs.
  if (fSettings.Mode == TJournalMode::Always) SyncFile(before);
}

void TJournal::SyncWritten() {
  const uint64_t before = fFileBytes;
  WritePending();
  SyncFile(before);
}

// Begins the generation that extends the document file about to be saved, whose digest is Saved.
// Call it before that file replaces the old one, and EndImportGeneration afterwards. fDocument
// keeps the old digest in between, which is how NextHeader recognizes an unfinished import.
void TJournal::BeginImportGeneration(const TFileDigest& Saved) {
  ThrowIfFailed();
  EndChild(true);
  SyncWritten();
  BeginGeneration(NextHeader(TJournalBaseKind::DocumentFile, Saved));
  fBaseBytes = Saved.Bytes;
}

void TJournal::EndImportGeneration() {
  ThrowIfFailed();
  fDocument = fHeader.Document;
  fOtherDocument = {};
  // Only now may the older generations go: until the new document file was in place, they were the
  // way back to the old one.
  RemoveOlder();
}

// Writes the snapshot in the foreground and only then begins its generation, so the header can
// name the digest and no seal is needed. A stop between the two leaves a snapshot without a
// journal, which the next start removes.
void TJournal::SnapshotNow(const TOrvaneStore& Store) {
  ThrowIfFailed();
  EndChild(true);
  SyncWritten();
  fDocumentLimit = Store.DocumentLimit();
  const std::string path = SnapshotFilePath(fFolder, fHeader.Generation + 1);
  TFileDigest digest;
  TOrvaneStore::TSaveOptions options;
  options.Files = fFiles;
  options.BeforeReplace = [&](const TFileDigest& Digest) { digest = Digest; };
  try {
    Store.SaveToFile(path, options);
  } catch (const std::exception& e) {
    // Unlike a failed StartSnapshot, which only reports, a failure here ends the use of the
    // journal.
    fFailed = true;
    fFailure = std::string("journal: snapshot ") + e.what();
    throw EJournalFailed(fFailure);
  }
  BeginSnapshotGeneration(digest);
  fBaseBytes = digest.Bytes;
  RemoveOlder();
}

bool TJournal::SnapshotDue() const {
  // A snapshot that is running, or whose result FinishSnapshot has not yet taken, blocks the next
  // one.
  if (fChild > 0 || fChildPipe >= 0 || fSnapshotResultReady || fFailed) return false;
  // A bound set by the user wins. Otherwise the records must grow as large as the base, and at
  // least to the minimum, so a larger document is rewritten less often.
  const uint64_t bound = fSettings.SnapshotBytes
                             ? fSettings.SnapshotBytes
                             : std::max<uint64_t>(CONST_JOURNAL_SNAPSHOT_MIN_BYTES, fBaseBytes);
  return fGenerationBytes >= bound;
}

// Begins the new generation first and then saves the document in a forked child, which sees it as
// it was at the fork while the server goes on changing its own copy. FinishSnapshot must be called
// to take the result, also when the snapshot was made without a child.
void TJournal::StartSnapshot(const TOrvaneStore& Store) {
  ThrowIfFailed();
  EndChild(true);
  SyncWritten();
  fDocumentLimit = Store.DocumentLimit();
  // The digest is not known yet. Until the seal is written, a restart goes back to the older
  // generations, which is why nothing is removed here.
  BeginSnapshotGeneration(TFileDigest{});
  fChildGeneration = fHeader.Generation;
  const std::string path = SnapshotFilePath(fFolder, fChildGeneration);

  const auto takeResult = [&](std::string Failure, const TFileDigest& Digest) {
    fSnapshotFailure = std::move(Failure);
    fSnapshotDigest = Digest;
    fSnapshotResultReady = true;
  };
  if (!fSettings.ForkSnapshots) {
    TFileDigest digest;
    TOrvaneStore::TSaveOptions options;
    options.Files = fFiles;
    options.BeforeReplace = [&](const TFileDigest& Digest) { digest = Digest; };
    try {
      Store.SaveToFile(path, options);
      takeResult({}, digest);
    } catch (const std::exception& e) {
      takeResult(std::string("journal: snapshot ") + e.what(), {});
    }
    return;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // No snapshot is made, but the journal goes on in the new generation; the failure waits for
    // FinishSnapshot to report it.
    takeResult("journal: snapshot " + path + ": pipe failed: " + ErrorText(errno), {});
    return;
  }
  // Taken before the fork. If the server dies before prctl takes effect, no signal comes, but
  // getppid then gives another process and the child leaves.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    takeResult("journal: snapshot " + path + ": fork failed: " + ErrorText(error), {});
    return;
  }
  if (pid == 0) {
    // A child whose server has died (killed, say) stops too: its snapshot
    // would begin a generation nobody writes any more.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // The child: only the document and the pipe. Every other descriptor
    // (the journal's, the sockets, the display's) is closed, and the lowest
    // ones lead nowhere, so that nothing written to them by mistake lands
    // in the snapshot's file.
    const int out = fds[1];
    // With the pipe at descriptor 9 this closes 0 to 8, and the next call closes everything from
    // 10 on. At 0 there is nothing below, and out - 1 would wrap.
    if (out > 0) ::close_range(0, static_cast<unsigned>(out - 1), 0);
    ::close_range(static_cast<unsigned>(out + 1), ~0u, 0);
    // Each open takes the lowest free number, so 0, 1 and 2 are filled except where the pipe
    // itself sits. The first one above 2 is not needed and ends the loop.
    for (int fd; (fd = ::open("/dev/null", O_RDWR)) >= 0;) {
      if (fd > 2) {
        ::close(fd);
        break;
      }
    }
    std::string result;
    int status = 0;
    try {
      TFileDigest digest;
      TOrvaneStore::TSaveOptions options;
      options.Files = &PosixFiles();
      options.BeforeReplace = [&](const TFileDigest& Digest) { digest = Digest; };
      Store.SaveToFile(path, options);
      // "D" and the 16 bytes of a seal mean success, "E" and a text mean failure; FinishSnapshot
      // tells them apart by that first letter.
      result = "D" + SealPayload(digest);
    } catch (const std::exception& e) {
      result = std::string("E") + e.what();
      status = 1;
    } catch (...) {
      result = "Eunknown failure";
      status = 1;
    }
    // A write may take only part of the bytes. If the pipe breaks, the parent receives a shorter
    // result and treats it as none.
    for (size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(out, result.data() + done, result.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  fChild = pid;
  fChildPipe = fds[0];
}

// Takes the result of StartSnapshot. It blocks until the child is done if called early. Returns
// the failure's text, or an empty string after success and when there is nothing to finish; a
// failed snapshot does not make the journal fail.
std::string TJournal::FinishSnapshot() {
  ThrowIfFailed();
  if (fChildGeneration == 0) return {};
  const std::string path = SnapshotFilePath(fFolder, fChildGeneration);
  if (fChildPipe >= 0) {
    std::string result;
    char buffer[4096];
    for (;;) {
      // The end comes when the child's side of the pipe closes, also when it was killed. It can
      // come only because the parent closed its own write end after the fork.
      const ssize_t n = ::read(fChildPipe, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.append(buffer, static_cast<size_t>(n));
    }
    ::close(fChildPipe);
    fChildPipe = -1;
    int status = 0;
    while (::waitpid(fChild, &status, 0) < 0 && errno == EINTR) {
    }
    fChild = -1;
    TFileDigest digest;
    // Success needs all of it: a normal exit with 0, exactly 17 bytes, the letter "D" and a digest
    // that is not the unknown one.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.size() == 1 + CONST_SEAL_PAYLOAD_BYTES &&
        result[0] == 'D' && ReadSealPayload(std::string_view(result).substr(1), digest)) {
      fSnapshotFailure.clear();
      fSnapshotDigest = digest;
    } else if (result.size() > 1 && result[0] == 'E') {
      fSnapshotFailure = "journal: snapshot " + result.substr(1);
    } else if (WIFSIGNALED(status)) {
      fSnapshotFailure = "journal: the process writing the snapshot " + path + " ended by signal " +
                         std::to_string(WTERMSIG(status));
    } else {
      fSnapshotFailure = "journal: the process writing the snapshot " + path + " ended without a result";
    }
    fSnapshotResultReady = true;
  }
  if (!fSnapshotResultReady) return {};
  fSnapshotResultReady = false;
  const uint64_t generation = fChildGeneration;
  fChildGeneration = 0;
  if (!fSnapshotFailure.empty()) {
    // Returning here skips RemoveOlder, so the older files that a restart now depends on stay.
    RemoveSnapshotFiles(generation);  // the file, or a temporary one a killed child left
    return fSnapshotFailure;
  }
  if (generation != fHeader.Generation) return {};
  // The seal turns the finished snapshot into the base of this generation. It must be synced
  // before the older files go, or a power cut could leave a journal with neither a confirmed base
  // nor its predecessors.
  Append(TJournalRecordKind::Seal, SealPayload(fSnapshotDigest));
  SyncWritten();
  fBaseBytes = fSnapshotDigest.Bytes;
  RemoveOlder(/*InBackground=*/fSettings.ForkSnapshots);
  return {};
}

}  // namespace orvane
