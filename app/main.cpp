// The program entry: the application object, the window (whose creation runs
// the start-up) and the event loop until the window is closed.
#include <QApplication>

#include "app/ltrace_form_unit.h"
#include "app/orvaneserver_unit.h"

int main(int argc, char* argv[]) {
  // Qt's own event dispatcher rather than GLib's: each turn of the loop, which
  // polls every client socket, costs less (about a fifth more requests per
  // second with 8 busy clients). Set before the application object exists.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QApplication app(argc, argv);
  orvane::TQtMessengerSink sink;
  orvane::TOrvaneServer_Form form;
  orvane::OrvaneServer_Form = &form;
  form.show();
  return app.exec();
}
