// Times what the operator waits for, in the real window on the offscreen
// platform:
//   import_bench <folder>
// <folder>/Data holds globaldb.xml and the tables. Prints, one per line:
//   startup_s <seconds to read Data/globaldb.xml at start-up>
//   articles_import_s <seconds from the click on "Charger Articles" to the written file>
//     (that file is then copied, untimed, to <folder>/articles-import.xml, the
//     reference's input)
//   clients_import_s <the same for "Charger Clients">
//   startup_after_s <seconds to read the written document>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <cstdio>

#include "app/lapplication_unit.h"
#include "app/orvaneserver_unit.h"
#include "core/orvanestore_unit.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  orvane::PrepareApplication();
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  QDir::setCurrent(argv[1]);
  QElapsedTimer t;
  t.start();
  orvane::TOrvaneServer_Form form(nullptr, /*RunFormCreate=*/false);
  form.FormCreate();
  std::printf("startup_s %.3f\n", t.nsecsElapsed() / 1e9);
  // The operator clicks in a window that is on the screen and drawn, its
  // fonts loaded.
  form.show();
  QApplication::processEvents();

  t.start();
  form.Button1->click();
  std::printf("articles_import_s %.3f\n", t.nsecsElapsed() / 1e9);
  QFile::remove(QStringLiteral("articles-import.xml"));
  QFile::copy(QString::fromUtf8(orvane::CONST_DB_FILENAME.data(), orvane::CONST_DB_FILENAME.size()),
              QStringLiteral("articles-import.xml"));
  t.start();
  form.Button2->click();
  std::printf("clients_import_s %.3f\n", t.nsecsElapsed() / 1e9);

  orvane::TOrvaneStore reread;
  t.start();
  reread.LoadFromFile(std::string(orvane::CONST_DB_FILENAME));
  std::printf("startup_after_s %.3f\n", t.nsecsElapsed() / 1e9);
  return 0;
}
