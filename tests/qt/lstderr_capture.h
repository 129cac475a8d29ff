// Test support: the standard error of this process caught in a file for the
// life of the object, so that the lines the server writes there can be read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <QTemporaryFile>

#include "app/lstderr_unit.h"

namespace orvane::testing {

class TStderrCapture {
 public:
  TStderrCapture() {
    DrainStandardErrorAsync(std::chrono::seconds(10));  // earlier lines stay where they went
    fFile.open();
    std::fflush(stderr);
    fSaved = ::dup(STDERR_FILENO);
    ::dup2(fFile.handle(), STDERR_FILENO);
  }
  ~TStderrCapture() {
    DrainStandardErrorAsync(std::chrono::seconds(10));
    std::fflush(stderr);
    ::dup2(fSaved, STDERR_FILENO);
    ::close(fSaved);
  }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // Everything written to the standard error since the capture began, once
  // the lines handed to the asynchronous writer have been written.
  std::string Text() {
    DrainStandardErrorAsync(std::chrono::seconds(10));
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fFile.handle(), buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  QTemporaryFile fFile;
  int fSaved = -1;
};

}  // namespace orvane::testing
