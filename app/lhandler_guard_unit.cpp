#include "app/lhandler_guard_unit.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include <QApplication>
#include <QMessageBox>
#include <QStringDecoder>

#include "app/lstderr_unit.h"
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
  if (fDepth == 0) {
    ClearReportContext();
    CallEach(fListeners);
  }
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

namespace {

bool gReportsToLog = false;
bool gHasReportContext = false;
std::string gReportRequestId;
std::string gReportClientAddress;
uint64_t gReportsShown = 0;
uint64_t gReportsLogged = 0;
std::vector<TOpenBox> gOpenBoxes;  // in the order they opened

// The log's escapes, on the code points of a UTF-8 text: the C0 controls,
// DEL and the C1 controls.
constexpr bool IsReportControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code point at At of a UTF-8 text, At moved past it; bytes that are no
// character give U+FFFD.
char32_t NextCodePoint(std::string_view Text, size_t& At) {
  const char32_t cp = NextUtf8CodePoint(Text, At);
  return cp == CONST_UTF8_INVALID ? U'\uFFFD' : cp;
}

void AppendReportEscaped(std::string& Out, std::string_view Text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < Text.size();) {
    const size_t start = i;
    const char32_t c = NextCodePoint(Text, i);
    if (c == U'\\') {
      size_t next = i;
      const char32_t d = i < Text.size() ? NextCodePoint(Text, next) : 0;
      const bool escapeLike = i < Text.size() && (d == U'\\' || d == U'r' || d == U'n' || d == U't' ||
                                                  d == U'x' || IsReportControl(d));
      Out += escapeLike ? "\\\\" : "\\";
      continue;
    }
    if (c == U'\uFFFD') {
      AppendUtf8(Out, c);  // the character itself, or the stand-in of bytes that are none
      continue;
    }
    if (!IsReportControl(c)) {
      Out.append(Text.substr(start, i - start));
      continue;
    }
    switch (c) {
      case U'\r': Out += "\\r"; break;
      case U'\n': Out += "\\n"; break;
      case U'\t': Out += "\\t"; break;
      default:
        Out += "\\x";
        Out += kHex[(c >> 4) & 0xF];
        Out += kHex[c & 0xF];
    }
  }
}

}  // namespace

void SetReportsToLog(bool ToLog) { gReportsToLog = ToLog; }

bool ReportsToLog() { return gReportsToLog; }

void SetReportContext(std::string_view RequestId, std::string_view ClientAddress) {
  gReportRequestId.assign(RequestId);
  gReportClientAddress.assign(ClientAddress);
  gHasReportContext = true;
}

void ClearReportContext() { gHasReportContext = false; }

std::optional<TOpenBox> OpenBox() {
  if (gOpenBoxes.empty()) return std::nullopt;
  return gOpenBoxes.front();
}

uint64_t ReportsShown() { return gReportsShown; }

uint64_t ReportsLogged() { return gReportsLogged; }

std::string ReportText(std::string_view Text, int64_t Octets) {
  std::string out;
  if (Text.size() <= CONST_REPORT_MAX_BYTES) {
    AppendReportEscaped(out, Text);
    return out;
  }
  // Cut before the character that would cross the bound.
  size_t cut = 0;
  for (size_t at = 0; at < Text.size();) {
    size_t next = at;
    NextCodePoint(Text, next);
    if (next > CONST_REPORT_MAX_BYTES) break;
    cut = at = next;
  }
  AppendReportEscaped(out, Text.substr(0, cut));
  out += CutTextMark(Octets < 0 ? Text.size() : static_cast<size_t>(Octets));
  return out;
}

std::string ReportLine(const QString& Text, int64_t Octets, std::chrono::system_clock::time_point At) {
  const std::time_t t = std::chrono::system_clock::to_time_t(At);
  std::tm local{};
  ::localtime_r(&t, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line = std::string(clock) + " report: ";
  if (gHasReportContext) {
    // The identifier and address are the client's bytes: 8-bit text, as the
    // log holds it.
    line += "request ";
    line += ReportText(AnsiToUtf8(gReportRequestId), static_cast<int64_t>(gReportRequestId.size()));
    line += " from ";
    line += ReportText(AnsiToUtf8(gReportClientAddress));
    line += ": ";
  }
  line += ReportText(Text.toStdString(), Octets);
  return line;
}

void ShowModalBox(const QString& Text, bool AsError, int64_t Octets) {
  if (gReportsToLog) {
    ++gReportsLogged;
    WriteStandardErrorAsync(ReportLine(Text, Octets, std::chrono::system_clock::now()) + '\n');
    return;
  }
  HandlerGuard().AboutToWait();
  if (gBeforeModalBox && gBeforeModalBox->fPrepare) gBeforeModalBox->fPrepare();
  QMessageBox box(AsError ? QMessageBox::Critical : QMessageBox::Information,
                  QApplication::applicationDisplayName(), ModalBoxText(Text, Octets), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // a value holding "<b>" is shown as it is
  ++gReportsShown;
  gOpenBoxes.push_back({std::chrono::system_clock::now(), ReportText(Text.toStdString(), Octets)});
  // Closed by its button or by an error that unwinds through its loop: the
  // box is no longer open either way.
  struct TClosed {
    ~TClosed() { gOpenBoxes.pop_back(); }
  } closed;
  box.exec();
}

}  // namespace orvane
