/*
 * Keeps log lines in a chunked store and draws them as a scrollable, read-only text that can be
 * selected and copied. AppendLines splits incoming text into the store, which may drop its oldest
 * lines, then refits the scroll bars; painting, hit testing and copying read lines back by index.
 * Selection ends hold line numbers counted from the first line ever added, and the store's count
 * of removed lines turns them into current indexes. Text stays in Windows-1252 bytes until it is
 * shown or copied, so a byte offset serves as a column.
 */
#include "app/llogview_unit.h"

#include "common/lcodepage_unit.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

namespace orvane {

// --- TLogLines ---------------------------------------------------------------

size_t TLogLines::Append(std::string_view Line) {
  if (fChunks.empty() || fChunks.back()->Count == kLinesPerChunk) {
    // A full chunk keeps only what its lines need.
    if (!fChunks.empty()) fChunks.back()->Bytes.shrink_to_fit();
    fChunks.push_back(std::make_unique<TChunk>());
  }
  // Taken only after a chunk with room is at the back: c must never refer to a full one, as Ends
  // has no slot left there.
  TChunk& c = *fChunks.back();
  c.Bytes.append(Line);
  // The end of one line is the start of the next: "ab" and "cde" give the ends 2 and 5. Offsets
  // have 32 bits, so the bytes of one chunk must stay within that range.
  c.Ends[c.Count++] = static_cast<uint32_t>(c.Bytes.size());
  ++fCount;
  // A limit of 0 means no limit. The result is the number of lines dropped from the front, which
  // the view needs to shift its scroll position.
  return fMaxLines != 0 && fCount > fMaxLines ? RemoveOldest(fCount - fMaxLines) : 0;
}

std::string_view TLogLines::Line(size_t I) const {
  // Every chunk but the last is full, and the first begins at its line fFirst.
  const size_t at = fFirst + I;
  const TChunk& c = *fChunks[at / kLinesPerChunk];
  const size_t k = at % kLinesPerChunk;
  const size_t begin = k == 0 ? 0 : c.Ends[k - 1];
  return std::string_view(c.Bytes).substr(begin, c.Ends[k] - begin);
}

size_t TLogLines::SetMaxLines(size_t Max) {
  fMaxLines = Max;
  return fMaxLines != 0 && fCount > fMaxLines ? RemoveOldest(fCount - fMaxLines) : 0;
}

// Lines dropped from the middle of a chunk only move fFirst on; their bytes are freed when the
// whole chunk goes. An N above the count ends with an empty store, and the result is what was
// really removed.
size_t TLogLines::RemoveOldest(size_t N) {
  size_t removed = 0;
  while (N > 0 && fCount > 0) {
    const TChunk& c = *fChunks.front();
    const size_t take = std::min(N, c.Count - fFirst);
    fFirst += take;
    fCount -= take;
    N -= take;
    removed += take;
    // c refers to the chunk that pop_front destroys, so it must not be used after this point. The
    // next chunk is read from its first line.
    if (fFirst == c.Count) {
      fChunks.pop_front();
      fFirst = 0;
    }
  }
  // This total only grows here. It is the number of the oldest kept line, on which every stored
  // selection position rests.
  fRemoved += removed;
  return removed;
}

// --- TLogView ----------------------------------------------------------------

namespace {

// Windows-1252 bytes as the characters they stand for, one UTF-16 unit each
// (every character of the code page is in the Basic Multilingual Plane), so a
// column of the bytes is a column of the text.
QString AnsiToQString(std::string_view Ansi) {
  // The characters start uninitialized, so the loop below has to write exactly one unit for each
  // byte.
  QString out(static_cast<qsizetype>(Ansi.size()), Qt::Uninitialized);
  char16_t* to = reinterpret_cast<char16_t*>(out.data());
  // Read as unsigned: through a signed char a byte such as 0xE9 would become negative before it is
  // looked up.
  for (const unsigned char c : Ansi) *to++ = static_cast<char16_t>(AnsiToCodePoint(c));
  return out;
}

// What assistive tools (screen readers, test drivers) read of the view: a
// read-only multi-line text whose text is the kept lines, as a text box
// gives it.
class TLogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit TLogViewAccessible(TLogView* View) : QAccessibleWidget(View, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }
  QString text(QAccessible::Text Kind) const override {
    return Kind == QAccessible::Value ? View()->toPlainText() : QAccessibleWidget::text(Kind);
  }
  void* interface_cast(QAccessible::InterfaceType Kind) override {
    // The cast matters: the caller gets a bare void pointer, and with two base classes the text
    // interface does not begin where the object does.
    if (Kind == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(Kind);
  }

  // The text interface, over the text as toPlainText gives it.
  QString text(int Start, int End) const override { return View()->toPlainText().mid(Start, End - Start); }
  // Bytes and characters count alike in this code page, so the length is known without building
  // the text.
  int characterCount() const override { return static_cast<int>(View()->TextSize()); }
  int selectionCount() const override { return View()->HasSelection() ? 1 : 0; }
  void selection(int Index, int* Start, int* End) const override {
    size_t start = 0, end = 0;
    // There is one selection at most, index 0. Another index, or no selection, gives the empty
    // range 0 to 0.
    if (Index != 0 || !View()->SelectionOffsets(start, end)) start = end = 0;
    *Start = static_cast<int>(start);
    *End = static_cast<int>(end);
  }
  // Assistive tools can read the selection but not change it: the three setters do nothing.
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int Offset, int* Start, int* End) const override {
    *Start = *End = Offset;
    return {};
  }

