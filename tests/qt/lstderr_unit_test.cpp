// The standard error's writer: lines go out whole and in order; a stopped
// reader never holds the writer, the lines past the bound are dropped,
// counted and told once the reader catches up; a descriptor that another
// writer made non-blocking loses nothing; a reader that is gone costs nothing.
#include "app/lstderr_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end the writer under test gets, with the smallest
// buffer the system allows, so that a stopped reader is felt at once.
struct TPipe {
  int Read = -1;
  int Write = -1;
  TPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      Read = fds[0];
      Write = fds[1];
      ::fcntl(Write, F_SETPIPE_SZ, 4096);
    }
  }
  ~TPipe() {
    if (Read >= 0) ::close(Read);
    if (Write >= 0) ::close(Write);
  }
  // Reads until Writer has written all it took, then what is left.
  std::string ReadAll(TStderrWriter& Writer) {
    std::string out;
    const int flags = ::fcntl(Read, F_GETFL);
    ::fcntl(Read, F_SETFL, flags | O_NONBLOCK);
    char buffer[65536];
    for (;;) {
      const bool drained = Writer.Drain(10ms);
      ssize_t n;
      while ((n = ::read(Read, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
      if (drained && n < 0) break;
    }
    ::fcntl(Read, F_SETFL, flags);
    return out;
  }
};

// N lines of Width bytes each, the line end included, numbered from First.
std::string Lines(int First, int N, size_t Width) {
  std::string out;
  for (int i = First; i < First + N; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(Width - 1, 'x');
    out += line + '\n';
  }
  return out;
}

TEST(StderrWriterTest, LinesGoOutWholeAndInOrder) {
  TPipe pipe;
  ASSERT_GE(pipe.Write, 0);
  const int flags = ::fcntl(pipe.Write, F_GETFL);
  TStderrWriter writer(pipe.Write);
  std::string expected;
  const std::vector<std::string> writes = {"one\n", "two\nthree\n", "a last line without its end", "\n", ""};
  for (const std::string& w : writes) writer.Write(w);
  EXPECT_EQ(pipe.ReadAll(writer), "one\ntwo\nthree\na last line without its end\n\n");
  EXPECT_EQ(writer.DroppedLines(), 0u);
  EXPECT_EQ(::fcntl(pipe.Write, F_GETFL), flags) << "the descriptor's mode is left as it was";
}

// The reader stops; Write still returns (a writer that waited would hang
// this test), keeps what fits in the bound and drops the rest; once the
// reader reads, the kept lines come, then the note, then the lines written
// after it. A second stall is told with its own count.
TEST(StderrWriterTest, PastTheBoundLinesAreDroppedCountedAndTold) {
  TPipe pipe;
  ASSERT_GE(pipe.Write, 0);
  const size_t kBound = 64 * 1024;
  const size_t kWidth = 100;
  const int kKept = static_cast<int>(kBound / kWidth);
  TStderrWriter writer(pipe.Write, kBound);
  // One call: the thread takes nothing in the middle of it, so exactly the
  // lines within the bound are kept.
  writer.Write(Lines(0, kKept + 500, kWidth));
  EXPECT_EQ(writer.DroppedLines(), 500u);
  EXPECT_FALSE(writer.Drain(50ms)) << "nobody reads: still waiting";
  std::string got = pipe.ReadAll(writer);
  writer.Write("after\n");
  got += pipe.ReadAll(writer);
  EXPECT_EQ(got, Lines(0, kKept, kWidth) + "... 500 lines dropped\nafter\n");

  writer.Write(Lines(0, kKept + 7, kWidth));
  writer.Write(Lines(kKept + 7, 3, kWidth));  // dropped too: no room yet
  EXPECT_EQ(writer.DroppedLines(), 510u);
  EXPECT_EQ(pipe.ReadAll(writer), Lines(0, kKept, kWidth) + TStderrWriter::DroppedNote(10));
}

// Another writer of the same file made it non-blocking: a full pipe makes
// the write wait for room, it never drops what it has taken.
TEST(StderrWriterTest, ANonBlockingDescriptorLosesNothing) {
  TPipe pipe;
  ASSERT_GE(pipe.Write, 0);
  ::fcntl(pipe.Write, F_SETFL, ::fcntl(pipe.Write, F_GETFL) | O_NONBLOCK);
  TStderrWriter writer(pipe.Write);
  const std::string lines = Lines(0, 2000, 80);  // far more than the pipe holds
  writer.Write(lines);
  EXPECT_EQ(pipe.ReadAll(writer), lines);
  EXPECT_EQ(writer.DroppedLines(), 0u);
}

// The reader has gone: each write fails, and the writer neither waits nor
// ends the process.
TEST(StderrWriterTest, AReaderThatIsGoneCostsNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  TPipe pipe;
  ASSERT_GE(pipe.Write, 0);
  ::close(pipe.Read);
  pipe.Read = -1;
  TStderrWriter writer(pipe.Write);
  for (int i = 0; i < 100; ++i) writer.Write(Lines(i, 1, 50));
  EXPECT_TRUE(writer.Drain(10s));
}

}  // namespace
}  // namespace orvane
