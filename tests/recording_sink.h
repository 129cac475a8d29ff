// A messenger sink for tests: records every trace line and every box text,
// and pretends that the trace window exists when asked to.
#pragma once

#include <string>
#include <vector>

#include "common/ltrace_unit.h"

namespace orvane::testing {

class RecordingSink : public TMessengerSink {
 public:
  explicit RecordingSink(bool withTrace = false) : fWithTrace(withTrace) {
    fPrevious = SetMessengerSink(this);
  }
  ~RecordingSink() override { SetMessengerSink(fPrevious); }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  bool HasTrace() const override { return fWithTrace; }
  void TraceLine(const std::string& line) override { traces.push_back(line); }
  void RefreshTrace() override { ++refreshes; }
  void ShowBox(const std::string& line) override { boxes.push_back(line); }

  void Clear() {
    traces.clear();
    boxes.clear();
    refreshes = 0;
  }

  std::vector<std::string> traces;
  std::vector<std::string> boxes;
  int refreshes = 0;

 private:
  bool fWithTrace;
  TMessengerSink* fPrevious;
};

}  // namespace orvane::testing
