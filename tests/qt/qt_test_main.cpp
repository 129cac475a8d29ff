// The main of the Qt tests: a QApplication (on the offscreen platform unless
// told otherwise), the application's messenger sink, and a closer that shuts
// every modal box so that no test can hang on one.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/lapplication_unit.h"
#include "app/ltrace_form_unit.h"
#include "tests/qt/qt_test_support.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  orvane::PrepareApplication();
  QApplication app(argc, argv);
  orvane::TQtMessengerSink sink;
  orvane::testing::TModalBoxCloser closer;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
