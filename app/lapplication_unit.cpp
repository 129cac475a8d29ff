#include "app/lapplication_unit.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QtGlobal>

namespace orvane {

namespace {

// The C library's setting that puts its heap on transparent huge pages.
constexpr const char* kHeapHugePagesTunable = "glibc.malloc.hugetlb";

// True when the kernel gives transparent huge pages to the memory that a
// process asks them for, and only to that ("madvise" mode).
bool HugePagesOnRequest() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  // "always madvise never" with the current mode in brackets.
  return std::getline(in, modes) && modes.find("[madvise]") != std::string::npos;
}

// A process started again through /proc/self/exe is named "exe" (the name
// that ps, top, pgrep and the journal show): it takes the program file's
// name again.
void NameAfterTheProgramFile() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  std::string name(path, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced meanwhile
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted))
    name.resize(name.size() - kDeleted.size());
  name = name.substr(name.rfind('/') + 1);
  if (name.empty()) return;
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);  // the kernel keeps 15 bytes
}

}  // namespace

void PrepareApplication() {
  // Blocks of 8 MiB and more get pages of their own, given back when they
  // are freed. The C library otherwise raises that size to the largest block
  // freed so far (the file's bytes, once read): the blocks after it then come
  // from the heap, which cannot give back what lies below its top. Measured
  // on the 53 MB benchmark document, peak RSS after a series of loads: 149 MB
  // with the library's own rule, 146 MB with 8 MiB, 141 MB with 128 KiB; but
  // below a few MiB the many mid-size blocks of an import or a start-up each
  // take fresh pages, which the kernel must clear: 128 KiB made the articles
  // import about a fifth slower (0.76 s against 0.63 s) and the start-up read
  // 0.05 s slower.
  mallopt(M_MMAP_THRESHOLD, CONST_OWN_PAGES_FROM);
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

bool RunAgainForHugePages(const THugePagesStart& Start) {
  if (Start.RunAgainAlready || Start.SecureMode || Start.SmallPagesAsked) return false;
  if (Start.Tunables && std::strstr(Start.Tunables, kHeapHugePagesTunable)) return false;
  return Start.HugePagesOnRequest;
}

void UseHugePagesForTheHeap(char** argv) {
  THugePagesStart start;
  start.RunAgainAlready = std::getenv(CONST_HUGE_PAGES_RUN_MARKER) != nullptr;
  if (start.RunAgainAlready) {
    unsetenv(CONST_HUGE_PAGES_RUN_MARKER);
    NameAfterTheProgramFile();
  }
  start.Tunables = std::getenv("GLIBC_TUNABLES");
  start.SmallPagesAsked = std::getenv("ORVANE_SMALL_PAGES") != nullptr;
  start.SecureMode = getauxval(AT_SECURE) != 0;
  start.HugePagesOnRequest = HugePagesOnRequest();
  if (!RunAgainForHugePages(start)) return;

  const char* tunables = start.Tunables;
  std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
  value += kHeapHugePagesTunable;
  value += "=1";
  if (setenv(CONST_HUGE_PAGES_RUN_MARKER, "1", 1) != 0) return;
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0) execv("/proc/self/exe", argv);
  // Not run again (no /proc, say): go on as we are, without the setting.
  unsetenv(CONST_HUGE_PAGES_RUN_MARKER);
  if (tunables)
    setenv("GLIBC_TUNABLES", tunables, 1);
  else
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace orvane
