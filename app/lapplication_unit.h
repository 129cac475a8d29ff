// What the process sets up before its application object exists; the program
// entry and the test programs that run the window call it alike.
#pragma once

#include <string_view>

namespace orvane {

// Qt's own event dispatcher rather than GLib's: each turn of the loop, which
// polls every client socket, costs less (about a fifth more requests per
// second with 8 busy clients). A value the caller already set is kept.
//
// Every client connection takes a descriptor: the soft limit of open files
// is raised to the hard one, as far as the system lets it.
void PrepareApplication();

// The C library's setting that puts its heap on transparent huge pages.
inline constexpr std::string_view CONST_HEAP_HUGE_PAGES_TUNABLE = "glibc.malloc.hugetlb";

// True when the kernel gives transparent huge pages to the memory that a
// process asks them for, and only to that ("madvise" mode). In "always" mode
// the heap has them anyway and the C library's setting does nothing.
bool HugePagesOnRequest();

// Runs this program again, at once and under the same process id, with the
// C library's heap on transparent huge pages; returns when that is not
// possible or not wanted. The document's millions of small nodes then cost
// far fewer page faults and address-translation misses: reading a 53 MB
// document and importing 100,000 articles take about a third less time. The
// library reads the setting only when a program starts, hence the new start.
// Call first thing in main(), before any thread or descriptor exists. Does
// nothing when GLIBC_TUNABLES already names the setting (the second start,
// or the caller's own choice), when ORVANE_SMALL_PAGES is set, or when the
// kernel gives huge pages to all memory or to none (see HugePagesOnRequest).
void UseHugePagesForTheHeap(char** argv);

}  // namespace orvane
