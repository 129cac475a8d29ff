// The operator's log view: a read-only, unwrapped multi-line text box that
// holds its lines in Windows-1252 and draws only the lines in view.
//
// A QPlainTextEdit keeps every line as a block of its text document (a
// UTF-16 piece table, a block map, a format per block), many times the
// line's own bytes and more while the document compacts its text, and every
// appended or removed line walks those maps: with a line per request, the
// log would take a large share of the server's time and memory. Here a line
// costs its own bytes and four more; drawing converts only the lines shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <QAbstractScrollArea>
#include <QString>

class QMenu;

namespace orvane {

// The lines of a log, oldest first, the latest MaxLines kept. Lines are held
// in chunks of a fixed number of lines, so that finding line I and removing
// the oldest lines cost nothing that grows with the log.
class TLogLines {
 public:
  explicit TLogLines(size_t MaxLines) : fMaxLines(MaxLines) {}

  // Appends one line (without its line end). Returns the number of oldest
  // lines this removed to keep the bound (0 or 1).
  size_t Append(std::string_view Line);
  // Lines now held.
  size_t Count() const { return fCount; }
  // Line I (0 = the oldest held).
  std::string_view Line(size_t I) const;
  // Lines removed since the log began: the oldest held line is line
  // Removed() of everything ever appended.
  uint64_t Removed() const { return fRemoved; }
  size_t MaxLines() const { return fMaxLines; }
  // Keeps at most Max lines from now on; returns the lines this removed.
  size_t SetMaxLines(size_t Max);

 private:
  static constexpr size_t kLinesPerChunk = 1024;
  struct TChunk {
    std::string Bytes;              // the chunk's lines one after another
    uint32_t Ends[kLinesPerChunk];  // where each line of Bytes ends
    size_t Count = 0;
  };
  size_t RemoveOldest(size_t N);

  std::deque<std::unique_ptr<TChunk>> fChunks;
  size_t fFirst = 0;  // lines of the first chunk already removed
  size_t fCount = 0;
  uint64_t fRemoved = 0;
  size_t fMaxLines;
};

class TLogView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TLogView(QWidget* Parent = nullptr);
  ~TLogView() override;

  // Keeps the latest Max lines (0: every line); older ones go first.
  void SetMaximumLineCount(size_t Max);
  // Appends the lines of Lines, Windows-1252 bytes each ended by a line feed
  // (a last line without one is appended too). The view follows the newest
  // lines if it showed the last one; otherwise the lines in view stay there.
  void AppendLines(std::string_view Lines);

  size_t LineCount() const { return fLines.Count(); }
  // Line I (0 = the oldest kept), as its Windows-1252 bytes.
  std::string_view Line(size_t I) const { return fLines.Line(I); }
  // Every kept line, joined by line feeds (no line feed after the last).
  QString toPlainText() const;
  // toPlainText()'s length, without making it.
  size_t TextSize() const;
  // The operator cannot change the log.
  bool isReadOnly() const { return true; }

  bool HasSelection() const;
  QString SelectedText() const;
  // Where the selection begins and ends in toPlainText(); false if there is
  // none.
  bool SelectionOffsets(size_t& Start, size_t& End) const;
  void SelectAll();
  // Puts the selection on the clipboard (nothing if there is none).
  void Copy();

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;

 private:
  // A place between two characters: the absolute number of a line (counting
  // the removed ones) and a column in it.
  struct TPos {
    uint64_t Line = 0;
    int Col = 0;
    bool operator<(const TPos& O) const { return Line < O.Line || (Line == O.Line && Col < O.Col); }
    bool operator==(const TPos& O) const { return Line == O.Line && Col == O.Col; }
  };

  int LineHeight() const;
  int Margin() const { return 4; }
  // Whole lines that fit in the viewport (at least 1).
  int VisibleLines() const;
  void UpdateScrollBars();
  // The place under a viewport point, clamped to the kept lines.
  TPos PosAt(const QPoint& Point) const;
  // Where At (on a kept line) stands in toPlainText().
  size_t OffsetOf(const TPos& At) const;
  // The selection's bounds, clamped to the kept lines; false if none is held.
  bool SelectionBounds(TPos& From, TPos& To) const;
  QString LineText(size_t I) const;
  // Puts the selection on the X11 selection clipboard where there is one.
  void CopyToSelectionClipboard();

  TLogLines fLines;
  TPos fAnchor, fCursor;
  bool fHasSelection = false;
  bool fSelecting = false;
  int fMaxWidth = 0;  // widest line drawn so far, in pixels
};

}  // namespace orvane
