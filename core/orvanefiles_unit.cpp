/*
 * Carries out the file operations with POSIX calls and turns each outcome into 0 or an errno
 * value. The object keeps no state: a descriptor from CreateTemp or OpenAppend belongs to the
 * caller until Close. Replacing a file durably takes Sync before Rename and SyncFolder after it.
 */
#include "core/orvanefiles_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvane {

namespace {

class TPosixFiles final : public TFileLayer {
 public:
  int CreateTemp(std::string& Template, mode_t Mode, int& Fd) override {
    Fd = ::mkostemp(Template.data(), O_CLOEXEC);
    if (Fd < 0) return errno;
    // mkostemp creates the file with mode 0600; fchmod sets the wanted bits without applying the
    // umask.
    if (::fchmod(Fd, Mode) != 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(Fd);
      ::unlink(Template.c_str());
      Fd = -1;
      return error;
    }
    return 0;
  }
  int OpenAppend(const std::string& Path, int& Fd) override {
    Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return Fd < 0 ? errno : 0;
  }
  int Write(int Fd, const void* Data, size_t Bytes) override {
    const auto* p = static_cast<const char*>(Data);
    while (Bytes > 0) {
      const ssize_t n = ::write(Fd, p, Bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // Without this, a write that returns 0 would loop forever.
      if (n == 0) return EIO;
      p += n;
      Bytes -= static_cast<size_t>(n);
    }
    return 0;
  }
  int Sync(int Fd) override { return ::fdatasync(Fd) == 0 ? 0 : errno; }
  int Truncate(int Fd, uint64_t Bytes) override {
    return ::ftruncate(Fd, static_cast<off_t>(Bytes)) == 0 ? 0 : errno;
  }
  // A close that fails has still released the descriptor: never retried.
  int Close(int Fd) override { return ::close(Fd) == 0 ? 0 : errno; }
  int Rename(const std::string& From, const std::string& To) override {
    return ::rename(From.c_str(), To.c_str()) == 0 ? 0 : errno;
  }
  int Unlink(const std::string& Path) override { return ::unlink(Path.c_str()) == 0 ? 0 : errno; }
  int MakeFolder(const std::string& Path, mode_t Mode) override {
    if (::mkdir(Path.c_str(), Mode) == 0) return 0;
    // EEXIST is also given when the path is a plain file, so stat decides between success and
    // ENOTDIR.
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  int SyncFolder(const std::string& Folder) override {
    const int fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken before close can change it.
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }
};

}  // namespace

TFileLayer& PosixFiles() {
  static TPosixFiles files;
  return files;
}

}  // namespace orvane
