// What the process sets up before its application object exists; the program
// entry and the test programs that run the window call it alike.
#pragma once

namespace orvane {

// Qt's own event dispatcher rather than GLib's: each turn of the loop, which
// polls every client socket, costs less (about a fifth more requests per
// second with 8 busy clients). A value the caller already set is kept.
//
// Every client connection takes a descriptor: the soft limit of open files
// is raised to the hard one, as far as the system lets it.
//
// Memory blocks of CONST_OWN_PAGES_FROM bytes and more are given pages of
// their own, returned to the system when freed.
void PrepareApplication();

inline constexpr int CONST_OWN_PAGES_FROM = 8 * 1024 * 1024;

// Runs this program again, at once and under the same process id, with the
// C library's heap on transparent huge pages; returns when that is not
// possible or not wanted. The document's millions of small nodes then cost
// far fewer page faults and address-translation misses: reading a 53 MB
// document takes about a third less time, importing 100,000 articles about a
// fifth less. The
// library reads the setting only when a program starts, hence the new start.
// Call first thing in main(), before any thread or descriptor exists. Runs
// again at most once (see RunAgainForHugePages); CONST_HUGE_PAGES_RUN_MARKER
// tells the new start that it is the one, and is removed from its
// environment.
void UseHugePagesForTheHeap(char** argv);

// Set in the environment of the new start only.
inline constexpr const char* CONST_HUGE_PAGES_RUN_MARKER = "ORVANE_HUGE_PAGES_RUN";

// What the decision to run again depends on, as found at start.
struct THugePagesStart {
  const char* Tunables = nullptr;   // GLIBC_TUNABLES, null when unset
  bool SmallPagesAsked = false;     // ORVANE_SMALL_PAGES is set
  bool RunAgainAlready = false;     // this is the new start (the marker was set)
  bool SecureMode = false;          // AT_SECURE (set-user-ID, file capabilities)
  bool HugePagesOnRequest = false;  // the kernel is in "madvise" mode
};

// True when the process is to run again with the setting: never when it is
// the new start already (the C library may have dropped the setting: it
// would run again forever), in secure mode (the library drops GLIBC_TUNABLES
// there), when GLIBC_TUNABLES already names the setting (the caller's own
// choice), when small pages are asked for, or unless the kernel gives huge
// pages on request ("madvise" mode: in "always" mode the heap has them
// anyway, and the setting does nothing).
bool RunAgainForHugePages(const THugePagesStart& Start);

}  // namespace orvane
