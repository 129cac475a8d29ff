// Lines for the standard error that never hold the event loop.
//
// A reader of the standard error may be slow or stopped (a pager, a full
// journald, a terminal on hold), and a write to it would then wait for as
// long as the reader takes. The descriptor's own mode is shared with every
// other writer of the same file (the shell's terminal, the service manager's
// stream), so it is never made non-blocking; instead the lines are handed to
// a writer thread through a buffer of a fixed bound. Write only copies into
// that buffer: past the bound a line is dropped and counted, and once the
// reader has caught up (the buffer holds the line again) the line
// "... N lines dropped" is written before the next one, so that whoever
// reads the stream knows lines are missing there and how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

// The bound of the lines waiting for the standard error, those being written
// included: enough for the log of many turns under load, little memory.
inline constexpr size_t CONST_STDERR_BUFFER_BYTES = size_t{1} << 20;

// How long the end of the process waits for the lines still buffered to be
// written (a stopped reader must not keep a process from ending).
inline constexpr std::chrono::milliseconds CONST_STDERR_EXIT_DRAIN{1000};

class TStderrWriter {
 public:
  // Writes to the descriptor Fd, which must stay open while the writer
  // lives (and, when the destructor gives up waiting, for the life of the
  // process). Bound: the most bytes waiting at once.
  explicit TStderrWriter(int Fd, size_t Bound = CONST_STDERR_BUFFER_BYTES);
  // Waits up to CONST_STDERR_EXIT_DRAIN for what is buffered to be written;
  // a writer thread still blocked after that is left to end on its own.
  ~TStderrWriter();
  TStderrWriter(const TStderrWriter&) = delete;
  TStderrWriter& operator=(const TStderrWriter&) = delete;

  // Takes Lines, whole lines each ending with '\n' (a last line without one
  // gets it), in order; returns at once. A line that does not fit in what is
  // left of the bound is dropped and counted; the note of the lines dropped
  // goes before the first line taken after them, or is written on its own
  // once everything before it has been written.
  void Write(std::string_view Lines);

  // Waits until everything taken so far has been written (or failed to be)
  // or Timeout has passed; true when it has.
  bool Drain(std::chrono::milliseconds Timeout);

  // The lines dropped since the writer was made.
  uint64_t DroppedLines() const;

  // The note written after Count dropped lines, with its line end.
  static std::string DroppedNote(uint64_t Count);

 private:
  struct TState;
  std::shared_ptr<TState> fState;  // shared with the writer thread
};

// Writes Lines to the process's standard error through the process's one
// TStderrWriter on descriptor 2, made (with its thread) on the first call;
// at the process's normal end it is drained for at most
// CONST_STDERR_EXIT_DRAIN.
void WriteStandardErrorAsync(std::string_view Lines);

// Waits until every line handed to WriteStandardErrorAsync has been written,
// or Timeout has passed; true when it has (also when none ever was).
bool DrainStandardErrorAsync(std::chrono::milliseconds Timeout);

// The lines WriteStandardErrorAsync has dropped since the start.
uint64_t StandardErrorDroppedLines();

}  // namespace orvane
