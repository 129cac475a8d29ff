#include "app/lhandler_guard_unit.h"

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

void ShowErrorReport(const std::string& Text) { ShowModalBox(ErrorReportText(Text), /*AsError=*/true); }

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

void ShowModalBox(const QString& Text, bool AsError) {
  HandlerGuard().AboutToWait();
  if (gBeforeModalBox && gBeforeModalBox->fPrepare) gBeforeModalBox->fPrepare();
  QMessageBox box(AsError ? QMessageBox::Critical : QMessageBox::Information,
                  QApplication::applicationDisplayName(), Text, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // a value holding "<b>" is shown as it is
  box.exec();
}

}  // namespace orvane
