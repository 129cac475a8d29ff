// One handler at a time, and the modal box it may wait in.
//
// Every entry point of the server's own code (the start-up, each endpoint
// event, each button) runs through THandlerGuard::Run. The guard keeps two
// promises:
//  - An exception that escapes a handler goes no further: its text is shown in
//    a modal box and the event loop goes on. Qt cannot let an exception pass
//    through its loop, so nothing may escape a slot.
//  - While a handler runs, and that includes a handler waiting in a modal box
//    (whose nested event loop still delivers socket signals and timers), Busy()
//    is true. Whoever delivers events holds them while Busy() and is told
//    through its idle listener when the outermost handler has returned.
// Every modal box of the server is shown by ShowModalBox, which tells the
// guard's wait listeners before it waits. In log mode (SetReportsToLog) no box
// opens: each report is one line of the standard error, and the handler goes
// on at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace orvane {

// A box shows at most this many characters of its text, in at most this many
// lines, and breaks a run of more than CONST_BOX_MAX_RUN characters without
// white space (the box wraps its lines at white space, never inside a run): a
// box must fit on the screen with its button within reach, whatever a client
// sent (a refused value, say). A longer text is shown cut, as the log shows a
// long message (CutTextMark).
inline constexpr int64_t CONST_BOX_MAX_CHARS = 2000;
inline constexpr int64_t CONST_BOX_MAX_LINES = 40;
inline constexpr int64_t CONST_BOX_MAX_RUN = 100;

// What follows the part shown of a text that is shown cut, in the log and in
// a box: "... (", the whole text's length in octets, and " octets)".
std::string CutTextMark(size_t Octets);

class THandlerGuard {
 public:
  // Runs Handler as one entry point. An exception that escapes it is shown in
  // a modal box with its text; returns false then, true when Handler ended
  // normally. Nested calls are allowed; only the outermost one ends Busy().
  bool Run(const std::function<void()>& Handler);

  // True while a handler runs, also while it waits in a modal box.
  bool Busy() const { return fDepth > 0; }

  // Called each time the outermost handler has returned. Key identifies the
  // listener for RemoveIdleListener; a listener must not remove itself from
  // inside its own call.
  void AddIdleListener(const void* Key, std::function<void()> Listener);
  void RemoveIdleListener(const void* Key);

  // Called by whatever is about to wait inside a handler for as long as the
  // user takes (a modal box): each wait listener is called first, so that
  // nothing another party waits for is held meanwhile. Key as above.
  void AboutToWait();
  void AddWaitListener(const void* Key, std::function<void()> Listener);
  void RemoveWaitListener(const void* Key);

 private:
  struct TListener {
    const void* Key;
    std::function<void()> Call;
  };
  static void CallEach(const std::vector<TListener>& Listeners);
  static void Remove(std::vector<TListener>& Listeners, const void* Key);

  int fDepth = 0;
  std::vector<TListener> fListeners;
  std::vector<TListener> fWaitListeners;
};

// The guard shared by the whole process (the GUI thread only).
THandlerGuard& HandlerGuard();

// Shows Text as the report of a handler that ended with an error: a modal box
// with one button, returning once it is closed, showing ErrorReportText(Text)
// (cut as ModalBoxText says, counting Text's octets).
void ShowErrorReport(const std::string& Text);

// The text an error report shows for Text: Text read as UTF-8, or as
// Windows-1252 when it is not valid UTF-8.
QString ErrorReportText(const std::string& Text);

// The text a box shows for Text, which came from a text of Octets octets
// (negative: Text's length in UTF-8): Text, with a line break after each
// CONST_BOX_MAX_RUN characters of a run without white space, whole when it
// holds at most CONST_BOX_MAX_CHARS characters and CONST_BOX_MAX_LINES lines
// (a line break, U+2028 or U+2029 ends a line); else its part up to the
// first of these bounds (a character is never split), then
// CutTextMark(Octets).
QString ModalBoxText(const QString& Text, int64_t Octets = -1);

// Shows ModalBoxText(Text, Octets) in a modal box with one button (an error
// report when AsError); returns once it is closed. It is shown as plain
// text, never as markup.
// HandlerGuard().AboutToWait() is called first; then, before the box
// appears, the preparation set by the innermost TBeforeModalBox alive, if
// any. The box counts in ReportsShown() and is OpenBox() while it waits.
// In log mode (ReportsToLog()) none of this happens: ReportLine(Text, Octets)
// is written to the standard error (WriteStandardErrorAsync), counted in
// ReportsLogged(), and ShowModalBox returns at once, as if the box had been
// closed as soon as it opened.
void ShowModalBox(const QString& Text, bool AsError = false, int64_t Octets = -1);

// Where the reports go: false (the default), a modal box each; true, a line
// of the standard error each (see ShowModalBox). For the whole process.
void SetReportsToLog(bool ToLog);
bool ReportsToLog();

// The request being handled, named in the report lines of log mode: its
// identifier and its client's address, as received (escaped when written).
// Set by the receive handler around a request; cleared by ClearReportContext
// and, whatever the handler did, once the outermost THandlerGuard::Run has
// shown the report of an escaped error (so that report names the request
// too). Not set: a report line names no request (start-up, imports).
void SetReportContext(std::string_view RequestId, std::string_view ClientAddress);
void ClearReportContext();

// A modal box that waits now (window mode), for the probes: since when, and
// its text as a report line shows it (ReportText, one line).
struct TOpenBox {
  std::chrono::system_clock::time_point Since;
  std::string Text;
};
// The box that has waited longest among those open now (boxes nest: one may
// open in another's event loop); none when no box is open.
std::optional<TOpenBox> OpenBox();

// The boxes opened since the start, and the report lines written instead of
// a box in log mode.
uint64_t ReportsShown();
uint64_t ReportsLogged();

// Test hook: public for its test; the report line of log mode is made with it.
// Text (UTF-8) as one line shows it, escaped as the log escapes its lines
// (TOrvaneServer_Form::AppendLogEscaped, read on code points): CR, LF and tab
// become "\r", "\n", "\t"; every other control character (U+0000-U+001F,
// U+007F, U+0080-U+009F) "\x" and two lowercase hex digits; a backslash is
// doubled when what follows would make it read as one of these escapes.
// Whole up to CONST_REPORT_MAX_BYTES octets of Text, else cut there (never
// inside a character) and followed by CutTextMark(Octets) (Octets negative:
// Text's length).
std::string ReportText(std::string_view Text, int64_t Octets = -1);
inline constexpr size_t CONST_REPORT_MAX_BYTES = 2000;

// Test hook: the line written in log mode, without its line end:
// "HH:MM:SS report: " (local time of At), then, when a request is being
// handled (SetReportContext), "request ", its identifier, " from ", its
// client address and ": ", all escaped as ReportText escapes, then
// ReportText(Text, Octets).
std::string ReportLine(const QString& Text, int64_t Octets, std::chrono::system_clock::time_point At);

// For its lifetime, Prepare is called before each modal box is shown: the
// window brings up to date what it shows behind the box. Nests; the previous
// preparation comes back on destruction.
class TBeforeModalBox {
 public:
  explicit TBeforeModalBox(std::function<void()> Prepare);
  ~TBeforeModalBox();
  TBeforeModalBox(const TBeforeModalBox&) = delete;
  TBeforeModalBox& operator=(const TBeforeModalBox&) = delete;

 private:
  friend void ShowModalBox(const QString& Text, bool AsError, int64_t Octets);
  std::function<void()> fPrepare;
  TBeforeModalBox* fPrevious;
};

}  // namespace orvane
