#include "app/lhandler_guard_unit.h"

#include <algorithm>
#include <exception>

#include <QApplication>
#include <QMessageBox>
#include <QStringDecoder>

#include "common/lcodepage_unit.h"

namespace orvane {

bool THandlerGuard::Run(const std::function<void()>& Handler) {
  bool ok = true;
  ++fDepth;
  try {
    Handler();
  } catch (const std::exception& e) {
    ok = false;
    ShowErrorReport(e.what());
  } catch (...) {
    ok = false;
    ShowErrorReport("Unknown error");
  }
  --fDepth;
  if (fDepth == 0) CallEach(fListeners);
  return ok;
}

void THandlerGuard::CallEach(const std::vector<TListener>& Listeners) {
  // Those there now, each called through a copy: a listener may add
  // another while we call them, which moves the list.
  const size_t count = Listeners.size();
  for (size_t i = 0; i < count && i < Listeners.size(); ++i) {
    const std::function<void()> call = Listeners[i].Call;
    call();
  }
}

void THandlerGuard::Remove(std::vector<TListener>& Listeners, const void* Key) {
  std::erase_if(Listeners, [Key](const TListener& l) { return l.Key == Key; });
}

void THandlerGuard::AddIdleListener(const void* Key, std::function<void()> Listener) {
  fListeners.push_back({Key, std::move(Listener)});
}

void THandlerGuard::RemoveIdleListener(const void* Key) { Remove(fListeners, Key); }

void THandlerGuard::AboutToWait() { CallEach(fWaitListeners); }

void THandlerGuard::AddWaitListener(const void* Key, std::function<void()> Listener) {
  fWaitListeners.push_back({Key, std::move(Listener)});
}

void THandlerGuard::RemoveWaitListener(const void* Key) { Remove(fWaitListeners, Key); }

THandlerGuard& HandlerGuard() {
  static THandlerGuard guard;
  return guard;
}

std::string CutTextMark(size_t Octets) { return "... (" + std::to_string(Octets) + " octets)"; }

void ShowErrorReport(const std::string& Text) {
  ShowModalBox(ErrorReportText(Text), /*AsError=*/true, static_cast<int64_t>(Text.size()));
}

QString ErrorReportText(const std::string& Text) {
  // Platform errors speak UTF-8; a text that is not UTF-8 came from the
  // 8-bit side and is read as Windows-1252. Stateless: a sequence cut short
  // at the end is an error too, not bytes held back for a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(QByteArrayView(Text.data(), qsizetype(Text.size())));
  if (utf8.hasError()) text = QString::fromStdString(AnsiToUtf8(Text));
  return text;
}

namespace {
TBeforeModalBox* gBeforeModalBox = nullptr;
}  // namespace

TBeforeModalBox::TBeforeModalBox(std::function<void()> Prepare)
    : fPrepare(std::move(Prepare)), fPrevious(gBeforeModalBox) {
  gBeforeModalBox = this;
}

TBeforeModalBox::~TBeforeModalBox() { gBeforeModalBox = fPrevious; }

QString ModalBoxText(const QString& Text, int64_t Octets) {
  QString shown;
  int64_t lines = 1;
  qsizetype run = 0;  // characters since the last white space
  qsizetype i = 0;
  for (; i < Text.size() && i < CONST_BOX_MAX_CHARS; ++i) {
    const QChar c = Text[i];
    const bool lineEnd = c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    // A run too long to fit is broken where the box would need to grow past
    // the screen; the box wraps a line at its white space itself.
    const bool broken = !c.isSpace() && run >= CONST_BOX_MAX_RUN && !c.isLowSurrogate();
    if ((lineEnd || broken) && ++lines > CONST_BOX_MAX_LINES) break;
    if (broken) {
      shown += u'\n';
      run = 0;
    }
    run = c.isSpace() ? 0 : run + 1;
    shown += c;
  }
  if (i == Text.size()) return shown;
  if (!shown.isEmpty() && shown.back().isHighSurrogate()) shown.chop(1);
  if (Octets < 0) Octets = Text.toUtf8().size();
  return shown + QString::fromStdString(CutTextMark(static_cast<size_t>(Octets)));
}

void ShowModalBox(const QString& Text, bool AsError, int64_t Octets) {
  HandlerGuard().AboutToWait();
  if (gBeforeModalBox && gBeforeModalBox->fPrepare) gBeforeModalBox->fPrepare();
  QMessageBox box(AsError ? QMessageBox::Critical : QMessageBox::Information,
                  QApplication::applicationDisplayName(), ModalBoxText(Text, Octets), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // a value holding "<b>" is shown as it is
  box.exec();
}

}  // namespace orvane
