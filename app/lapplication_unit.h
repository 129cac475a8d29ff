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

}  // namespace orvane