 private:
  // This cast holds because the factory makes the object for a TLogView only.
  const TLogView* View() const { return static_cast<const TLogView*>(widget()); }
};

// A null result tells Qt that this factory does not serve the object, so it can look further.
QAccessibleInterface* LogViewAccessibleFactory(const QString& ClassName, QObject* Object) {
  if (ClassName == QLatin1String(TLogView::staticMetaObject.className()))
    if (auto* view = qobject_cast<TLogView*>(Object)) return new TLogViewAccessible(view);
  return nullptr;
}

}  // namespace

TLogView::TLogView(QWidget* Parent) : QAbstractScrollArea(Parent), fLines(0) {
  // The static runs the installation once for the process, with the first view, however many views
  // follow.
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(LogViewAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
  setFocusPolicy(Qt::StrongFocus);
  horizontalScrollBar()->setSingleStep(20);
  UpdateScrollBars();
}

TLogView::~TLogView() = default;

void TLogView::SetMaximumLineCount(size_t Max) {
  // When no line was dropped, neither the scroll range nor the picture has changed.
  if (fLines.SetMaxLines(Max) == 0) return;
  UpdateScrollBars();
  viewport()->update();
}

// A line feed at the very end closes the last line and starts no new one: "a\nb\n" adds two lines,
// "a\n\nb" adds three, and "\n" alone adds one empty line.
void TLogView::AppendLines(std::string_view Lines) {
  if (Lines.empty()) return;
  QScrollBar* bar = verticalScrollBar();
  // Read before the lines are added, because the new range moves the maximum. A log that fits the
  // window has value and maximum 0 and so counts as being at the bottom.
  const bool atBottom = bar->value() >= bar->maximum();
  const int value = bar->value();
  size_t removed = 0;
  for (;;) {
    const size_t end = Lines.find('\n');
    removed += fLines.Append(Lines.substr(0, end));
    if (end == std::string_view::npos || end + 1 == Lines.size()) break;
    Lines.remove_prefix(end + 1);
  }
  // The range must be renewed before the value is set, since a scroll bar clamps its value to its
  // range. With the bar at 50 and 10 lines dropped, the same text is then found at 40.
  UpdateScrollBars();
  // The lines the operator was reading stay in view; the newest stay in view
  // if they were.
  bar->setValue(atBottom
                    ? bar->maximum()
                    : static_cast<int>(std::max<int64_t>(0, int64_t{value} - static_cast<int64_t>(removed))));
  viewport()->update();
}

// Lines "ab" and "c" count 3 + 2 - 1 = 4. This walks all kept lines on each call.
size_t TLogView::TextSize() const {
  size_t size = 0;
  for (size_t i = 0; i < fLines.Count(); ++i) size += fLines.Line(i).size() + 1;
  return size == 0 ? 0 : size - 1;  // no line feed after the last line
}

QString TLogView::toPlainText() const {
  std::string all;
  all.reserve(TextSize());
  for (size_t i = 0; i < fLines.Count(); ++i) {
    if (i != 0) all += '\n';
    all += fLines.Line(i);
  }
  return AnsiToQString(all);
}

QString TLogView::LineText(size_t I) const { return AnsiToQString(fLines.Line(I)); }

// At least 1, because other methods divide by it.
int TLogView::LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

int TLogView::VisibleLines() const {
  return std::max(1, (viewport()->height() - 2 * Margin()) / LineHeight());
}

// The vertical value is the index of the top line: 100 lines with 30 visible give the range 0 to
// 70. The horizontal value is in pixels.
void TLogView::UpdateScrollBars() {
  QScrollBar* v = verticalScrollBar();
  const int visible = VisibleLines();
  v->setRange(0, static_cast<int>(std::max<int64_t>(0, static_cast<int64_t>(fLines.Count()) - visible)));
  v->setPageStep(visible);
  v->setSingleStep(1);
  QScrollBar* h = horizontalScrollBar();
  h->setRange(0, std::max(0, fMaxWidth + 2 * Margin() - viewport()->width()));
  h->setPageStep(std::max(1, viewport()->width()));
}

bool TLogView::HasSelection() const {
  TPos from, to;
  return SelectionBounds(from, to);
}

bool TLogView::SelectionBounds(TPos& From, TPos& To) const {
  if (!fHasSelection || fAnchor == fCursor || fLines.Count() == 0) return false;
  From = std::min(fAnchor, fCursor);
  To = std::max(fAnchor, fCursor);
  const uint64_t first = fLines.Removed();
  if (To.Line < first) return false;  // every selected line is gone
  if (From.Line < first) From = {first, 0};
  // The cut can leave nothing, when the selection ended at column 0 of the oldest kept line.
  return !(From == To);
}

// The offset counts as toPlainText lays the text out: with "ab" and "cd" kept, column 1 of the
// second line is 3 + 1 = 4. At.Line must be a kept line, or the unsigned subtraction would wrap.
size_t TLogView::OffsetOf(const TPos& At) const {
  const uint64_t first = fLines.Removed();
  size_t offset = 0;
  for (uint64_t l = first; l < At.Line; ++l) offset += fLines.Line(static_cast<size_t>(l - first)).size() + 1;
  return offset + std::min<size_t>(At.Col, fLines.Line(static_cast<size_t>(At.Line - first)).size());
}

bool TLogView::SelectionOffsets(size_t& Start, size_t& End) const {
  TPos from, to;
  if (!SelectionBounds(from, to)) return false;
  Start = OffsetOf(from);
  End = OffsetOf(to);
  return true;
}

QString TLogView::SelectedText() const {
  TPos from, to;
  if (!SelectionBounds(from, to)) return {};
  const uint64_t first = fLines.Removed();
  std::string text;
  // A selection ending at column 0 of a line yields a final line feed and nothing of that line.
  for (uint64_t l = from.Line; l <= to.Line; ++l) {
    const std::string_view line = fLines.Line(static_cast<size_t>(l - first));
    const size_t begin = l == from.Line ? std::min<size_t>(from.Col, line.size()) : 0;
    const size_t end = l == to.Line ? std::min<size_t>(to.Col, line.size()) : line.size();
    if (l != from.Line) text += '\n';
    if (begin < end) text += line.substr(begin, end - begin);
  }
  return AnsiToQString(text);
}

void TLogView::SelectAll() {
  if (fLines.Count() == 0) return;
  const size_t last = fLines.Count() - 1;
  fAnchor = {fLines.Removed(), 0};
  // The end is fixed at the present last line, so lines appended later are not part of the
  // selection.
  fCursor = {fLines.Removed() + last, static_cast<int>(fLines.Line(last).size())};
  fHasSelection = true;
  CopyToSelectionClipboard();
  viewport()->update();
}

void TLogView::Copy() {
  if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

void TLogView::CopyToSelectionClipboard() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The selection clipboard, pasted with the middle button on X11, does not exist on every
  // platform. An empty selection leaves its content alone.
  if (clipboard->supportsSelection() && HasSelection())
    clipboard->setText(SelectedText(), QClipboard::Selection);
}

TLogView::TPos TLogView::PosAt(const QPoint& Point) const {
  const uint64_t first = fLines.Removed();
  // Without lines the clamp below would get an upper bound of -1 under its lower bound of 0, which
  // is undefined.
  if (fLines.Count() == 0) return {first, 0};
  // Division rounds toward zero, so a point just above the text would give row 0; the explicit -1
  // lets a drag upward reach the line before the top one.
  const int64_t row = Point.y() < Margin() ? -1 : (Point.y() - Margin()) / LineHeight();
  const int64_t index =
      std::clamp<int64_t>(verticalScrollBar()->value() + row, 0, static_cast<int64_t>(fLines.Count()) - 1);
  const QString text = LineText(static_cast<size_t>(index));
  const int x = Point.x() - (Margin() - horizontalScrollBar()->value());
  // The column whose left edge is nearest to x: the widths of the prefixes
  // grow with their length, so a binary search finds the first one past x.
  const QFontMetrics metrics = fontMetrics();
  int lo = 0, hi = static_cast<int>(text.size());
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (metrics.horizontalAdvance(text.left(mid + 1)) <= x)
      lo = mid + 1;
    else
      hi = mid;
  }
  int col = lo;
  // With characters 10 pixels wide and x at 27, the search stops at column 2; its edges are 20 and
  // 30, and 27 is nearer to 30, so the column becomes 3.
  if (col < text.size()) {
    const int left = metrics.horizontalAdvance(text.left(col));
    const int right = metrics.horizontalAdvance(text.left(col + 1));
    if (x - left > right - x) ++col;
  }
  return {first + static_cast<uint64_t>(index), col};
}

