// Figures of the document store in-process:
//
//   store_bench <folder> [--requests N] [--seed N] [--here]
//
// <folder> holds Articles.db and Clients.db as bench/gen_tables writes them
// (100,000 articles, 20,000 clients); when they are missing, gen_tables (next
// to this program) writes them. The run is a child process of its own, so
// its peak memory is its own: the import of every articles row, then every
// clients row, each ending with the write of the document file (as the
// operator's "Charger Articles" and "Charger Clients" do, without the
// window); then the requests on that document read afresh: GET and PUT of
// one article's designation by its CIP, GET of one client's delivery town by
// its code, random existing keys, and the first GET after reading, which
// builds the indexes.
//
// --here runs in this process (for perf or callgrind). Prints one table. Not
// a test: it checks nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/ldatabase_unit.h"
#include "core/orvaneimport_unit.h"
#include "core/orvanestore_unit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// What one child process measures and sends back through a pipe.
struct TFigures {
  double ImportArticles = 0;  // seconds
  double ImportClients = 0;   // seconds
  int32_t ImportedArticles = 0;
  int32_t ImportedClients = 0;
  double FirstGet = 0;      // seconds, first GET on a freshly read document
  double ReadDocument = 0;  // seconds, LoadFromFile of the written document
  double GetArticle = 0;    // requests per second
  double PutArticle = 0;
  double GetClient = 0;
  long LoadedRssKb = 0;  // resident memory with the document read
  long ServedRssKb = 0;  // the same after the requests (indexes built)
  long PeakRssKb = 0;
};

struct TOptions {
  std::string Folder;
  int32_t Requests = 20000;
  uint64_t Seed = 7;
  bool Here = false;  // run in this process (for a profiler)
};

std::vector<std::string> FirstColumn(const std::string& tableFile) {
  TMyDatabase table(tableFile);
  std::vector<std::string> keys;
  const int32_t n = table.DataCountWithDeleted();
  keys.reserve(n);
  for (int32_t i = 0; i < n; ++i) keys.push_back(table.DBGetString(0, i));
  return keys;
}

void WriteEmptyDocument(const std::string& file) {
  std::ofstream(file, std::ios::binary) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base/>\n";
}

// Imports Articles.db then Clients.db of TableDir into a new document written
// to DocFile.
void Import(TOrvaneStore& store, const std::string& tableDir, const std::string& docFile, TFigures& f) {
  WriteEmptyDocument(docFile);
  store.LoadFromFile(docFile);
  TMyDatabase articles(tableDir + "/Articles.db");
  TMyDatabase clients(tableDir + "/Clients.db");
  f.ImportedArticles = articles.DataCountWithDeleted();
  f.ImportedClients = clients.DataCountWithDeleted();
  Clock::time_point t = Clock::now();
  ImportTable(store, articles, CONST_ARTICLES_IMPORT, nullptr, docFile);
  f.ImportArticles = Seconds(t);
  t = Clock::now();
  ImportTable(store, clients, CONST_CLIENTS_IMPORT, nullptr, docFile);
  f.ImportClients = Seconds(t);
}

// Runs up to Count requests made by MakePath through Op, stopping after five
// seconds; returns requests per second.
template <typename MakePath, typename Op>
double Rate(int32_t count, MakePath makePath, Op op) {
  std::string path;
  const Clock::time_point t = Clock::now();
  int32_t done = 0;
  while (done < count && (done % 16 != 0 || Seconds(t) < 5.0)) {
    makePath(done, path);
    op(path);
    ++done;
  }
  return done / Seconds(t);
}

// The resident memory of this process now, in KiB.
long RssKb() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void Requests(const TOptions& o, const std::string& fullDoc, TFigures& f) {
  const std::vector<std::string> cips = FirstColumn(o.Folder + "/Articles.db");
  const std::vector<std::string> codes = FirstColumn(o.Folder + "/Clients.db");
  std::mt19937_64 rng(o.Seed);
  std::vector<uint32_t> pickA(o.Requests), pickC(o.Requests);
  for (auto& p : pickA) p = static_cast<uint32_t>(rng() % cips.size());
  for (auto& p : pickC) p = static_cast<uint32_t>(rng() % codes.size());

  TOrvaneStore store;
  Clock::time_point t = Clock::now();
  store.LoadFromFile(fullDoc);
  f.ReadDocument = Seconds(t);
  f.LoadedRssKb = RssKb();

  t = Clock::now();
  store.Get(store.StartNode(), "articles.article-cip=" + cips[pickA[0]] + ".designation");
  f.FirstGet = Seconds(t);

  f.GetArticle = Rate(
      o.Requests,
      [&](int32_t i, std::string& p) {
        p = "articles.article-cip=";
        p += EscapeRequestChars(cips[pickA[i]]);
        p += ".designation";
      },
      [&](const std::string& p) { store.Get(store.StartNode(), p); });
  f.PutArticle = Rate(
      o.Requests,
      [&](int32_t i, std::string& p) {
        p = "articles.article-cip=";
        p += EscapeRequestChars(cips[pickA[i]]);
        p += ".designation=Produit ";
        p += std::to_string(i);
      },
      [&](const std::string& p) { store.Put(store.StartNode(), p); });
  f.GetClient = Rate(
      o.Requests,
      [&](int32_t i, std::string& p) {
        p = "clients.client-code=";
        p += EscapeRequestChars(codes[pickC[i]]);
        p += ".adresse-tag=livraison.ville";
      },
      [&](const std::string& p) { store.Get(store.StartNode(), p); });
  f.ServedRssKb = RssKb();
}

