// The application's messenger sink and the trace window: boxes show the
// joined line converted from Windows-1252 as plain text; trace lines reach
// the trace window only when it exists; in log mode a box is a line of the
// standard error instead, converted the same way, the trace unchanged.
#include "app/ltrace_form_unit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>

#include "app/lhandler_guard_unit.h"
#include "common/ltrace_unit.h"
#include "tests/qt/lstderr_capture.h"
#include "tests/qt/qt_test_support.h"

namespace orvane {
namespace {

using testing::BoxCloser;
using testing::TStderrCapture;

// The tests share two globals, Trace_Form and the BoxCloser() record. Each test needs Trace_Form
// null at its start, which TearDown restores.
class TraceSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { BoxCloser().texts.clear(); }
  void TearDown() override {
    // A test's OnBox lambda captures that test's locals by reference, so it must not outlive the
    // test body.
    BoxCloser().OnBox = nullptr;
    // Deleting null does nothing, so tests that never create the window end here too.
    delete Trace_Form;
    Trace_Form = nullptr;
  }
  static std::vector<std::string> MemoLines() {
    const QString text = Trace_Form->Trace_Memo->toPlainText();
    std::vector<std::string> lines;
    // Splitting an empty string gives one empty element, so without this return a blank memo would
    // count as one line.
    if (Trace_Form->Trace_Memo->document()->isEmpty()) return lines;
    for (const QString& l : text.split(QLatin1Char('\n'))) lines.push_back(l.toStdString());
    return lines;
  }
};

TEST_F(TraceSinkTest, WithoutTraceWindowOnlyBoxesShow) {
  ASSERT_EQ(Trace_Form, nullptr);
  M.Mess("m");
  M.Warning("w");
  M.Refresh();
  EXPECT_TRUE(BoxCloser().texts.empty());
  M.Error("caf\xe9", 5);  // Windows-1252 e acute
  M.Show(42);
  // The single byte e9 comes out as UTF-8 c3 a9, and the two arguments are joined by a space.
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"caf\xc3\xa9 5", "42"}));
}

TEST_F(TraceSinkTest, BoxShowsMarkupAsPlainText) {
  // Starting from RichText makes the last check fail if no box ever calls OnBox.
  Qt::TextFormat format = Qt::RichText;
  BoxCloser().OnBox = [&](QMessageBox* box) { format = box->textFormat(); };
  M.Show("<b>a</b>");
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"<b>a</b>"}));
  EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(TraceSinkTest, WithTraceWindowLinesGoToTraceMemo) {
  Trace_Form = new TTrace_Form;
  M.Mess("\xe0 la");
  M.Warning("w");
  M.Error("e");
  M.Show(42);
  M.Refresh();
  // Warning and Error each add a heading line before their text; the box gets Error's text without
  // the heading, and Show leaves the memo untouched.
  EXPECT_EQ(MemoLines(), (std::vector<std::string>{"\xc3\xa0 la", "Warning : ", "w", "Error : ", "e"}));
  EXPECT_EQ(BoxCloser().texts, (std::vector<std::string>{"e", "42"}));
}

TEST_F(TraceSinkTest, InLogModeABoxIsALineOfTheStandardError) {
  Trace_Form = new TTrace_Form;
  std::string text;
  {
    TStderrCapture capture;
    SetReportsToLog(true);
    M.Error("caf\xe9", 5);
    M.Show("\x81 <b>a</b>");
    SetReportsToLog(false);
    text = capture.Text();
  }
  EXPECT_TRUE(BoxCloser().texts.empty());
  EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Error : ", "caf\xc3\xa9 5"}));
  // Each line without its time, HH:MM:SS.
  std::string untimed;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    ASSERT_NE(end, std::string::npos) << text;
    ASSERT_GE(end - from, 8u) << text;
    untimed += text.substr(from + 8, end + 1 - from - 8);
    from = end + 1;
  }
  EXPECT_EQ(untimed, " report: caf\xc3\xa9 5\n report: \\x81 <b>a</b>\n");
}

// Every trace line is a line of its own, an empty one included, even before
// any other text.
TEST_F(TraceSinkTest, EmptyTraceLinesAreLinesToo) {
  Trace_Form = new TTrace_Form;
  M.Mess("");
  M.Mess("", "");
  M.Mess("x");
  M.Warning("w");
  // Two empty arguments still give one empty line, with no separating space left in it.
  EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "", "x", "Warning : ", "w"}));
}

TEST_F(TraceSinkTest, TraceWindowLayout) {
  Trace_Form = new TTrace_Form;
  EXPECT_EQ(Trace_Form->windowTitle(), "Trace");
  EXPECT_EQ(Trace_Form->pos(), QPoint(750, 95));
  EXPECT_EQ(Trace_Form->size(), QSize(272, 527));
  EXPECT_EQ(Trace_Form->Trace_Memo->geometry(), QRect(7, 144, 257, 376));
  EXPECT_EQ(Trace_Form->Trace_Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Trace_Form->Trace_Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  for (int i = 1; i <= 10; ++i) {
    const QString name = QStringLiteral("Label%1").arg(i);
    auto* label = Trace_Form->findChild<QLabel*>(name);
    // Stops the test before a missing label is dereferenced below.
    ASSERT_NE(label, nullptr) << name.toStdString();
    EXPECT_EQ(label->text(), name);
  }
}

}  // namespace
}  // namespace orvane