void TLogView::paintEvent(QPaintEvent* Event) {
  QPainter painter(viewport());
  const QFontMetrics metrics = fontMetrics();
  const QPalette& pal = palette();
  const int height = LineHeight();
  const int ascent = metrics.ascent();
  const int x0 = Margin() - horizontalScrollBar()->value();
  const QRect area = Event->rect();
  TPos from, to;
  const bool selection = SelectionBounds(from, to);
  bool widened = false;

  int y = Margin();
  for (size_t i = static_cast<size_t>(verticalScrollBar()->value()); i < fLines.Count(); ++i, y += height) {
    if (y > area.bottom()) break;
    // Lines above the area to repaint are passed over before their text is converted and measured.
    if (y + height <= area.top()) continue;
    const QString text = LineText(i);
    const int width = metrics.horizontalAdvance(text);
    if (width > fMaxWidth) {
      fMaxWidth = width;
      widened = true;
    }
    const uint64_t line = fLines.Removed() + i;
    if (!selection || line < from.Line || line > to.Line) {
      painter.setPen(pal.color(QPalette::Text));
      painter.drawText(x0, y + ascent, text);
      continue;
    }
    // Before the selection, the selection (its line end shown as a space's
    // width when the selection goes on to the next line), after it.
    const int begin = line == from.Line ? std::min(from.Col, static_cast<int>(text.size())) : 0;
    const int end =
        line == to.Line ? std::min(to.Col, static_cast<int>(text.size())) : static_cast<int>(text.size());
    const int xBegin = x0 + metrics.horizontalAdvance(text.left(begin));
    const int xEnd = x0 + metrics.horizontalAdvance(text.left(end));
    const int xMark = line < to.Line ? xEnd + metrics.horizontalAdvance(QLatin1Char(' ')) : xEnd;
    painter.fillRect(QRect(xBegin, y, xMark - xBegin, height), pal.brush(QPalette::Highlight));
    painter.setPen(pal.color(QPalette::Text));
    painter.drawText(x0, y + ascent, text.left(begin));
    // The rest starts at xEnd, not xMark: the two differ only when the selection runs through the
    // line end, and then no rest is left.
    painter.drawText(xEnd, y + ascent, text.mid(end));
    painter.setPen(pal.color(QPalette::HighlightedText));
    painter.drawText(xBegin, y + ascent, text.mid(begin, end - begin));
  }
  // The horizontal range grows with the widest line drawn so far.
  if (widened) UpdateScrollBars();
}

