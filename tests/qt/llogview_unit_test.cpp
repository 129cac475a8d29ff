// The log view: its line store keeps exactly the latest lines across chunk
// boundaries; appended text splits at line feeds and reads back in
// Windows-1252; the view follows the newest lines or keeps the ones in view;
// the mouse and the keys select and copy what a text box would; lines are
// drawn.
#include "app/llogview_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

std::string Numbered(size_t I) { return "line " + std::to_string(I) + std::string(I % 7, 'x'); }

TEST(LogLinesTest, KeepsExactlyTheLatestLines) {
  struct Case {
    size_t max;  // 0: no bound
    size_t appended;
  } cases[] = {{0, 3000}, {50, 3000}, {1024, 2049}, {1025, 1025}, {1025, 1026}, {1, 5}, {3000, 10}};
  for (const Case& c : cases) {
    TLogLines lines(c.max);
    size_t removed = 0;
    for (size_t i = 0; i < c.appended; ++i) removed += lines.Append(Numbered(i));
    const size_t kept = c.max == 0 ? c.appended : std::min(c.max, c.appended);
    SCOPED_TRACE("max " + std::to_string(c.max) + ", appended " + std::to_string(c.appended));
    ASSERT_EQ(lines.Count(), kept);
    EXPECT_EQ(removed, c.appended - kept);
    EXPECT_EQ(lines.Removed(), c.appended - kept);
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(lines.Line(i), Numbered(c.appended - kept + i)) << i;
  }
}

TEST(LogLinesTest, LoweringTheBoundRemovesTheOldest) {
  TLogLines lines(0);
  for (size_t i = 0; i < 2500; ++i) lines.Append(Numbered(i));
  EXPECT_EQ(lines.SetMaxLines(1000), 1500u);
  ASSERT_EQ(lines.Count(), 1000u);
  EXPECT_EQ(lines.Line(0), Numbered(1500));
  EXPECT_EQ(lines.Line(999), Numbered(2499));
  lines.Append("new");
  EXPECT_EQ(lines.Line(0), Numbered(1501));
  EXPECT_EQ(lines.Line(999), "new");
  // Removing every line then appending starts a chunk of its own.
  EXPECT_EQ(lines.SetMaxLines(1), 999u);
  lines.Append("only");
  ASSERT_EQ(lines.Count(), 1u);
  EXPECT_EQ(lines.Line(0), "only");
}

class LogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view.setGeometry(8, 8, 312, 308);
    view.show();
    QApplication::clipboard()->clear();
  }
  // A point in the viewport on kept line Index (which must be in view), at x.
  QPoint At(size_t Index, int X) const {
    const int height = view.fontMetrics().lineSpacing();
    const int row = static_cast<int>(Index) - view.verticalScrollBar()->value();
    return {X, 4 + row * height + height / 2};
  }
  void Mouse(QEvent::Type Type, QPoint Point, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(Type, Point, view.viewport()->mapToGlobal(Point), Qt::LeftButton, buttons, Modifiers);
    QApplication::sendEvent(view.viewport(), &e);
  }
  void Key(int Code, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, Code, Modifiers);
    QApplication::sendEvent(&view, &e);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < view.LineCount(); ++i) out.emplace_back(view.Line(i));
    return out;
  }
  TLogView view;
};

TEST_F(LogViewTest, AppendedTextSplitsAtLineFeeds) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\n\nb"}, {"a", "", "b"}},
      {{"", "\n"}, {""}},
      {{"one\n", "two\n", "three\n"}, {"one", "two", "three"}},
      {{"no line feed"}, {"no line feed"}},
  };
  for (const Case& c : cases) {
    TLogView v;
    for (const std::string& p : c.pieces) v.AppendLines(p);
    std::vector<std::string> got;
    for (size_t i = 0; i < v.LineCount(); ++i) got.emplace_back(v.Line(i));
    EXPECT_EQ(got, c.lines) << c.pieces.front();
  }
  // Windows-1252 bytes read back as the characters they stand for.
  view.AppendLines("Cr\xe9me \x80 \x9c\nfin\n");
  EXPECT_EQ(view.toPlainText(), QString::fromUtf8("Créme € œ\nfin"));
}

