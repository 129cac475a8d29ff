// Figures of the document store in-process, the plain scan against keyed
// lookups, side by side in one run:
//
//   store_bench <folder> [--scan-rows N] [--requests N] [--seed N] [--only scan|keyed]
//
// <folder> holds Articles.db and Clients.db as bench/gen_tables writes them
// (100,000 articles, 20,000 clients); when they are missing, gen_tables (next
// to this program) writes them. Each run is a child process of its own, so
// its peak memory is its own:
//
//   full     the keyed import of every articles row, then every clients row,
//            each ending with the write of the document file (as the
//            operator's "Charger Articles" and "Charger Clients" do, without
//            the window); its file is the document of the requests;
//   scan, keyed
//            the import of the first --scan-rows articles (default 10,000,
//            with a fifth as many clients: tables that gen_tables writes in
//            a subfolder), since the scan's import grows with the square of
//            the rows; then the requests on the full document read afresh:
//            GET and PUT of one article's designation by its CIP, GET of one
//            client's delivery town by its code, random existing keys, and
//            the first GET after reading, which builds the indexes.
//
// --only runs one mode in this process (for perf or callgrind). Prints one
// table. Not a test: it only checks that both modes read the same bytes.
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
  long LoadedRssKb = 0;   // resident memory with the document read
  long ServedRssKb = 0;   // the same after the requests (indexes built)
  uint64_t Checksum = 0;  // hash of a sample of GET results, to compare the modes
  long PeakRssKb = 0;
};

