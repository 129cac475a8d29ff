// The program entry: the program's own options, then the application object,
// the window (whose creation runs the start-up) and the event loop until the
// window is closed. A start-up that leaves its data folder to another server
// ends the process with CONST_EXIT_START_REFUSED once its report is closed.
#include <QApplication>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/lapplication_unit.h"
#include "app/ltrace_form_unit.h"
#include "app/orvaneserver_unit.h"

namespace {

// The status of a wrong command line (EX_USAGE of <sysexits.h>).
inline constexpr int CONST_EXIT_USAGE = 64;

constexpr const char* kUsage =
    "usage: OrvaneServer [--help | --version] [--max-document=SIZE]\n"
    "                    [--journal=always|interval|off] [--journal-snapshot=SIZE]\n"
    "                    [--reports=window|log] [--admin=[ADDRESS:]PORT] [--allow=CIDR[,CIDR...]]\n"
    "                    [--log-stderr]\n"
    "                    [Qt options, such as -platform offscreen]\n"
    "\n"
    "Serves the document Data/globaldb.xml of the current folder on TCP port 11111 of\n"
    "every IPv4 interface, with an operator window that logs the requests and imports\n"
    "Data/Articles.db and Data/Clients.db. The window needs a display: without one,\n"
    "run orvane-headless, which puts it on a private virtual display shown by VNC.\n"
    "\n"
    "options:\n"
    "  --help       prints this text\n"
    "  --version    prints the version\n"
    "  --max-document=SIZE\n"
    "               the most the document may hold before a PUT that adds to it\n"
    "               fails (default 1G: 64 bytes a node plus its names and values;\n"
    "               SIZE in bytes, or with K, M or G for 1024, 1024^2, 1024^3)\n"
    "  --journal=always|interval|off\n"
    "               keeps every PUT and DELETE in Data/journal/, replayed at the\n"
    "               next start: always syncs it to disk before any reply leaves,\n"
    "               interval writes it before the reply and syncs it every\n"
    "               second; off (the default) keeps changes in memory only, until\n"
    "               an import writes the document file\n"
    "  --journal-snapshot=SIZE\n"
    "               the journal's size past which the document is written to a\n"
    "               snapshot and the journal starts again (default: 64M or the\n"
    "               size of the document file, whichever is larger)\n"
    "  --reports=window|log\n"
    "               where a report goes: a modal box that waits for the operator\n"
    "               (window, the default), or a line of the standard error, the\n"
    "               request going on at once (log: for a server nobody watches)\n"
    "  --admin=[ADDRESS:]PORT\n"
    "               serves /livez, /readyz, /metrics and /slowlog over HTTP on\n"
    "               that address (127.0.0.1 when none is named), never on 11111;\n"
    "               and the admin commands of orvane-cli admin (status, snapshot,\n"
    "               backup, import) on the Unix socket Data/.orvane-admin/socket,\n"
    "               for this user and root only\n"
    "  --allow=CIDR[,CIDR...]\n"
    "               only these IPv4 hosts or networks may connect to port 11111\n"
    "               (for example 127.0.0.1,192.168.10.0/24); others are closed\n"
    "               at once and logged\n"
    "  --log-stderr writes every line of the log to the standard error too\n"
    "Options with a single dash go to Qt (-platform, -display, -style...).\n"
    "\n"
    "SIGTERM closes the window as the operator does (exit status 0) when any of\n"
    "--journal, --reports=log, --admin, --allow, --log-stderr is given or systemd\n"
    "started the server (NOTIFY_SOCKET); otherwise it ends the server at once.\n"
    "\n"
    "exit status: 0 the window was closed, 64 a wrong command line,\n"
    "74 the journal could not be written or synced (nothing more was acknowledged),\n"
    "75 the data folder is in use by another server or cannot be locked\n";

// A size of the command line: digits, then at most one of K, M, G (powers
// of 1024); nullopt for anything else, zero, or a size past 2^63.
std::optional<uint64_t> ReadSize(const char* Text) {
  uint64_t value = 0;
  const char* p = Text;
  if (*p < '0' || *p > '9') return std::nullopt;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (uint64_t{1} << 63) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  int shift = 0;
  if (*p == 'K') shift = 10;
  if (*p == 'M') shift = 20;
  if (*p == 'G') shift = 30;
  if (shift != 0) ++p;
  if (*p != '\0' || value == 0 || value > (uint64_t{1} << (63 - shift))) return std::nullopt;
  return value << shift;
}

// The program's own options, read before the application object exists so
// that they need no display. Every argument that begins with "--" is one of
// them, and one that is unknown makes the whole command line wrong; the
// other arguments are left to Qt as they are. Returns the exit status when
// the program ends here, -1 when it goes on to run the server.
int ReadOwnOptions(int argc, char* argv[], orvane::TServerOptions& Options) {
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) continue;
    if (std::strcmp(a, "--help") == 0) {
      help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      version = true;
    } else if (std::strncmp(a, "--max-document=", 15) == 0) {
      const std::optional<uint64_t> size = ReadSize(a + 15);
      if (!size) {
        std::fprintf(stderr, "OrvaneServer: %s is no size (bytes, or a number with K, M or G)\n", a);
        return CONST_EXIT_USAGE;
      }
      Options.DocumentLimit = *size;
    } else if (std::strncmp(a, "--journal=", 10) == 0) {
      const std::string_view mode = a + 10;
      if (mode == "always") {
        Options.Journal = orvane::TJournalMode::Always;
      } else if (mode == "interval") {
        Options.Journal = orvane::TJournalMode::Interval;
      } else if (mode == "off") {
        Options.Journal = orvane::TJournalMode::Off;
      } else {
        std::fprintf(stderr, "OrvaneServer: %s: the journal is always, interval or off\n", a);
        return CONST_EXIT_USAGE;
      }
    } else if (std::strncmp(a, "--journal-snapshot=", 19) == 0) {
      const std::optional<uint64_t> size = ReadSize(a + 19);
      if (!size) {
        std::fprintf(stderr, "OrvaneServer: %s is no size (bytes, or a number with K, M or G)\n", a);
        return CONST_EXIT_USAGE;
      }
      Options.JournalSnapshotBytes = *size;
    } else if (std::strncmp(a, "--reports=", 10) == 0) {
      const std::string_view mode = a + 10;
      if (mode == "window") {
        Options.Reports = orvane::TReportMode::Window;
      } else if (mode == "log") {
        Options.Reports = orvane::TReportMode::Log;
      } else {
        std::fprintf(stderr, "OrvaneServer: %s: reports go to the window or to the log\n", a);
        return CONST_EXIT_USAGE;
      }
    } else if (std::strncmp(a, "--admin=", 8) == 0) {
      const std::optional<orvane::TListenAddress> admin = orvane::ParseListenAddress(a + 8);
      if (!admin || admin->Port == orvane::CONST_LISTEN_PORT) {
        std::fprintf(stderr, "OrvaneServer: %s: the admin listener is [ADDRESS:]PORT, IPv4, not port %u\n", a,
                     unsigned{orvane::CONST_LISTEN_PORT});
        return CONST_EXIT_USAGE;
      }
      Options.Admin = *admin;
    } else if (std::strncmp(a, "--allow=", 8) == 0) {
      std::string error;
      if (!orvane::ParseIpv4NetworkList(a + 8, Options.Allow, error)) {
        std::fprintf(stderr, "OrvaneServer: %s: %s\n", a, error.c_str());
        return CONST_EXIT_USAGE;
      }
    } else if (std::strcmp(a, "--log-stderr") == 0) {
      Options.LogStderr = true;
    } else {
      std::fprintf(stderr, "OrvaneServer: unknown option %s (OrvaneServer --help)\n", a);
      return CONST_EXIT_USAGE;
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("OrvaneServer %s\n", ORVANE_VERSION);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  orvane::TServerOptions options;
  if (const int status = ReadOwnOptions(argc, argv, options); status >= 0) return status;
  // A write to a pipe whose reader has gone (the standard error handed to a
  // program that has since ended) must fail with EPIPE, not end the process
  // and every connection with it. Sends to clients pass MSG_NOSIGNAL; this
  // covers every other write, Qt's warnings and the start-up's reports among
  // them.
  std::signal(SIGPIPE, SIG_IGN);
  orvane::PrepareApplication();
  QApplication app(argc, argv);
  orvane::TQtMessengerSink sink;
  return orvane::RunServerWindow(options);
}
