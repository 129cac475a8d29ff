// The server's start: it runs itself again, under the same process id, with
// the C library's heap on transparent huge pages, keeping what the caller put
// in GLIBC_TUNABLES; ORVANE_SMALL_PAGES, or the caller's own choice of pages,
// keeps it as it was started.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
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

struct TStartCase {
  const char* Name;
  std::optional<std::string> Tunables;  // GLIBC_TUNABLES given to the server
  bool SmallPages;                      // ORVANE_SMALL_PAGES given
  bool HugeHeap;                        // the running server's heap asks for huge pages
};

TEST(StartTest, RunsAgainWithItsHeapOnHugePages) {
#ifdef ORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator replaces the C library's heap";
#endif
  if (!KernelGivesHugePagesOnRequest())
    GTEST_SKIP() << "transparent huge pages are not in madvise mode on this kernel";
  const std::vector<TStartCase> cases = {
      {"plain start", std::nullopt, false, true},
      {"caller's own tunables", "glibc.malloc.tcache_count=5", false, true},
      {"caller's own choice of pages", "glibc.malloc.hugetlb=0", false, false},
      {"small pages asked for", std::nullopt, true, false},
  };
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string probe = RandomProbe();
    TServerProcess server;
    server.SetEnvironment("GLIBC_TUNABLES", c.Tunables);
    server.SetEnvironment("ORVANE_SMALL_PAGES", c.SmallPages ? std::optional<std::string>("1") : std::nullopt);
    // Start proves that the process it forked serves the port: the new start
    // kept the process id.
    ASSERT_EQ(server.Start(ORVANE_SERVER_BINARY, FixtureDocument(probe), probe), "");
    EXPECT_EQ(HasHugePageMapping(server.Pid()), c.HugeHeap);
    EXPECT_TRUE(server.Stop()) << server.Log();
  }
}

}  // namespace
}  // namespace orvane::system_test