void TLogView::resizeEvent(QResizeEvent* Event) {
  QScrollBar* bar = verticalScrollBar();
  // Taken before the resize, since a changed height moves the maximum and a view at the newest
  // line would no longer look so.
  const bool atBottom = bar->value() >= bar->maximum();
  QAbstractScrollArea::resizeEvent(Event);
  UpdateScrollBars();
  if (atBottom) bar->setValue(bar->maximum());
}

void TLogView::changeEvent(QEvent* Event) {
  QAbstractScrollArea::changeEvent(Event);
  if (Event->type() == QEvent::FontChange) {
    // The old widths belong to the old font; the next painting measures the lines it draws afresh.
    fMaxWidth = 0;
    UpdateScrollBars();
    viewport()->update();
  }
}

void TLogView::keyPressEvent(QKeyEvent* Event) {
  if (Event->matches(QKeySequence::Copy)) {
    Copy();
    return;
  }
  if (Event->matches(QKeySequence::SelectAll)) {
    SelectAll();
    return;
  }
  QScrollBar* v = verticalScrollBar();
  QScrollBar* h = horizontalScrollBar();
  switch (Event->key()) {
    case Qt::Key_Up: v->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Down: v->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case Qt::Key_PageUp: v->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case Qt::Key_PageDown: v->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case Qt::Key_Home: v->triggerAction(QAbstractSlider::SliderToMinimum); break;
    case Qt::Key_End: v->triggerAction(QAbstractSlider::SliderToMaximum); break;
    case Qt::Key_Left: h->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case Qt::Key_Right: h->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    // Returns without accepting, so the base class decides what becomes of a key not used here.
    default: QAbstractScrollArea::keyPressEvent(Event); return;
  }
  Event->accept();
}

