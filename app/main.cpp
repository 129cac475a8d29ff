// The program entry: the application object, the window (whose creation runs
// the start-up) and the event loop until the window is closed. A start-up
// that leaves its data folder to another server ends the process with
// CONST_EXIT_START_REFUSED once its report is closed.
#include <QApplication>

#include "app/lapplication_unit.h"
#include "app/ltrace_form_unit.h"
#include "app/orvaneserver_unit.h"

int main(int argc, char* argv[]) {
  orvane::PrepareApplication();
  QApplication app(argc, argv);
  orvane::TQtMessengerSink sink;
  return orvane::RunServerWindow();
}
