// The server's start: its heap is the C library's as the caller sets it up
// (small pages unless GLIBC_TUNABLES asks for huge ones). A second server on
// the data folder of a running one does not start. A start-up that cannot
// read its document says why on the standard error as well as in its box.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

// The kernel gives huge pages to the memory a process asks them for: the
// only mode in which the C library's setting does anything, and in which a
// mapping shows that it asked.
bool KernelGivesHugePagesOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(in, modes) && modes.find("[madvise]") != std::string::npos;
}

// Whether some mapping of process Pid asked for huge pages (madvise: the
// "hg" flag). The C library's setting marks each piece of heap it gets.
bool HasHugePageMapping(pid_t Pid) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/smaps");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "VmFlags:") == 0 && (line + " ").find(" hg ") != std::string::npos) return true;
  return false;
}

TEST(StartTest, KeepsTheHeapTheCallerChose) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator replaces the C library's heap";
#endif
  if (!KernelGivesHugePagesOnRequest())
    GTEST_SKIP() << "transparent huge pages are not in madvise mode on this kernel";
  struct TStartCase {
    const char* Name;
    std::optional<std::string> Tunables;  // GLIBC_TUNABLES given to the server
    bool HugeHeap;                        // the running server's heap asks for huge pages
  };
  const std::vector<TStartCase> cases = {
      {"plain start", std::nullopt, false},
      {"the caller's other tunables", "glibc.malloc.tcache_count=5", false},
      {"huge pages asked for", "glibc.malloc.hugetlb=1", true},
  };
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string probe = RandomProbe();
    TServerProcess server;
    server.SetEnvironment("GLIBC_TUNABLES", c.Tunables);
    ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe), "");
    EXPECT_EQ(HasHugePageMapping(server.Pid()), c.HugeHeap);
    EXPECT_TRUE(server.Stop()) << server.Log();
  }
}

// The inodes of the TCP sockets in the listening state that process Pid
// holds a descriptor of.
std::set<std::string> ListeningSockets(pid_t Pid) {
  const std::string proc = "/proc/" + std::to_string(Pid);
  std::set<std::string> listening;  // in the process's network namespace
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (std::string& field : f) fields >> field;
      if (f[3] == "0A") listening.insert(f[9]);  // 0A: LISTEN; the tenth field is the inode
    }
  }
  std::set<std::string> held;
  DIR* fds = opendir((proc + "/fd").c_str());
  if (!fds) return held;
  while (const dirent* e = readdir(fds)) {
    char target[64] = {};
    const std::string link = proc + "/fd/" + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;  // "socket:[12345]"
    if (t.starts_with("socket:[") && listening.count(t.substr(8, t.size() - 9))) held.insert(t);
  }
  closedir(fds);
  return held;
}

// One data folder, one server: a second server started on the folder of a
// running one reports it and does not listen; the first serves on. (The
// second waits in its report box, which nobody can close on the offscreen
// platform: it is stopped by its pid.)
TEST(StartTest, ASecondServerOnTheSameDataFolderDoesNotStart) {
  const std::string report =
      "TOrvaneServer_Form.FormCreate: the data folder ./Data is in use by another server; "
      "this one does not start";
  const std::string probe = RandomProbe();
  TServerProcess first;
  ASSERT_EQ(first.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe), "");
  ASSERT_EQ(ListeningSockets(first.Pid()).size(), 1u);  // the check below can see a listen

  TServerProcess second;
  ASSERT_EQ(second.Launch(ORVANE_SERVER_BINARY, first.Folder()), "");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (second.Running() && second.Log().find(report) == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(second.Log().find(report), std::string::npos) << second.Log();
  ASSERT_TRUE(second.Running()) << "the report box should be open; output:\n" << second.Log();
  EXPECT_TRUE(ListeningSockets(second.Pid()).empty());

  const int fd = ConnectLoopback(CONST_SERVER_PORT);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Ask(fd, "1;GET;probe", "1;" + probe, Clock::now() + std::chrono::seconds(10)));
  close(fd);
  EXPECT_TRUE(second.Stop());
  EXPECT_TRUE(first.Stop()) << first.Log();
}

// A data folder that its user may enter but not open (mode 0711) cannot be
// locked: the server says why and does not start, although it could read the
// document.
TEST(StartTest, ADataFolderThatCannotBeLockedIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  const std::string report =
      "TOrvaneServer_Form.FormCreate: cannot lock the data folder ./Data, this server does not "
      "start: Permission denied";
  TServerProcess server;
  server.SetUser(65534, 65534);
  const std::string probe = RandomProbe();
  ASSERT_TRUE(WriteFile(server.Folder() + "/Data/globaldb.xml", FixtureDocument(probe)));
  ASSERT_TRUE(WriteFile(server.Folder() + "/Data/Articles.db", "Code;Designation\r\n"));
  ASSERT_EQ(chmod(server.Folder().c_str(), 0755), 0);
  ASSERT_EQ(chmod((server.Folder() + "/Data").c_str(), 0711), 0);
  ASSERT_EQ(server.Launch(ORVANE_SERVER_BINARY, server.Folder()), "");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (server.Running() && server.Log().find(report) == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(server.Log().find(report), std::string::npos) << server.Log();
  ASSERT_TRUE(server.Running()) << "the report box should be open; output:\n" << server.Log();
  EXPECT_TRUE(ListeningSockets(server.Pid()).empty());
  EXPECT_TRUE(server.Stop());
}

// Whether Log holds Line as one whole line.
bool HasLine(const std::string& Log, const std::string& Line) {
  std::istringstream lines(Log);
  for (std::string l; std::getline(lines, l);)
    if (l == Line) return true;
  return false;
}

// A document that cannot be read ends the start-up with a box, which nobody
// can close on the offscreen platform: the standard error holds the box's
// text as a line of its own, so whoever started the server learns why it
// waits. It does not listen; it is stopped by its pid.
TEST(StartTest, ADocumentThatCannotBeReadIsWrittenToTheStandardError) {
  struct TDocumentCase {
    const char* Name;
    std::optional<std::string> Document;  // Data/globaldb.xml; none: no file
    bool AsFolder;                        // Data/globaldb.xml is a folder
    std::string Report;                   // the line on the standard error
  };
  const std::vector<TDocumentCase> cases = {
      {"missing", std::nullopt, false, "Unable to open file \"./Data/globaldb.xml\""},
      {"a folder", std::nullopt, true, "Unable to read file \"./Data/globaldb.xml\": Is a directory"},
      {"malformed", "<base><articles></base>", false,
       "In './Data/globaldb.xml' (line 1, column 19): mismatched tag"},
  };
  for (const TDocumentCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server;
    const std::string document = server.Folder() + "/Data/globaldb.xml";
    if (c.Document) {
      ASSERT_TRUE(WriteFile(document, *c.Document));
    }
    ASSERT_TRUE(WriteFile(server.Folder() + "/Data/Articles.db", "Code;Designation\r\n"));
    if (c.AsFolder) {
      ASSERT_EQ(mkdir(document.c_str(), 0755), 0) << std::strerror(errno);
    }
    ASSERT_EQ(server.Launch(ORVANE_SERVER_BINARY, server.Folder()), "");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (server.Running() && !HasLine(server.Log(), c.Report) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(HasLine(server.Log(), c.Report)) << server.Log();
    ASSERT_TRUE(server.Running()) << "the report box should be open; output:\n" << server.Log();
    EXPECT_TRUE(ListeningSockets(server.Pid()).empty());
    EXPECT_TRUE(server.Stop());
  }
}

}  // namespace
}  // namespace orvane::system_test