TEST_F(LogViewTest, FollowsTheNewestLinesOrKeepsTheOnesInView) {
  view.SetMaximumLineCount(500);
  QScrollBar* bar = view.verticalScrollBar();
  std::string text;
  for (size_t i = 0; i < 1000; ++i) text += Numbered(i) + "\n";
  view.AppendLines(text);
  ASSERT_EQ(view.LineCount(), 500u);
  EXPECT_EQ(view.Line(0), Numbered(500));
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // the newest line is in view

  view.AppendLines("tail\n");
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(view.Line(499), "tail");

  // Scrolled back: the lines in view stay in view while older ones go.
  bar->setValue(300);
  const std::string shown(view.Line(300));
  view.AppendLines("x\ny\nz\n");
  EXPECT_EQ(bar->value(), 297);
  EXPECT_EQ(view.Line(static_cast<size_t>(bar->value())), shown);
  // Past the top, the first kept line is shown.
  bar->setValue(2);
  view.AppendLines("1\n2\n3\n4\n5\n");
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(LogViewTest, MouseSelectsAndTheKeysCopy) {
  view.AppendLines("Recu Requete : 1;GET;a\nRecu Requete : 2;GET;b\nDeconnexion de 127.0.0.1\n");
  EXPECT_FALSE(view.HasSelection());

  // From the left of line 0 to past the end of line 1.
  Mouse(QEvent::MouseButtonPress, At(0, 1));
  Mouse(QEvent::MouseMove, At(1, 300));
  Mouse(QEvent::MouseButtonRelease, At(1, 300));
  ASSERT_TRUE(view.HasSelection());
  EXPECT_EQ(view.SelectedText(), "Recu Requete : 1;GET;a\nRecu Requete : 2;GET;b");
  Key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "Recu Requete : 1;GET;a\nRecu Requete : 2;GET;b");

  // Shift-click extends from the same anchor; a column inside a line.
  const int inside = 4 + view.fontMetrics().horizontalAdvance("Deconnexion") + 1;
  Mouse(QEvent::MouseButtonPress, At(2, inside), Qt::ShiftModifier);
  Mouse(QEvent::MouseButtonRelease, At(2, inside), Qt::ShiftModifier);
  EXPECT_EQ(view.SelectedText(), "Recu Requete : 1;GET;a\nRecu Requete : 2;GET;b\nDeconnexion");

  // A double click takes the word under the pointer.
  Mouse(QEvent::MouseButtonDblClick, At(1, 4 + view.fontMetrics().horizontalAdvance("Recu Req")));
  EXPECT_EQ(view.SelectedText(), "Requete");

  // A click without a drag selects nothing.
  Mouse(QEvent::MouseButtonPress, At(1, inside));
  Mouse(QEvent::MouseButtonRelease, At(1, inside));
  EXPECT_FALSE(view.HasSelection());
  Key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "Recu Requete : 1;GET;a\nRecu Requete : 2;GET;b");

  Key(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(view.SelectedText(), view.toPlainText());
  Key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), view.toPlainText());
}

TEST_F(LogViewTest, SelectionEndsWithTheLinesItHeld) {
  view.SetMaximumLineCount(3);
  view.AppendLines("a1\nb2\nc3\n");
  Mouse(QEvent::MouseButtonPress, At(0, 1));
  Mouse(QEvent::MouseMove, At(1, 300));
  Mouse(QEvent::MouseButtonRelease, At(1, 300));
  EXPECT_EQ(view.SelectedText(), "a1\nb2");
  view.AppendLines("d4\n");  // a1 goes: the selection keeps what is left of it
  EXPECT_EQ(view.SelectedText(), "b2");
  view.AppendLines("e5\n");  // b2 goes too
  EXPECT_FALSE(view.HasSelection());
  EXPECT_EQ(view.SelectedText(), "");
}