// The import of the tables of the folder, written to DocFile; then the
// requests on that document read afresh.
TFigures RunAll(const TOptions& o, const std::string& docFile) {
  TFigures f;
  {
    TOrvaneStore store;
    Import(store, o.Folder, docFile, f);
  }
  Requests(o, docFile, f);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  f.PeakRssKb = ru.ru_maxrss;
  return f;
}

// Runs RunAll in a child process and returns its figures.
bool RunChild(const TOptions& o, const std::string& docFile, TFigures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    try {
      const TFigures f = RunAll(o, docFile);
      if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) code = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "store_bench: %s\n", e.what());
      code = 1;
    }
    _exit(code);
  }
  close(fds[1]);
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof out)) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&out) + got, sizeof out - got);
    if (n <= 0) break;
    got += n;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == static_cast<ssize_t>(sizeof out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool EnsureTables(const std::string& self, const std::string& dir, int32_t articles) {
  if (fs::exists(dir + "/Articles.db") && fs::exists(dir + "/Clients.db")) return true;
  fs::create_directories(dir);
  const std::string gen = (fs::path(self).parent_path() / "gen_tables").string();
  const std::string cmd = "'" + gen + "' '" + dir + "' " + std::to_string(articles) + " " +
                          std::to_string(articles / 5) + " 1 > /dev/null";
  return std::system(cmd.c_str()) == 0;
}

void Row(const char* what, double value, const char* unit) {
  std::printf("| %-44s | %12.4g | %-5s |\n", what, value, unit);
}

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s <folder> [--requests N] [--seed N] [--here]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc)
      o.Requests = std::atoi(argv[++i]);
    else if (a == "--seed" && i + 1 < argc)
      o.Seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--here")
      o.Here = true;
    else if (o.Folder.empty() && a[0] != '-')
      o.Folder = a;
    else
      return Usage(argv[0]);
  }
  if (o.Folder.empty()) return Usage(argv[0]);
  if (!EnsureTables(argv[0], o.Folder, 100000)) {
    std::fprintf(stderr, "cannot write the tables in %s\n", o.Folder.c_str());
    return 1;
  }

  const std::string docFile = o.Folder + "/bench_full.xml";
  TFigures f;
  if (o.Here) {
    f = RunAll(o, docFile);
  } else if (!RunChild(o, docFile, f)) {
    std::fprintf(stderr, "the run failed\n");
    return 1;
  }

  std::printf("Document store, in-process, up to %d requests of each kind (5 s at most), seed %llu\n",
              o.Requests, static_cast<unsigned long long>(o.Seed));
  std::printf("| %-44s | %12s | %-5s |\n", "figure", "value", "unit");
  std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(7, '-').c_str());
  const std::string ia = "import articles, " + std::to_string(f.ImportedArticles) + " rows";
  const std::string ic = "import clients, " + std::to_string(f.ImportedClients) + " rows";
  Row(ia.c_str(), f.ImportArticles, "s");
  Row(ic.c_str(), f.ImportClients, "s");
  Row("read the document (LoadFromFile)", f.ReadDocument, "s");
  Row("first GET after reading (index build)", f.FirstGet * 1e3, "ms");
  Row("GET articles.article-cip=X.designation", f.GetArticle, "req/s");
  Row("PUT articles.article-cip=X.designation=Y", f.PutArticle, "req/s");
  Row("GET clients.client-code=X.adresse-tag=...", f.GetClient, "req/s");
  Row("RSS with the document read", f.LoadedRssKb / 1024.0, "MiB");
  Row("RSS growth while serving (indexes)", (f.ServedRssKb - f.LoadedRssKb) / 1024.0, "MiB");
  Row("peak RSS, import + requests", f.PeakRssKb / 1024.0, "MiB");
  std::printf("document file %.1f MiB\n", static_cast<double>(fs::file_size(docFile)) / (1 << 20));
  return 0;
}
