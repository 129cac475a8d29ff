// The start-up read of the document file against `xmllint --noout` of the
// same file, taking turns:
//
//   read_bench <folder> [rounds=5]
//
// <folder>/globaldb.xml is the document read. When it is missing, the
// program makes it as the operator would: gen_tables (next to this program)
// writes 100,000 articles and 20,000 clients into the folder, and both
// imports run into an empty document, ending with the write of the file.
// Prints the median seconds of each and their ratio; checks nothing.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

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

}  // namespace

int main(int argc, char** argv) {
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
  const std::string xmllint = "xmllint --noout '" + doc + "'";
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t = Clock::now();
    {
      TOrvaneStore store;
      store.LoadFromFile(doc);
    }
    ours.push_back(Seconds(t));
    t = Clock::now();
    if (std::system(xmllint.c_str()) != 0) {
      std::fprintf(stderr, "xmllint failed (package libxml2-utils)\n");
      return 1;
    }
    theirs.push_back(Seconds(t));
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("document: %llu bytes\n", static_cast<unsigned long long>(fs::file_size(doc)));
  std::printf("start-up read s %.3f   xmllint --noout s %.3f   ratio %.2f   (median of %d)\n", a, b, a / b,
              rounds);
  return 0;
}