void TLogView::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(Event);
    return;
  }
  const TPos at = PosAt(Event->position().toPoint());
  // A Shift click keeps the anchor and extends the selection; without an earlier one it starts
  // anew, like a plain click.
  if (!(Event->modifiers() & Qt::ShiftModifier) || !fHasSelection) fAnchor = at;
  fCursor = at;
  // Anchor and cursor are equal after a plain click, which SelectionBounds treats as no selection
  // until the pointer moves to another position.
  fHasSelection = true;
  fSelecting = true;
  viewport()->update();
}

void TLogView::mouseMoveEvent(QMouseEvent* Event) {
  if (!fSelecting) return;
  const QPoint at = Event->position().toPoint();
  // Dragging past the top or the bottom scrolls.
  if (at.y() < 0) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  if (at.y() > viewport()->height()) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  // Comes after the scrolling, because PosAt reads the scroll bars.
  fCursor = PosAt(at);
  viewport()->update();
}

void TLogView::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton || !fSelecting) return;
  fSelecting = false;
  // The clipboard is filled once, when the drag ends, not at each move.
  CopyToSelectionClipboard();
}

void TLogView::mouseDoubleClickEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton || fLines.Count() == 0) return;
  // The word under the pointer: the run of characters other than spaces.
  const TPos at = PosAt(Event->position().toPoint());
  const std::string_view line = fLines.Line(static_cast<size_t>(at.Line - fLines.Removed()));
  // In "10:42 started" a click at column 8 selects 6 to 13. Between two spaces begin and end stay
  // equal and nothing is selected. A tab counts as part of a word.
  size_t begin = std::min<size_t>(at.Col, line.size()), end = begin;
  while (begin > 0 && line[begin - 1] != ' ') --begin;
  while (end < line.size() && line[end] != ' ') ++end;
  fAnchor = {at.Line, static_cast<int>(begin)};
  fCursor = {at.Line, static_cast<int>(end)};
  fHasSelection = true;
  // The button is still down here; with this cleared, moving or releasing it leaves the word
  // selected as it is.
  fSelecting = false;
  CopyToSelectionClipboard();
  viewport()->update();
}

void TLogView::contextMenuEvent(QContextMenuEvent* Event) {
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("&Copy"), this, &TLogView::Copy);
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(HasSelection());
  menu.addSeparator();
  QAction* all = menu.addAction(tr("Select All"), this, &TLogView::SelectAll);
  all->setShortcut(QKeySequence::SelectAll);
  all->setEnabled(fLines.Count() != 0);
  // The menu runs its own event loop, so lines may arrive or go while it is open. Copy and
  // SelectAll therefore test again for themselves.
  menu.exec(Event->globalPos());
}

}  // namespace orvane
