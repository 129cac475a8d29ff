// The messenger's window side: the trace window TTrace_Form and the sink that
// the application installs into the messenger M.
//
// Nothing in the server creates the trace window: Trace_Form stays null, trace
// lines are then dropped, and M.Error and M.Show reach the operator through
// their modal box alone (ShowModalBox, in the handler guard's unit), or in
// log mode through their line of the standard error.
#pragma once

#include <memory>
#include <string>

#include <QWidget>

#include "common/ltrace_unit.h"

class QLabel;
class QPlainTextEdit;

namespace Ui {
class TTrace_Form;
}

namespace orvane {

// The trace window: Trace_Memo receives the trace lines; Label1 to Label10
// are captioned with their own names and used by nothing.
class TTrace_Form : public QWidget {
 public:
  explicit TTrace_Form(QWidget* parent = nullptr);
  ~TTrace_Form() override;

  QPlainTextEdit* Trace_Memo = nullptr;

  // Appends Line to Trace_Memo as a line of its own, an empty one included.
  void AppendLine(const QString& Line);

 private:
  std::unique_ptr<Ui::TTrace_Form> fUi;
  bool fHasLines = false;  // a line has been appended (it may be empty)
};

// The trace window when it exists, null otherwise.
extern TTrace_Form* Trace_Form;

// The messenger sink of the application. Texts arrive as Windows-1252 and are
// converted for the widgets. Installs itself on construction and puts the
// previous sink back on destruction.
class TQtMessengerSink : public TMessengerSink {
 public:
  TQtMessengerSink();
  ~TQtMessengerSink() override;
  TQtMessengerSink(const TQtMessengerSink&) = delete;
  TQtMessengerSink& operator=(const TQtMessengerSink&) = delete;

  bool HasTrace() const override;
  void TraceLine(const std::string& line) override;
  void RefreshTrace() override;
  void ShowBox(const std::string& line) override;

 private:
  TMessengerSink* fPrevious;
};

}  // namespace orvane