TEST_F(LogViewTest, KeysScroll) {
  std::string text;
  for (size_t i = 0; i < 200; ++i) text += Numbered(i) + "\n";
  view.AppendLines(text);
  QScrollBar* bar = view.verticalScrollBar();
  const int last = bar->maximum();
  Key(Qt::Key_Home);
  EXPECT_EQ(bar->value(), 0);
  Key(Qt::Key_Down);
  EXPECT_EQ(bar->value(), 1);
  Key(Qt::Key_PageDown);
  EXPECT_EQ(bar->value(), 1 + bar->pageStep());
  Key(Qt::Key_End);
  EXPECT_EQ(bar->value(), last);
}

TEST_F(LogViewTest, AssistiveToolsReadItAsReadOnlyText) {
  view.AppendLines("Connexion de 127.0.0.1\nRecu Requete : 1;GET;a\n");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::EditableText);
  EXPECT_TRUE(a->state().readOnly);
  EXPECT_EQ(a->text(QAccessible::Value), view.toPlainText());
  QAccessibleTextInterface* t = a->textInterface();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->characterCount(), view.toPlainText().size());
  EXPECT_EQ(t->text(0, t->characterCount()), "Connexion de 127.0.0.1\nRecu Requete : 1;GET;a");
  EXPECT_EQ(t->selectionCount(), 0);
  // A selection from "Recu" to the end of the text.
  Mouse(QEvent::MouseButtonPress, At(1, 1));
  Mouse(QEvent::MouseMove, At(1, 300));
  int start = -1, end = -1;
  ASSERT_EQ(t->selectionCount(), 1);
  t->selection(0, &start, &end);
  EXPECT_EQ(t->text(start, end), "Recu Requete : 1;GET;a");
}

TEST_F(LogViewTest, WideLinesScrollSideways) {
  view.AppendLines("short\n");
  view.viewport()->grab();
  EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
  // The horizontal range follows the widest line drawn so far.
  view.AppendLines("Recu Requete : " + std::string(400, 'w') + "\n");
  view.viewport()->grab();
  const int wide = view.horizontalScrollBar()->maximum();
  EXPECT_GT(wide, view.fontMetrics().horizontalAdvance(QString(300, QLatin1Char('w'))));
  // Scrolled to its end, the line's last characters are under the pointer.
  view.horizontalScrollBar()->setValue(wide);
  Mouse(QEvent::MouseButtonPress, At(0, 1));
  Mouse(QEvent::MouseMove, At(1, view.viewport()->width() - 2));
  EXPECT_EQ(view.SelectedText(), "\nRecu Requete : " + QString(400, QLatin1Char('w')));
}

// The colours of the pixels of a grabbed view, counted by kind.
struct TPixels {
  int text = 0, highlight = 0;
};
TPixels CountPixels(const QImage& Image, const QPalette& Palette) {
  TPixels count;
  const QRgb base = Palette.color(QPalette::Base).rgb();
  const QRgb highlight = Palette.color(QPalette::Highlight).rgb();
  for (int y = 0; y < Image.height(); ++y)
    for (int x = 0; x < Image.width(); ++x) {
      const QRgb p = Image.pixel(x, y);
      if (p == highlight)
        ++count.highlight;
      else if (p != base && qGray(p) < 128)
        ++count.text;
    }
  return count;
}

TEST_F(LogViewTest, DrawsTheLinesAndTheSelection) {
  const QImage empty = view.viewport()->grab().toImage();
  const TPixels none = CountPixels(empty, view.palette());
  EXPECT_EQ(none.text, 0);
  view.AppendLines("Connexion de 127.0.0.1\nRecu Requete : 1;GET;articles\n");
  const TPixels drawn = CountPixels(view.viewport()->grab().toImage(), view.palette());
  EXPECT_GT(drawn.text, 50);
  EXPECT_EQ(drawn.highlight, 0);
  Key(Qt::Key_A, Qt::ControlModifier);
  const TPixels selected = CountPixels(view.viewport()->grab().toImage(), view.palette());
  EXPECT_GT(selected.highlight, 200);
}

}  // namespace
}  // namespace orvane
