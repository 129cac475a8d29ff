// What the process sets up before its application object exists; the program
// entry and the test programs that run the window call it alike.
#pragma once

#include <sys/resource.h>

#include <QtGlobal>

namespace orvane {

// Qt's own event dispatcher rather than GLib's: each turn of the loop, which
// polls every client socket, costs less (about a fifth more requests per
// second with 8 busy clients). A value the caller already set is kept.
//
// Every client connection takes a descriptor: the soft limit of open files
// is raised to the hard one, as far as the system lets it.
inline void PrepareApplication() {
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace orvane
