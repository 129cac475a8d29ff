// What the process sets up before its application object exists; the program
// entry and the test programs that run the window call it alike.
#pragma once

#include <QtGlobal>

namespace orvane {

// Qt's own event dispatcher rather than GLib's: each turn of the loop, which
// polls every client socket, costs less (about a fifth more requests per
// second with 8 busy clients). A value the caller already set is kept.
inline void PrepareApplication() {
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
}

}  // namespace orvane
