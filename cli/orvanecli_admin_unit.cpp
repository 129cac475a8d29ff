#include "cli/orvanecli_admin_unit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orvane::cli {

std::string FindAdminSocket(const std::vector<std::string>& Candidates) {
  for (const std::string& path : Candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISSOCK(st.st_mode)) return path;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // There, but not to be looked at (a folder this user may not
      // search): the connection says why.
      return path;
    }
  }
  return Candidates.empty() ? std::string() : Candidates.back();
}

bool AdminCommandLine(const std::vector<std::string>& Words, std::string& Line, std::string& Error) {
  const std::string usage = " (admin status | snapshot | backup DIR | import articles|clients)";
  if (Words.empty()) {
    Error = "admin needs a command" + usage;
    return false;
  }
  const std::string& word = Words[0];
  if (word == "status" || word == "snapshot") {
    if (Words.size() != 1) {
      Error = "admin " + word + " takes no argument";
      return false;
    }
    Line = word;
    return true;
  }
  if (word == "import") {
    if (Words.size() != 2 || (Words[1] != "articles" && Words[1] != "clients")) {
      Error = "admin import takes articles or clients";
      return false;
    }
    Line = "import " + Words[1];
    return true;
  }
  if (word == "backup") {
    if (Words.size() != 2 || Words[1].empty()) {
      Error = "admin backup takes one folder";
      return false;
    }
    // The server runs elsewhere: it is given the folder's absolute name.
    char resolved[PATH_MAX];
    if (::realpath(Words[1].c_str(), resolved) == nullptr) {
      Error = "backup folder " + Words[1] + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
      Error = "backup folder " + Words[1] + " is not a folder";
      return false;
    }
    Line = std::string("backup ") + resolved;
    return true;
  }
  Error = "unknown admin command " + word + usage;
  return false;
}

TAskStatus AskAdmin(const std::string& SocketPath, const std::string& Line, std::chrono::milliseconds Timeout,
                    std::string& Reply, std::string& Error) {
  Reply.clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (SocketPath.size() >= sizeof address.sun_path) {
    Error = "the socket's name is too long: " + SocketPath;
    return TAskStatus::NoConnection;
  }
  std::memcpy(address.sun_path, SocketPath.c_str(), SocketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error = std::string("cannot make a socket: ") + std::strerror(errno);
    return TAskStatus::NoConnection;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error = "cannot connect to the admin socket " + SocketPath + ": " + std::strerror(errno);
    ::close(fd);
    return TAskStatus::NoConnection;
  }
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  const std::string out = Line + "\n";
  // A line this short goes at once into the socket's buffer.
  // A server that refuses the peer may have closed already: its reply is
  // still read.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()) &&
      errno != EPIPE) {
    Error = std::string("cannot send the command: ") + std::strerror(errno);
    ::close(fd);
    return TAskStatus::NoConnection;
  }
  char buffer[4096];
  for (;;) {
    int wait = -1;
    if (Timeout.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Error = "no whole reply within the timeout";
        ::close(fd);
        return TAskStatus::NoReply;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is looked at above
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET && !Reply.empty()) break;
    if (n < 0) {
      Error = std::string("cannot read the reply: ") + std::strerror(errno);
      ::close(fd);
      return TAskStatus::NoReply;
    }
    if (n == 0) break;
    Reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (Reply.empty() || Reply.back() != '\n' ||
      (Reply.compare(0, 3, "OK ") != 0 && Reply.compare(0, 4, "ERR ") != 0)) {
    Error = "the server closed the connection without a whole reply";
    return TAskStatus::NoReply;
  }
  return TAskStatus::Reply;
}

}  // namespace orvane::cli
