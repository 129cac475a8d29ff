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
void PrepareApplication();

// Runs this program again, at once and under the same process id, with the
// C library's heap on transparent huge pages; returns when that is not
// possible or not wanted. The document's millions of small nodes then cost
// far fewer page faults and address-translation misses: reading a 53 MB
// document takes about a third less time, importing 100,000 articles about a
// fifth less. The
// library reads the setting only when a program starts, hence the new start.
// Call first thing in main(), before any thread or descriptor exists. Does
// nothing when GLIBC_TUNABLES already names the setting (the second start,
// or the caller's own choice), when ORVANE_SMALL_PAGES is set, or unless the
// kernel gives huge pages on request ("madvise" mode: in "always" mode the
// heap has them anyway, and the setting does nothing).
void UseHugePagesForTheHeap(char** argv);

}  // namespace orvane
