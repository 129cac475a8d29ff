// The document file when the process writing it is killed: a helper program
// (import_child) runs the window's "Charger Articles" on a large document and
// is killed with SIGKILL at a random moment of its write. Afterwards
// Data/globaldb.xml must be exactly the old file or exactly the new one, and
// load. The moment of the write is found through inotify: the creation of the
// temporary file starts it, the rename over globaldb.xml ends it; kills fall
// anywhere from its start to a little past its measured length.
//
// Sizes: ORVANE_KILL_ROUNDS kills (default 25), ORVANE_KILL_ARTICLES articles
// in the document (default 60,000, about 17 MB).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/orvanestore_unit.h"
#include "tests/system/server_process.h"

namespace orvane::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kDoc = "globaldb.xml";
inline constexpr const char* kTableHeader =
    "Code;Designation;Prix Achat;Prix Vente;Coef;Poids;Code Barre\r\n";

std::string LargeDocument(long Articles) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<base><articles>";
  for (long i = 0; i < Articles; ++i) {
    const std::string cip = std::to_string(3400930000000 + i);
    doc.append("<article cip=\"")
        .append(cip)
        .append("\"><cip>")
        .append(cip)
        .append("</cip><designation>Article ")
        .append(std::to_string(i))
        .append(
            " cr\xC3\xA8me 50 ml</designation><prix_achat>4,20</prix_achat><prix_vente>6,90</prix_vente>"
            "<coeff>1,64</coeff><poids>0.065</poids><code_barre>")
        .append(cip)
        .append("</code_barre></article>");
  }
  return doc + "</articles></base>\n";
}

// The one-row table whose import turns the document into version V (a or b).
std::string Table(char V) {
  return std::string(kTableHeader) + "3400930000007;Version " + V + ";1,00;2,00;2,00;0.100;3400930000007\r\n";
}

// Watches Data/ for the temporary file's creation and the rename over the
// document.
class TWriteWatch {
 public:
  explicit TWriteWatch(const std::string& Folder) {
    fFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fFd >= 0) inotify_add_watch(fFd, Folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~TWriteWatch() {
    if (fFd >= 0) close(fFd);
  }
  bool Valid() const { return fFd >= 0; }
  // Forgets the events so far.
  void Drain() {
    Read();
    fNames.clear();
  }
  // Waits for an event on a name: the document itself when Document, else a
  // temporary file beside it; the events before it are dropped. False at the
  // deadline.
  bool WaitFor(bool Document, Clock::time_point Deadline) {
    for (;;) {
      while (!fNames.empty()) {
        const std::string name = fNames.front();
        fNames.pop_front();
        if (Document ? name == kDoc : name.rfind(std::string(kDoc) + ".", 0) == 0) return true;
      }
      if (Clock::now() >= Deadline) return false;
      pollfd p{fFd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) Read();
    }
  }

 private:
  void Read() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(fFd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        fNames.push_back(e->len ? e->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fFd = -1;
  std::deque<std::string> fNames;
};

class KillDuringWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    fs::create_directories(folder.File("Data"));
  }

  // Starts the helper in the scratch folder.
  pid_t StartChild() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent || chdir(folder.Path().c_str()) != 0) _exit(127);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl(ORVANE_IMPORT_CHILD, ORVANE_IMPORT_CHILD, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Runs one import to its end; returns its status and the length of its
  // write (temporary file created to rename), or a negative length.
  int ImportToTheEnd(TWriteWatch& Watch, double& WriteSeconds) {
    Watch.Drain();
    const pid_t pid = StartChild();
    WriteSeconds = -1;
    if (Watch.WaitFor(false, Clock::now() + 120s)) {
      const auto start = Clock::now();
      if (Watch.WaitFor(true, Clock::now() + 120s))
        WriteSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // Removes what a killed write left beside the document; returns how many.
  int RemoveLeftovers() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder.File("Data"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind(std::string(kDoc) + ".", 0) == 0) {
        fs::remove(e.path());
        ++n;
      }
    }
    return n;
  }

  TScratchFolder folder;
};

TEST_F(KillDuringWriteTest, TheDocumentFileIsOldOrNewNeverTorn) {
  const long rounds = EnvOr("ORVANE_KILL_ROUNDS", 25);
  const std::string doc = folder.File("Data/globaldb.xml");
  const std::string table = folder.File("Data/Articles.db");
  ASSERT_TRUE(WriteFile(doc, LargeDocument(EnvOr("ORVANE_KILL_ARTICLES", 60000))));
  TWriteWatch watch(folder.File("Data"));
  ASSERT_TRUE(watch.Valid());

  // The two versions as the window writes them, and the length of a write.
  std::string version[2];
  double writeSeconds = 0;
  for (int v = 0; v < 2; ++v) {
    ASSERT_TRUE(WriteFile(table, Table(static_cast<char>('a' + v))));
    double seconds = 0;
    const int status = ImportToTheEnd(watch, seconds);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_GT(seconds, 0) << "the write was not seen";
    writeSeconds = std::max(writeSeconds, seconds);
    version[v] = ReadFile(doc);
  }
  ASSERT_NE(version[0], version[1]);

  std::mt19937 rng(std::random_device{}());
  int current = 1;  // the file holds version b
  int keptOld = 0, becameNew = 0, torn = 0, endedBeforeKill = 0, leftovers = 0;
  for (long r = 0; r < rounds; ++r) {
    const int target = 1 - current;
    ASSERT_TRUE(WriteFile(table, Table(static_cast<char>('a' + target))));
    watch.Drain();
    const pid_t pid = StartChild();
    ASSERT_TRUE(watch.WaitFor(false, Clock::now() + 120s)) << "round " << r << ": no write began";
    // Stratified over the rounds, from the start of the write to 30 % past
    // its measured length.
    const double at = writeSeconds * 1.3 *
                      (static_cast<double>(r) + std::uniform_real_distribution<>(0, 1)(rng)) /
                      static_cast<double>(rounds);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) ++endedBeforeKill;

    const std::string now = ReadFile(doc);
    if (now == version[current]) {
      ++keptOld;
    } else if (now == version[target]) {
      ++becameNew;
      current = target;
    } else {
      ++torn;
      ADD_FAILURE() << "round " << r << ", killed " << at << " s into the write: the file is neither "
                    << "the old nor the new document (" << now.size() << " bytes)";
      ASSERT_TRUE(WriteFile(doc, version[current]));
    }
    TOrvaneStore reread;
    EXPECT_NO_THROW(reread.LoadFromFile(doc)) << "round " << r;
    leftovers += RemoveLeftovers();
  }
  std::printf(
      "%ld kills during a write of %zu bytes (a write lasts %.3f s): %d kept the old file, "
      "%d found the new one (%d had ended before the kill), %d torn; %d temporary files left behind\n",
      rounds, version[0].size(), writeSeconds, keptOld, becameNew, endedBeforeKill, torn, leftovers);
  std::fflush(stdout);
  EXPECT_EQ(keptOld + becameNew, rounds);
}

}  // namespace
}  // namespace orvane::system_test
