#include "tests/qt/qt_test_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace orvane::testing {

bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs) {
  QDeadlineTimer deadline(TimeoutMs);
  while (!Cond()) {
    // The last check catches a condition that came true just as the time ran out.
    if (deadline.hasExpired()) return Cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

void SpinEventLoop(int Turns) {
  for (int i = 0; i < Turns; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

namespace {
TModalBoxCloser* gCloser = nullptr;
}

TModalBoxCloser::TModalBoxCloser() {
  gCloser = this;
  fTimer.setInterval(10);
  QObject::connect(&fTimer, &QTimer::timeout, [this] { Poll(); });
  fTimer.start();
}

TModalBoxCloser::~TModalBoxCloser() { gCloser = nullptr; }

TModalBoxCloser& BoxCloser() { return *gCloser; }

void TModalBoxCloser::Poll() {
  // OnBox may run the event loop itself; without this guard a nested tick would record and close
  // the same box twice.
  if (fInPoll) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return;
  fInPoll = true;
  auto* box = qobject_cast<QMessageBox*>(modal);
  texts.push_back(box ? box->text().toStdString() : modal->windowTitle().toStdString());
  if (box && OnBox) OnBox(box);
  // done() ends the dialog directly, whereas a message box without an escape button ignores
  // close().
  if (auto* dialog = qobject_cast<QDialog*>(modal))
    dialog->done(QDialog::Rejected);
  else
    modal->close();
  fInPoll = false;
}

TTestClient::TTestClient(uint16_t Port) {
  QObject::connect(&fSocket, &QTcpSocket::readyRead, [this] { received += fSocket.readAll().toStdString(); });
  fSocket.connectToHost(QStringLiteral("127.0.0.1"), Port);
  WaitUntil([this] { return Connected() || fSocket.state() == QAbstractSocket::UnconnectedState; });
}

void TTestClient::Send(const std::string& Bytes) {
  fSocket.write(Bytes.data(), static_cast<qint64>(Bytes.size()));
  fSocket.flush();
}

bool TTestClient::WaitForTail(const std::string& Tail) {
  // Returns at once if the tail is already there, so clear received before awaiting a second
  // identical reply.
  return WaitUntil([&] { return received.ends_with(Tail); });
}

TWorkingDirectory::TWorkingDirectory(const QString& Path) : fPrevious(QDir::currentPath()) {
  QDir::setCurrent(Path);
}

TWorkingDirectory::~TWorkingDirectory() { QDir::setCurrent(fPrevious); }

void WriteFile(const QString& Path, const std::string& Text) {
  QDir().mkpath(QFileInfo(Path).absolutePath());
  QFile file(Path);
  // WriteOnly truncates, so earlier content is replaced.
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(Text.data(), static_cast<qint64>(Text.size()));
}

}  // namespace orvane::testing
