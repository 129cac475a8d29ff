/*
 * Runs the server under test as a child process and talks to it over loopback TCP. Start writes
 * the fixture, hands over to Launch for the fork and exec, then polls with ConnectLoopback and Ask
 * until the probe comes back. The child's pid and the fact that it has ended are the state shared
 * by Launch, Running and Stop, and Running is also what reaps a child that ended by itself. The
 * socket helpers work on non-blocking descriptors: they try the call first and wait in WaitReady
 * only when it cannot go on, so one deadline bounds a whole exchange.
 */
#include "tests/system/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace orvane::system_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TScratchFolder::TScratchFolder() {
  std::string templ = (fs::temp_directory_path() / "orvane_system_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer. On failure fPath stays empty,
  // which Start and Launch check before they use the folder.
  if (mkdtemp(templ.data())) fPath = templ;
}

TScratchFolder::~TScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!fPath.empty()) fs::remove_all(fPath, ignored);
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& Path, const std::string& Text) {
  std::error_code ignored;
  // A failure here needs no check of its own: the open below then fails and the function returns
  // false.
  fs::create_directories(fs::path(Path).parent_path(), ignored);
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out << Text;
  // Flushing first brings out write errors, such as a full disk, while they can still be returned.
  return static_cast<bool>(out.flush());
}

std::string FixtureDocument(const std::string& Probe, const std::string& Inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><probe>" + Probe + "</probe>" + Inner +
         "</base>\n";
}

