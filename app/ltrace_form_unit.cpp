#include "app/ltrace_form_unit.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

#include "app/lhandler_guard_unit.h"
#include "common/lcodepage_unit.h"
#include "ui_ltrace_form_unit.h"

namespace orvane {

TTrace_Form* Trace_Form = nullptr;

namespace {
QString FromAnsi(const std::string& text) { return QString::fromStdString(AnsiToUtf8(text)); }
}  // namespace

TTrace_Form::TTrace_Form(QWidget* parent) : QWidget(parent), fUi(std::make_unique<Ui::TTrace_Form>()) {
  fUi->setupUi(this);
  // The form description gives the client area; its place on the screen is set here.
  move(750, 95);
  Trace_Memo = fUi->Trace_Memo;
}

TTrace_Form::~TTrace_Form() = default;

void TTrace_Form::AppendLine(const QString& Line) {
  if (fHasLines && Trace_Memo->document()->isEmpty()) {
    // Only empty lines so far: appendPlainText would write into the first
    // of them instead of adding a line.
    QTextCursor cursor(Trace_Memo->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(Line);
  } else {
    Trace_Memo->appendPlainText(Line);
  }
  fHasLines = true;
}

TQtMessengerSink::TQtMessengerSink() : fPrevious(SetMessengerSink(this)) {}

TQtMessengerSink::~TQtMessengerSink() { SetMessengerSink(fPrevious); }

bool TQtMessengerSink::HasTrace() const { return Trace_Form != nullptr; }

void TQtMessengerSink::TraceLine(const std::string& line) {
  if (Trace_Form) Trace_Form->AppendLine(FromAnsi(line));
}

void TQtMessengerSink::RefreshTrace() {
  if (Trace_Form) Trace_Form->Trace_Memo->viewport()->repaint();
}

void TQtMessengerSink::ShowBox(const std::string& line) {
  ShowModalBox(FromAnsi(line), /*AsError=*/false, static_cast<int64_t>(line.size()));
}

}  // namespace orvane
