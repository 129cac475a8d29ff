// The file operations through which the document file, the journal and its
// snapshots are written. The server uses the system's own (PosixFiles); the
// crash tests put a layer of their own in between that remembers what was
// written since each sync and, at a chosen sync, leaves the folder as a power
// cut could (kept, dropped or garbled writes, renames not yet synced).
//
// Every operation returns 0 on success or the errno value of its failure;
// none retries after a failure (a failed fsync may have dropped the pages).
// Reads go to the system directly: what a crash leaves is on disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// The size and CRC-32C of a file's bytes.
struct TFileDigest {
  uint64_t Bytes = 0;
  uint32_t Crc = 0;
  bool operator==(const TFileDigest&) const = default;
};

class TFileLayer {
 public:
  virtual ~TFileLayer() = default;
  // Creates a new file from Template, whose last six characters are
  // "XXXXXX" and are replaced by the name's own (as mkstemp), with the
  // permission bits Mode (not less the umask: the caller gives what it
  // wants), open for writing.
  virtual int CreateTemp(std::string& Template, mode_t Mode, int& Fd) = 0;
  // Opens an existing file for writing at its end.
  virtual int OpenAppend(const std::string& Path, int& Fd) = 0;
  // Writes all Bytes bytes at Data at the end of what Fd has written
  // (short writes and EINTR are continued; a write that makes no progress
  // fails with its errno, ENOSPC for a full disk).
  virtual int Write(int Fd, const void* Data, size_t Bytes) = 0;
  // Makes what was written to Fd durable (fdatasync).
  virtual int Sync(int Fd) = 0;
  // Cuts the file of Fd to Bytes bytes.
  virtual int Truncate(int Fd, uint64_t Bytes) = 0;
  virtual int Close(int Fd) = 0;
  // Renames From over To (atomic; durable once the folder is synced).
  virtual int Rename(const std::string& From, const std::string& To) = 0;
  virtual int Unlink(const std::string& Path) = 0;
  // Creates the folder Path with Mode; an existing folder is no failure.
  virtual int MakeFolder(const std::string& Path, mode_t Mode) = 0;
  // Makes the names of Folder's entries durable (fsync of the folder).
  virtual int SyncFolder(const std::string& Folder) = 0;
};

// The system's own file operations.
TFileLayer& PosixFiles();

}  // namespace orvane