struct TOptions {
  std::string Folder;
  int32_t ScanRows = 10000;
  int32_t Requests = 20000;
  uint64_t Seed = 7;
  std::string Only;  // "scan" or "keyed": run that mode alone, in this process (for a profiler)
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
void Import(TOrvaneStore& store, bool keyed, const std::string& tableDir, const std::string& docFile,
            TFigures& f) {
  WriteEmptyDocument(docFile);
  store.LoadFromFile(docFile);
  store.SetKeyedLookups(keyed);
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
// seconds (the scan serves some tens a second); returns requests per second.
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

void Requests(const TOptions& o, bool keyed, const std::string& fullDoc, TFigures& f) {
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
  store.SetKeyedLookups(keyed);

  t = Clock::now();
  store.Get(store.StartNode(), "articles.article-cip=" + cips[pickA[0]] + ".designation");
  f.FirstGet = Seconds(t);
  // What both modes must read alike: a sample of values, byte for byte.
  for (int32_t i = 0; i < 50; ++i) {
    const std::string a =
        store.Get(store.StartNode(), "articles.article-cip=" + cips[pickA[i]] + ".designation");
    const std::string c = store.Get(store.StartNode(), "clients.client-code=" + codes[pickC[i]] + ".contact");
    for (char ch : a + c) f.Checksum = f.Checksum * 131 + static_cast<unsigned char>(ch);
  }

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

// One mode: the import of the tables of ImportDir, written to DocFile; then,
// when FullDoc is given, the requests on that document read afresh.
TFigures RunMode(const TOptions& o, bool keyed, const std::string& importDir, const std::string& docFile,
                 const std::string& fullDoc) {
  TFigures f;
  {
    TOrvaneStore store;
    Import(store, keyed, importDir, docFile, f);
  }
  if (!fullDoc.empty()) Requests(o, keyed, fullDoc, f);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  f.PeakRssKb = ru.ru_maxrss;
  return f;
}

// Runs one mode in a child process and returns its figures.
bool RunChild(const TOptions& o, bool keyed, const std::string& importDir, const std::string& docFile,
              const std::string& fullDoc, TFigures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    try {
      const TFigures f = RunMode(o, keyed, importDir, docFile, fullDoc);
      if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) code = 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", keyed ? "keyed" : "scan", e.what());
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

void Row(const char* what, double scan, double keyed, bool higherIsBetter, const char* unit) {
  const double gain = higherIsBetter ? keyed / scan : scan / keyed;
  std::printf("| %-44s | %12.4g | %12.4g | %8.1fx | %-5s |\n", what, scan, keyed, gain, unit);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scan-rows" && i + 1 < argc)
      o.ScanRows = std::atoi(argv[++i]);
    else if (a == "--requests" && i + 1 < argc)
      o.Requests = std::atoi(argv[++i]);
    else if (a == "--seed" && i + 1 < argc)
      o.Seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--only" && i + 1 < argc)
      o.Only = argv[++i];
    else if (o.Folder.empty() && a[0] != '-')
      o.Folder = a;
    else {
      std::fprintf(stderr,
                   "usage: %s <folder> [--scan-rows N] [--requests N] [--seed N] [--only scan|keyed]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.Folder.empty()) {
    std::fprintf(stderr, "usage: %s <folder> [--scan-rows N] [--requests N] [--seed N] [--only scan|keyed]\n",
                 argv[0]);
    return 2;
  }
  if (!EnsureTables(argv[0], o.Folder, 100000)) {
    std::fprintf(stderr, "cannot write the tables in %s\n", o.Folder.c_str());
    return 1;
  }

  // The import line of both modes runs on the same table: the full one, or
  // the first ScanRows articles when the scan would take too long.
  std::string importDir = o.Folder;
  const int32_t fullRows = static_cast<int32_t>(FirstColumn(o.Folder + "/Articles.db").size());
  if (o.ScanRows < fullRows) {
    importDir = o.Folder + "/rows" + std::to_string(o.ScanRows);
    if (!EnsureTables(argv[0], importDir, o.ScanRows)) return 1;
  }

  const std::string fullDoc = o.Folder + "/bench_full.xml";
  if (o.Only == "scan" || o.Only == "keyed") {  // one mode in this process, for a profiler
    const TFigures f = RunMode(o, o.Only == "keyed", o.Only == "keyed" ? o.Folder : importDir,
                               o.Folder + "/bench_" + o.Only + ".xml", fs::exists(fullDoc) ? fullDoc : "");
    std::printf("%s: import %.3f s + %.3f s, GET %.0f/s, PUT %.0f/s, GET client %.0f/s\n", o.Only.c_str(),
                f.ImportArticles, f.ImportClients, f.GetArticle, f.PutArticle, f.GetClient);
    return 0;
  }

  // Three children: the keyed import of the full tables (its file is the
  // document of the requests), then each mode on the import tables and the
  // requests.
  TFigures full, scan, keyed;
  if (!RunChild(o, true, o.Folder, fullDoc, "", full) ||
      !RunChild(o, false, importDir, o.Folder + "/bench_scan.xml", fullDoc, scan) ||
      !RunChild(o, true, importDir, o.Folder + "/bench_keyed.xml", fullDoc, keyed)) {
    std::fprintf(stderr, "a mode failed\n");
    return 1;
  }

  std::printf("Document store, in-process, up to %d requests of each kind (5 s at most), seed %llu\n",
              o.Requests, static_cast<unsigned long long>(o.Seed));
  std::printf("| %-44s | %12s | %12s | %9s | %-5s |\n", "figure", "scan", "keyed", "gain", "unit");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(11, '-').c_str(), std::string(7, '-').c_str());
  const std::string ia = "import articles, " + std::to_string(scan.ImportedArticles) + " rows";
  const std::string ic = "import clients, " + std::to_string(scan.ImportedClients) + " rows";
  Row(ia.c_str(), scan.ImportArticles, keyed.ImportArticles, false, "s");
  Row(ic.c_str(), scan.ImportClients, keyed.ImportClients, false, "s");
  if (full.ImportedArticles != scan.ImportedArticles) {
    // The scan's import grows with the square of the rows.
    const double a = static_cast<double>(full.ImportedArticles) / scan.ImportedArticles;
    const double c = static_cast<double>(full.ImportedClients) / scan.ImportedClients;
    const std::string fa =
        "import articles, " + std::to_string(full.ImportedArticles) + " rows (scan est. n^2)";
    const std::string fc =
        "import clients, " + std::to_string(full.ImportedClients) + " rows (scan est. n^2)";
    Row(fa.c_str(), scan.ImportArticles * a * a, full.ImportArticles, false, "s");
    Row(fc.c_str(), scan.ImportClients * c * c, full.ImportClients, false, "s");
  }
  Row("read the document (LoadFromFile)", scan.ReadDocument, keyed.ReadDocument, false, "s");
  Row("first GET after reading (index build)", scan.FirstGet * 1e3, keyed.FirstGet * 1e3, false, "ms");
  Row("GET articles.article-cip=X.designation", scan.GetArticle, keyed.GetArticle, true, "req/s");
  Row("PUT articles.article-cip=X.designation=Y", scan.PutArticle, keyed.PutArticle, true, "req/s");
  Row("GET clients.client-code=X.adresse-tag=...", scan.GetClient, keyed.GetClient, true, "req/s");
  Row("RSS with the document read", scan.LoadedRssKb / 1024.0, keyed.LoadedRssKb / 1024.0, false, "MiB");
  Row("RSS growth while serving (indexes)", (scan.ServedRssKb - scan.LoadedRssKb) / 1024.0,
      (keyed.ServedRssKb - keyed.LoadedRssKb) / 1024.0, false, "MiB");
  Row("peak RSS, import + requests", scan.PeakRssKb / 1024.0, keyed.PeakRssKb / 1024.0, false, "MiB");
  std::printf("full import peak RSS %.1f MiB; document file %.1f MiB; GET results %s\n",
              full.PeakRssKb / 1024.0, static_cast<double>(fs::file_size(fullDoc)) / (1 << 20),
              scan.Checksum == keyed.Checksum ? "identical in both modes" : "DIFFER");
  return scan.Checksum == keyed.Checksum ? 0 : 1;
}