std::string RandomProbe() {
  std::random_device rd;
  std::mt19937_64 rng((uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(getpid()));
  static const char kHex[] = "0123456789abcdef";
  std::string probe = "p";
  for (int i = 0; i < 24; ++i) probe += kHex[rng() % 16];
  return probe;
}

long RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Read back because setrlimit may have failed: the value returned is the limit in force, not the
  // one asked for.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

std::string TServerProcess::Start(const std::string& Binary, const std::string& Document,
                                  const std::string& Probe) {
  if (fFolder.Path().empty()) return "no scratch folder";
  if (!WriteFile(fFolder.File("Data/globaldb.xml"), Document) ||
      !WriteFile(fFolder.File("Data/Articles.db"), "Code;Designation\r\n"))
    return "cannot write the Data/ fixture";
  if (std::string failed = Launch(Binary, fFolder.Path()); !failed.empty()) return failed;

  // The server listens once its start-up is done: retry until it answers.
  const auto deadline = Clock::now() + 30s;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    // Checked on each round, so a server that dies early is reported at once with its output
    // instead of after the 30 seconds.
    if (!Running()) return "the server ended during start-up; its output:\n" + Log();
    const int fd = ConnectLoopback(CONST_SERVER_PORT);
    if (fd < 0) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    std::string got;
    const bool ok = Ask(fd, "0;GET;probe", "0;" + Probe, Clock::now() + 10s, &got);
    close(fd);
    if (ok) return {};
    last = "port 11111 answered \"" + got + "\" instead of the probe: another process serves it";
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

std::string TServerProcess::Launch(const std::string& Binary, const std::string& Folder) {
  if (fFolder.Path().empty()) return "no scratch folder";
  const std::string logFile = fFolder.File("server.log");

  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  const pid_t parent = getpid();
  fPid = fork();
  if (fPid < 0) return std::string("fork: ") + std::strerror(errno);
  if (fPid == 0) {
    // The server must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come; the changed parent
    // pid shows that case.
    if (getppid() != parent) _exit(127);
    if (chdir(Folder.c_str()) != 0) _exit(127);
    // Opened before the switch of user below, so the log is created with the caller's rights;
    // descriptors 1 and 2 stay open across execv.
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
      close(log);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Applied after QT_QPA_PLATFORM, so an entry of that name set by the caller wins.
    for (const auto& [name, value] : fEnvironment) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    if (fOpenFileLimit > 0) {
      const rlimit files{static_cast<rlim_t>(fOpenFileLimit), static_cast<rlim_t>(fOpenFileLimit)};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    }
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (fUser && (setgroups(0, nullptr) != 0 || setgid(fUser->second) != 0 || setuid(fUser->first) != 0))
      _exit(127);
    std::vector<char*> argv{const_cast<char*>(Binary.c_str())};
    for (const std::string& a : fArguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The chdir above has already run, so a relative Binary is looked up from Folder.
    execv(Binary.c_str(), argv.data());
    // Launch has already returned success in the parent by then: a failed exec shows only as a
    // process that ended, through Running. _exit skips the exit handlers copied from the test
    // process.
    _exit(127);
  }
  return {};
}

bool TServerProcess::Running() {
  if (fPid <= 0 || fDied) return false;
  int status = 0;
  // This call reaps the child, after which its pid may be reused; fDied remembers the end so that
  // the pid is not waited for or signalled again.
  if (waitpid(fPid, &status, WNOHANG) == fPid) fDied = true;
  return !fDied;
}

bool TServerProcess::Stop() {
  if (fPid <= 0) return false;
  bool clean = Running();
  if (clean) {
    kill(fPid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (Running()) {
      clean = false;
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  // Makes a second Stop, such as the destructor's, return without signalling anything.
  fPid = -1;
  return clean;
}

long TServerProcess::StatusKiB(std::string_view Field) const {
  if (fPid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(fPid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so "VmRSS" does not match a longer field name. For "VmRSS:
    // 5120 kB" strtol skips the blanks, stops at the unit and gives 5120.
    if (line.size() > Field.size() && line.compare(0, Field.size(), Field) == 0 && line[Field.size()] == ':')
      return std::strtol(line.c_str() + Field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string TServerProcess::Log() const { return ReadFile(fFolder.File("server.log")); }

int ConnectLoopback(uint16_t Port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set only after connect, which therefore blocks and gives its final result above.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void AbortSocket(int Fd) {
  linger l{1, 0};
  setsockopt(Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(Fd);
}

namespace {

// Waits until Fd is ready for Events or Deadline has passed.
bool WaitReady(int Fd, short Events, Clock::time_point Deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{Fd, Events, 0};
    // Waits in slices of at most a second; a slice that runs out, or a signal, goes round the loop
    // and measures the time left again.
    const int n = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    // Also true for an error or hang-up on the socket, which the caller's next send or recv then
    // reports.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool SendAll(int Fd, std::string_view Bytes, Clock::time_point Deadline) {
  while (!Bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test.
    const ssize_t n = send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      Bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!WaitReady(Fd, POLLOUT, Deadline)) return false;
  }
  return true;
}

bool ReceiveAtLeast(int Fd, size_t Size, std::string& Into, Clock::time_point Deadline) {
  char buf[65536];
  // Bytes already in Into count towards Size, and one recv may take it past Size.
  while (Into.size() < Size) {
    const ssize_t n = recv(Fd, buf, sizeof buf, 0);
    if (n > 0) {
      Into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (!WaitReady(Fd, POLLIN, Deadline)) return false;
  }
  return true;
}

bool Ask(int Fd, const std::string& Request, const std::string& Expected, Clock::time_point Deadline,
         std::string* Got) {
  std::string reply;
  const bool ok = SendAll(Fd, Request, Deadline) && ReceiveAtLeast(Fd, Expected.size(), reply, Deadline);
  if (Got) *Got = reply;
  // Surplus bytes that came along with the reply make it fail: with "0;pab" expected, "0;pabc"
  // read in one go is no match.
  return ok && reply == Expected;
}

bool WaitForClose(int Fd, std::string& Extra, Clock::time_point Deadline) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(Fd, buf, sizeof buf, 0);
    if (n > 0) {
      Extra.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    // A reset counts as closed too.
    if (errno == ECONNRESET) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (!WaitReady(Fd, POLLIN, Deadline)) return false;
  }
}

long EnvOr(const char* Name, long Default) {
  const char* v = std::getenv(Name);
  if (!v) return Default;
  const long n = std::strtol(v, nullptr, 10);
  // Text without a leading number reads as 0, so "abc", "0" and "-5" all give Default, while "12x"
  // gives 12.
  return n > 0 ? n : Default;
}

}  // namespace orvane::system_test
