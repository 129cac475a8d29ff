// The time that the work of a request (TRequestCharge::Work, see
// CONST_VISIT_WORK and CONST_MAX_REQUEST_WORK) stands for on this machine:
//
//   budget_bench [--work N]
//
// Runs requests that spend their work in different ways, each on a document
// built in memory, with the work budget N (default CONST_MAX_REQUEST_WORK):
//   long names    31 siblings of one 40,000-byte name, GET P.X..X..X..X.zz:
//                 nearly all of it comparing names;
//   step-ups      10,000 articles, GET articles.article..article..designation:
//                 nearly all of it visits of nodes with short names;
//   value tests   the same with a value test on every article;
//   one field     GET articles.article.designation on 100,000 articles: an
//                 ordinary large request, which must stay far within it.
// Prints, for each: the work charged, the seconds taken, nanoseconds per unit
// of work, and whether the budget stopped it. The budget is about one second
// when every row stopped by it took about one second; CONST_VISIT_WORK is
// right when the rows of short and long names take about the same time per
// unit. Not a test: it checks nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/orvanestore_unit.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

std::string LongNames() {
  const std::string x(40000, 'X');
  std::string xml = "<base><P>";
  for (int i = 0; i < 31; ++i) xml += "<" + x + "/>";
  xml += "</P></base>";
  return xml;
}

std::string Articles(int n) {
  std::string xml = "<base><articles>";
  for (int i = 0; i < n; ++i)
    xml += "<article cip=\"" + std::to_string(3400000 + i) + "\"><cip>" + std::to_string(3400000 + i) +
           "</cip><designation>PRODUIT " + std::to_string(i) +
           " 500 MG COMPRIMES</designation>"
           "<prix_vente>2,50</prix_vente></article>";
  xml += "</articles></base>";
  return xml;
}

void Run(const char* what, const std::string& xml, const std::string& path, uint64_t work) {
  TOrvaneStore store;
  store.MainDB().load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments | pugi::parse_pi);
  TRequestBudget budget;
  budget.MaxWork = work;
  store.SetRequestBudget(budget);
  store.Get(store.StartNode(), "none");  // the indexes that the first walks build are not timed
  const Clock::time_point t = Clock::now();
  bool stopped = false;
  size_t size = 0;
  try {
    size = store.Get(store.StartNode(), path).size();
  } catch (const ERequestBudget&) {
    stopped = true;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  const TRequestCharge& c = store.LastCharge();
  std::printf("| %-13s | %14llu | %12llu | %8.3f | %8.3f | %-9s |\n", what,
              static_cast<unsigned long long>(c.Work), static_cast<unsigned long long>(c.Visits), s,
              c.Work ? s * 1e9 / static_cast<double>(c.Work) : 0.0,
              stopped ? "stopped" : ("ok, " + std::to_string(size) + " B").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t work = CONST_MAX_REQUEST_WORK;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) {
      work = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--work N]\n", argv[0]);
      return 2;
    }
  }
  const std::string x(40000, 'X');
  const std::string longNames = LongNames();
  const std::string small = Articles(10000);
  const std::string large = Articles(100000);
  std::printf("Work budget %llu units, %llu a visit\n", static_cast<unsigned long long>(work),
              static_cast<unsigned long long>(CONST_VISIT_WORK));
  std::printf("| %-13s | %14s | %12s | %8s | %8s | %-9s |\n", "request", "work", "visits", "s", "ns/unit",
              "end");
  std::printf("|---------------|----------------|--------------|----------|----------|-----------|\n");
  Run("long names", longNames, "P." + x + ".." + x + ".." + x + ".." + x + ".zz", work);
  Run("step-ups", small, "articles.article..article..designation", work);
  Run("value tests", small, "articles.article..article.cip=3400001..designation", work);
  Run("one field", large, "articles.article.designation", work);
  return 0;
}
