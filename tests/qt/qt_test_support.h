// Support for the Qt tests: an event-loop wait with a safety deadline, a
// closer that never lets a modal box hang a test, and a loopback client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

class QMessageBox;

namespace orvane::testing {

// Runs the event loop until Cond() holds or TimeoutMs has passed (a safety
// net: the conditions waited for are events, not durations). Returns Cond().
bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs = 10000);

// Runs the event loop for a few turns without waiting, so that everything
// already posted gets its chance to run.
void SpinEventLoop(int Turns = 20);

// Closes every modal box as soon as it shows, recording its text. OnBox, when
// set, runs once per box while that box is still open (inside its nested
// event loop), before the closer closes it. One closer lives for the whole
// test program; tests reach it through BoxCloser().
class TModalBoxCloser {
 public:
  TModalBoxCloser();
  ~TModalBoxCloser();

  std::vector<std::string> texts;  // UTF-8 texts of the boxes closed so far
  std::function<void(QMessageBox* Box)> OnBox;

 private:
  void Poll();
  QTimer fTimer;
  bool fInPoll = false;
};

TModalBoxCloser& BoxCloser();

// A client on 127.0.0.1 that collects every byte the server sends. The
// constructor returns once connected or refused.
class TTestClient {
 public:
  explicit TTestClient(uint16_t Port);
  bool Connected() const { return fSocket.state() == QAbstractSocket::ConnectedState; }
  void Send(const std::string& Bytes);
  // Waits until Received ends with Tail.
  bool WaitForTail(const std::string& Tail);
  void Close() { fSocket.disconnectFromHost(); }
  QTcpSocket& Socket() { return fSocket; }

  std::string received;

 private:
  QTcpSocket fSocket;
};

// Makes Path the working directory for the life of the object.
class TWorkingDirectory {
 public:
  explicit TWorkingDirectory(const QString& Path);
  ~TWorkingDirectory();

 private:
  QString fPrevious;
};

// Writes Text to Path, creating the folders on the way.
void WriteFile(const QString& Path, const std::string& Text);

}  // namespace orvane::testing
