#include "core/orvanestore_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/lchecksum_unit.h"
#include "common/lstring_manager_unit.h"
#include "core/orvanestore_detail.h"
#include "core/orvanexml_reader.h"
#include "core/orvanexml_writer.h"

namespace orvane {

namespace {

// The file that writing FileName replaces: FileName itself, or, when it is
// a symbolic link, the file at the end of its chain of links (which may not
// exist yet). Where begins the text of a failure.
std::string WriteTarget(const std::string& FileName, const std::string& Where) {
  std::string path = FileName;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) throw EXmlError(Where + "cannot read the symbolic link: " + std::strerror(errno));
    link.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      path = link;
    } else {
      path.resize(slash + 1);
      path += link;
    }
  }
  throw EXmlError(Where + std::strerror(ELOOP));
}

}  // namespace

void TOrvaneStore::CountSize() {
  fSize.Held = store_detail::SubtreeHeld(fDoc);
  fSizeKnown = true;
}

uint64_t TOrvaneStore::DocumentHeld() {
  if (!fSizeKnown) CountSize();
  return fSize.Held;
}

void TOrvaneStore::LoadFromFile(const std::string& FileName) {
  fIndexes.Clear();
  fDocumentRead = false;
  fDoc.reset();
  fSizeKnown = false;  // counted once the document is read
  const std::string what = "Unable to read file \"" + FileName + "\": ";
  struct TDescriptor {
    int Fd;
    ~TDescriptor() {
      if (Fd >= 0) ::close(Fd);
    }
  } file{::open(FileName.c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.Fd;
  if (fd < 0) throw EXmlError("Unable to open file \"" + FileName + "\"");
  struct stat st {};
  if (fstat(fd, &st) != 0) throw EXmlError(what + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw EXmlError(what + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  const auto read = [&](char* Buffer, size_t Capacity) -> size_t {
    for (;;) {
      const ssize_t n = ::read(fd, Buffer, Capacity);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw EXmlError(what + std::strerror(errno));
    }
  };
  const auto rewind = [&] {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw EXmlError(what + std::strerror(errno));
  };
  if (const std::optional<TXmlFault> fault = ReadXmlDocument(read, fDoc, rewind))
    throw EXmlError(fault->Line == 0
                        ? what + fault->Description
                        : "In '" + FileName + "' (line " + std::to_string(fault->Line) + ", column " +
                              std::to_string(fault->Column) + "): " + fault->Description);
  CountSize();
  fDocumentRead = true;
}

void TOrvaneStore::SaveToFile(const std::string& FileName, const TSaveOptions& Options) const {
  TFileLayer& files = Options.Files ? *Options.Files : PosixFiles();
  const std::string where = "TOrvaneStore.SaveToFile: \"" + FileName + "\": ";
  // A file without a document element would not load at the next start.
  if (!fDoc.document_element())
    throw EXmlError(where + "the document has no document element; the file is left as it was");

  // A symbolic link stays a link: the file it leads to is the one replaced.
  const std::string target = WriteTarget(FileName, where);

  // The new file keeps the permissions of the one it replaces, never with
  // set-user-ID, set-group-ID or sticky bits; a file made anew is for its
  // owner and group only (0660 less the umask): the document is the
  // server's data, not everyone's.
  struct stat st;
  mode_t mode;
  if (stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = CONST_NEW_DOCUMENT_FILE_MODE & ~mask;
  }
  std::string temp = target + ".XXXXXX";
  int fd = -1;
  if (const int error = files.CreateTemp(temp, mode, fd))
    throw EXmlError(where + "cannot create a temporary file: " + std::strerror(error));

  int failure = 0;
  const char* step = "";
  auto fail = [&](const char* What, int Error) {
    if (!failure) {
      failure = Error ? Error : EIO;
      step = What;
    }
  };
  // The disk starts on what is written while the rest is being made, so that
  // the fsync at the end waits only for the last piece. Only a start: its
  // failures, if any, are the fsync's to report.
  off_t written = 0, flushed = 0;
  TFileDigest digest;
  const auto dropTemp = [&] {
    files.Close(fd);
    files.Unlink(temp);
  };
  try {
    WriteXmlDocument(fDoc, [&](std::string_view Piece) {
      if (failure || Piece.empty()) return;
      if (const int error = files.Write(fd, Piece.data(), Piece.size())) {
        fail("write", error);
        return;
      }
      digest.Crc = Crc32c(Piece, digest.Crc);
      digest.Bytes += Piece.size();
      written += static_cast<off_t>(Piece.size());
      if (written - flushed >= CONST_SAVE_FLUSH_BYTES) {
        ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
        flushed = written;
      }
    });
  } catch (...) {  // out of memory while writing: the old file stays
    dropTemp();
    throw;
  }
  if (!failure)
    if (const int error = files.Sync(fd)) fail("fsync", error);
  if (const int error = files.Close(fd)) fail("close", error);
  fd = -1;
  if (!failure && Options.BeforeReplace) {
    try {
      Options.BeforeReplace(digest);
    } catch (...) {
      files.Unlink(temp);
      throw;
    }
  }
  if (!failure)
    if (const int error = files.Rename(temp, target)) fail("rename", error);
  if (failure) {
    files.Unlink(temp);
    throw EXmlError(where + step + " failed: " + std::strerror(failure) + "; the file is left as it was");
  }
  // Make the rename itself durable; the file is already whole either way.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  if (const int error = files.SyncFolder(folder))
    throw EXmlError(where + "fsync of its folder failed: " + std::strerror(error) +
                    "; the file is replaced, but may not be after a power cut");
}

int32_t TOrvaneStore::GetMaxChilds(pugi::xml_node ANode) const {
  if (!ANode) return 0;
  int32_t result = 0;
  // Pre-order walk of ANode's subtree through the parent links: no stack.
  pugi::xml_node n = ANode;
  for (;;) {
    int32_t count = 0;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) ++count;
    if (count >= result) result = count;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != ANode && !n.next_sibling()) n = n.parent();
    if (n == ANode) break;
    n = n.next_sibling();
  }
  return result;
}

}  // namespace orvane
