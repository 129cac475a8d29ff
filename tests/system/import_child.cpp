// Test helper for the kill test: the server's window in the working
// directory, its document read from Data/globaldb.xml, then one click on
// "Charger Articles", which imports Data/Articles.db and writes the document
// back to Data/globaldb.xml as the operator's click does. Nothing listens.
// Exits 0 after the click; a box that opens (an error) is printed and ends
// the program with status 3, since nobody could close it.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/lapplication_unit.h"
#include "app/ltrace_form_unit.h"
#include "app/orvaneserver_unit.h"

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  orvane::PrepareApplication();
  QApplication app(argc, argv);
  orvane::TQtMessengerSink sink;
  QTimer boxWatch;
  QObject::connect(&boxWatch, &QTimer::timeout, [] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    std::fprintf(stderr, "box: %s\n", box ? box->text().toUtf8().constData() : "?");
    std::_Exit(3);
  });
  boxWatch.start(10);

  orvane::TOrvaneServer_Form form(nullptr, /*RunFormCreate=*/false);
  orvane::OrvaneServer_Form = &form;
  form.MainDB.LoadFromFile(std::string(orvane::CONST_DB_FILENAME));
  form.show();
  form.Button1->click();
  return 0;
}
