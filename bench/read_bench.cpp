// The start-up read of the document file against `xmllint --noout` of the
// same file, taking turns:
//
//   read_bench <folder> [rounds=5]
//
// <folder>/globaldb.xml is the document read. When it is missing, the
// program makes it as the operator would: gen_tables (next to this program)
// writes 100,000 articles and 20,000 clients into the folder, and both
// imports run into an empty document, ending with the write of the file.
//
// Every read runs in a fresh process, as a start-up does (and as xmllint
// runs): this program started again with "--read <file>". Ours is timed
// twice: plain, as the server runs, and with the C library's heap on
// transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1, which a
// caller may set). Prints the median seconds of each and the ratios to
// xmllint; checks nothing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ldatabase_unit.h"
#include "core/orvaneimport_unit.h"
#include "core/orvanestore_unit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool MakeDocument(const char* self, const std::string& folder, const std::string& doc) {
  const std::string gen = (fs::path(self).parent_path() / "gen_tables").string();
  const std::string cmd = "'" + gen + "' '" + folder + "' 100000 20000 1 >/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ofstream(doc, std::ios::binary) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n";
  TOrvaneStore store;
  store.LoadFromFile(doc);
  TMyDatabase articles(folder + "/Articles.db");
  ImportTable(store, articles, CONST_ARTICLES_IMPORT, nullptr, doc);
  TMyDatabase clients(folder + "/Clients.db");
  ImportTable(store, clients, CONST_CLIENTS_IMPORT, nullptr, doc);
  return true;
}

// Seconds that Argv takes to run, with Tunables as GLIBC_TUNABLES (none
// when null); a negative value when it fails.
double Run(const std::vector<std::string>& Argv, const char* Tunables) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) env.emplace_back(*e);
  if (Tunables) env.push_back(std::string("GLIBC_TUNABLES=") + Tunables);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = Argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Clock::time_point t = Clock::now();
  pid_t child;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    TOrvaneStore store;
    store.LoadFromFile(argv[2]);
    return store.StartNode() ? 0 : 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [rounds=5]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string doc = folder + "/globaldb.xml";
  fs::create_directories(folder);
  if (!fs::exists(doc) && !MakeDocument(argv[0], folder, doc)) {
    std::fprintf(stderr, "cannot make %s\n", doc.c_str());
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> huge, plain, xmllint;
  for (int r = 0; r < rounds; ++r) {
    huge.push_back(Run({self, "--read", doc}, "glibc.malloc.hugetlb=1"));
    plain.push_back(Run({self, "--read", doc}, nullptr));
    xmllint.push_back(Run({"xmllint", "--noout", doc}, nullptr));
    if (huge.back() < 0 || plain.back() < 0 || xmllint.back() < 0) {
      std::fprintf(stderr, "a read failed (xmllint: package libxml2-utils)\n");
      return 1;
    }
  }
  const double h = Median(huge), p = Median(plain), x = Median(xmllint);
  std::printf("document: %llu bytes, medians of %d rounds\n",
              static_cast<unsigned long long>(fs::file_size(doc)), rounds);
  std::printf("%-46s %8.3f s\n", "xmllint --noout", x);
  std::printf("%-46s %8.3f s   ratio %.2f\n", "start-up read (as served)", p, p / x);
  std::printf("%-46s %8.3f s   ratio %.2f\n", "start-up read, heap on huge pages", h, h / x);
  return 0;
}
