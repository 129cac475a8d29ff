// The messenger: the one channel through which every part of the server
// reports errors, warnings, trace lines and notices to the operator.
//
// TMessenger keeps no state. It joins its values into one line and hands the
// line to the installed sink. The application installs a sink that shows modal
// message boxes and writes to the trace window when that window exists; tests
// install a recording sink. With no sink installed, reports are dropped.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// One value of a report: a text (taken unchanged) or a signed 32-bit integer
// (written in decimal, with a leading minus when negative).
class TMessageValue {
 public:
  TMessageValue() = default;
  TMessageValue(const std::string& s) : fText(s) {}
  TMessageValue(std::string&& s) : fText(std::move(s)) {}
  TMessageValue(const char* s) : fText(s ? s : "") {}
  TMessageValue(int32_t i) : fText(std::to_string(i)) {}

  const std::string& Text() const { return fText; }

 private:
  std::string fText;
};

// Where the messenger's lines go. All texts are 8-bit (Windows-1252) strings.
class TMessengerSink {
 public:
  virtual ~TMessengerSink() = default;
  // True when the trace window exists; trace lines are dropped otherwise.
  virtual bool HasTrace() const = 0;
  // Appends one line to the trace window. Only called when HasTrace().
  virtual void TraceLine(const std::string& line) = 0;
  // Repaints the trace window at once. Only called when HasTrace().
  virtual void RefreshTrace() = 0;
  // Shows the line in a modal box and returns once the operator closed it.
  virtual void ShowBox(const std::string& line) = 0;
};

// Installs the sink for the whole process (nullptr: reports are dropped).
// Returns the previous sink. The sink is not owned.
TMessengerSink* SetMessengerSink(TMessengerSink* sink);
TMessengerSink* GetMessengerSink();

// Test hook: declared for its test; the messenger's operations join their
// values with it.
// Joins up to nine values: the first value's text, even empty, then for each
// further non-empty value one space and its text. Empty values after the first
// are skipped with their space.
std::string JoinMessageValues(const TMessageValue& Vrt1, const TMessageValue& Vrt2, const TMessageValue& Vrt3,
                              const TMessageValue& Vrt4, const TMessageValue& Vrt5, const TMessageValue& Vrt6,
                              const TMessageValue& Vrt7, const TMessageValue& Vrt8,
                              const TMessageValue& Vrt9);

class TMessenger {
 public:
#define ORVANE_MESSENGER_PARAMS                                                                       \
  const TMessageValue &Vrt1,                                                                          \
      const TMessageValue &Vrt2 = {}, const TMessageValue &Vrt3 = {}, const TMessageValue &Vrt4 = {}, \
                          const TMessageValue &Vrt5 = {}, const TMessageValue &Vrt6 = {},             \
                          const TMessageValue &Vrt7 = {}, const TMessageValue &Vrt8 = {},             \
                          const TMessageValue &Vrt9 = {}
  // Appends the joined line to the trace window (when it exists).
  void Mess(ORVANE_MESSENGER_PARAMS) const;
  // Appends "Warning : " and then the joined line to the trace window.
  void Warning(ORVANE_MESSENGER_PARAMS) const;
  // Appends "Error : " and then the joined line to the trace window, then
  // shows the joined line in a modal box; returns once the box is closed.
  void Error(ORVANE_MESSENGER_PARAMS) const;
  // Shows the joined line in a modal box; the trace window is not touched.
  void Show(ORVANE_MESSENGER_PARAMS) const;
#undef ORVANE_MESSENGER_PARAMS
  // Repaints the trace window at once; nothing when it does not exist.
  void Refresh() const;
};

// The access point of the messenger.
extern const TMessenger M;

// Gathers the boxes of one request. While a gathering lives, the boxes that
// M.Error and M.Show would open are held back instead (their trace lines are
// still written at once, one per report, as the trace is a running record);
// Show() then shows them: one box per distinct text, in the order of each
// text's first report, a text reported N > 1 times followed by " (N fois)",
// a text reported once unchanged. A request that reaches thousands of
// elements thus costs the operator one box per kind of fault, not one per
// element, and its reply is not held behind thousands of boxes.
//
// One gathering at a time: one made while another lives joins it (its
// reports are shown by the outer one, its own Show() does nothing).
class TReportGathering {
 public:
  TReportGathering();
  // Stops gathering and shows whatever Show() has not shown yet: also when
  // an exception ends the scope, so the reports made before it are shown
  // before whoever catches it reports the exception itself.
  ~TReportGathering();
  TReportGathering(const TReportGathering&) = delete;
  TReportGathering& operator=(const TReportGathering&) = delete;

  // Stops gathering and shows the gathered boxes, each returning once it is
  // closed. Reports made after this (in a box's nested event loop, say) are
  // shown at once, as without a gathering.
  void Show();

  // Test hook: public for its test; Show() words its boxes with it.
  // The text of the box for a text reported Count times.
  static std::string CountedText(const std::string& Text, uint64_t Count);

  struct TBoxes;  // the held-back boxes (defined with the messenger)

 private:
  TBoxes* fBoxes;  // what it gathers into; null once shown, or when this gathering joined another
};

}  // namespace orvane
