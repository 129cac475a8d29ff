// Support for the tests that run the built server as a separate process: a
// scratch folder with a Data/ fixture, the server started there on the
// offscreen platform and stopped by its pid, its memory figures, and plain
// loopback sockets with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::system_test {

using Clock = std::chrono::steady_clock;

inline constexpr uint16_t CONST_SERVER_PORT = 11111;

// A fresh folder under /tmp, removed with everything in it at the end.
class TScratchFolder {
 public:
  TScratchFolder();
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& Name) const { return fPath + "/" + Name; }

 private:
  std::string fPath;
};

std::string ReadFile(const std::string& Path);
// Writes Text to Path, creating the folders on the way. False on failure.
bool WriteFile(const std::string& Path, const std::string& Text);

// A document file for the server: the declaration, then <base> holding
// <probe>Probe</probe> followed by Inner.
std::string FixtureDocument(const std::string& Probe, const std::string& Inner = {});
// A text of hex digits that no other process has reason to serve.
std::string RandomProbe();

// Raises the soft limit of open files to the hard limit (for tests that hold
// hundreds of connections; the server started afterwards inherits it).
// Returns the new soft limit.
long RaiseOpenFileLimit();

// The built server, started in its own scratch folder.
class TServerProcess {
 public:
  TServerProcess() = default;
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Writes Document to Data/globaldb.xml and a header-only Data/Articles.db,
  // starts Binary there (QT_QPA_PLATFORM=offscreen, output to server.log) and
  // waits until "0;GET;probe" on port 11111 gets "0;" + Probe: that proves the
  // port is served by this process and not by another one. Returns the empty
  // text on success, else what went wrong.
  std::string Start(const std::string& Binary, const std::string& Document, const std::string& Probe);
  // Starts Binary in Folder as it is (nothing written there), output to this
  // process's own server.log, and returns at once: the empty text when it was
  // started, else what went wrong.
  std::string Launch(const std::string& Binary, const std::string& Folder);
  // The folder of the Data/ fixture that Start writes.
  const std::string& Folder() const { return fFolder.Path(); }
  // Before Start: the server gets at most Limit open files (soft and hard
  // limit, so it cannot raise it).
  void SetOpenFileLimit(long Limit) { fOpenFileLimit = Limit; }
  // Before Start: the server runs as user Uid and group Gid, with no
  // supplementary groups (the caller being root).
  void SetUser(uid_t Uid, gid_t Gid) { fUser = std::make_pair(Uid, Gid); }
  // Before Start: the command-line arguments the server gets after its name
  // (none unless set).
  void SetArguments(std::vector<std::string> Arguments) { fArguments = std::move(Arguments); }
  // Before Start: the server's environment variable Name is Value, or is
  // unset when Value is empty (nullopt).
  void SetEnvironment(const std::string& Name, std::optional<std::string> Value) {
    fEnvironment.emplace_back(Name, std::move(Value));
  }
  // SIGTERM, then SIGKILL if it has not ended within a few seconds. Returns
  // false when it had to be killed or had already died.
  bool Stop();
  // Whether the process still runs (it is not reaped yet).
  bool Running();
  pid_t Pid() const { return fPid; }
  // A "VmRSS"/"VmHWM"-like field of /proc/<pid>/status in KiB; -1 if unknown.
  long StatusKiB(std::string_view Field) const;
  // The server's standard output and error so far.
  std::string Log() const;

 private:
  pid_t fPid = -1;
  bool fDied = false;
  long fOpenFileLimit = 0;                       // 0: inherited
  std::optional<std::pair<uid_t, gid_t>> fUser;  // none: the caller's
  std::vector<std::pair<std::string, std::optional<std::string>>> fEnvironment;
  std::vector<std::string> fArguments;
  TScratchFolder fFolder;
};

// A connected, non-blocking TCP socket on 127.0.0.1:Port with TCP_NODELAY,
// or -1.
int ConnectLoopback(uint16_t Port);
// Closes Fd at once with a reset (SO_LINGER 0) instead of an orderly close.
void AbortSocket(int Fd);

// Writes every byte of Bytes before Deadline. False on error or deadline.
bool SendAll(int Fd, std::string_view Bytes, Clock::time_point Deadline);
// Reads until Into holds at least Size bytes. False on error, end of stream
// or deadline (Into keeps what came).
bool ReceiveAtLeast(int Fd, size_t Size, std::string& Into, Clock::time_point Deadline);
// Sends Request and reads a reply of Expected's length; true when it is
// exactly Expected. Got, when given, receives what came.
bool Ask(int Fd, const std::string& Request, const std::string& Expected, Clock::time_point Deadline,
         std::string* Got = nullptr);
// After a shutdown of our sending side: reads until the server closes. True
// when it closed before Deadline; Extra receives any bytes that came first.
bool WaitForClose(int Fd, std::string& Extra, Clock::time_point Deadline);

// A size of an environment variable when set to a positive number, else Default.
long EnvOr(const char* Name, long Default);

}  // namespace orvane::system_test
