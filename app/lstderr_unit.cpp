#include "app/lstderr_unit.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace orvane {

struct TStderrWriter::TState {
  explicit TState(int Fd, size_t Bound) : fFd(Fd), fBound(Bound) {}

  const int fFd;
  const size_t fBound;
  std::mutex fMutex;
  std::condition_variable fWake;     // the thread: lines to write, or the end
  std::condition_variable fWritten;  // Drain: the thread has written what it held
  std::string fPending;              // taken, not yet handed to the thread
  size_t fInFlight = 0;              // bytes the thread is writing now
  uint64_t fDroppedSinceNote = 0;    // dropped, not yet told by a note
  uint64_t fDroppedTotal = 0;
  bool fStop = false;

  // Appends the note of the lines dropped when it fits with Room more
  // bytes after it. Under fMutex.
  bool NoteDropped(size_t Room) {
    const std::string note = DroppedNote(fDroppedSinceNote);
    if (fPending.size() + fInFlight + note.size() + Room > fBound) return false;
    fPending += note;
    fDroppedSinceNote = 0;
    return true;
  }

  // Writes all of Bytes to fFd, waiting while the descriptor is full when
  // another writer has made it non-blocking. A write that fails otherwise
  // (no reader any more) drops the rest: there is nowhere else to put it.
  void WriteAll(const std::string& Bytes) const {
    size_t done = 0;
    while (done < Bytes.size()) {
      const ssize_t n = ::write(fFd, Bytes.data() + done, Bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fFd, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else {
        return;
      }
    }
  }

  void Run() {
    std::unique_lock lock(fMutex);
    for (;;) {
      fWake.wait(lock, [this] { return fStop || !fPending.empty(); });
      if (fPending.empty()) return;  // stopped, nothing left
      std::string chunk;
      chunk.swap(fPending);
      fInFlight = chunk.size();
      lock.unlock();
      WriteAll(chunk);
      lock.lock();
      fInFlight = 0;
      // The reader has caught up with everything taken: the lines dropped
      // meanwhile are told now, not only when a next line comes.
      if (fPending.empty() && fDroppedSinceNote > 0) NoteDropped(0);
      if (fPending.empty()) fWritten.notify_all();
    }
  }
};

TStderrWriter::TStderrWriter(int Fd, size_t Bound) : fState(std::make_shared<TState>(Fd, Bound)) {
  std::thread([state = fState] { state->Run(); }).detach();
}

TStderrWriter::~TStderrWriter() {
  Drain(CONST_STDERR_EXIT_DRAIN);
  std::lock_guard lock(fState->fMutex);
  fState->fStop = true;
  fState->fWake.notify_all();
}

void TStderrWriter::Write(std::string_view Lines) {
  TState& s = *fState;
  bool taken = false;
  {
    std::lock_guard lock(s.fMutex);
    while (!Lines.empty()) {
      const size_t end = Lines.find('\n');
      const std::string_view line = Lines.substr(0, end);
      Lines.remove_prefix(end == std::string_view::npos ? Lines.size() : end + 1);
      const size_t size = line.size() + 1;
      if (s.fDroppedSinceNote > 0 && !s.NoteDropped(size)) {
        ++s.fDroppedSinceNote;
        ++s.fDroppedTotal;
        continue;
      }
      if (s.fPending.size() + s.fInFlight + size > s.fBound) {
        ++s.fDroppedSinceNote;
        ++s.fDroppedTotal;
        continue;
      }
      s.fPending.append(line).append(1, '\n');
      taken = true;
    }
  }
  if (taken) s.fWake.notify_one();
}

bool TStderrWriter::Drain(std::chrono::milliseconds Timeout) {
  TState& s = *fState;
  std::unique_lock lock(s.fMutex);
  return s.fWritten.wait_for(lock, Timeout, [&s] { return s.fPending.empty() && s.fInFlight == 0; });
}

uint64_t TStderrWriter::DroppedLines() const {
  std::lock_guard lock(fState->fMutex);
  return fState->fDroppedTotal;
}

std::string TStderrWriter::DroppedNote(uint64_t Count) {
  return "... " + std::to_string(Count) + " lines dropped\n";
}

namespace {
std::atomic<TStderrWriter*> gStandardError = nullptr;
}  // namespace

void WriteStandardErrorAsync(std::string_view Lines) {
  static std::once_flag made;
  std::call_once(made, [] {
    // Never destroyed: lines may still be written from static destructors,
    // and a thread blocked on a stopped reader must find its state alive.
    gStandardError = new TStderrWriter(STDERR_FILENO);
    std::atexit([] { DrainStandardErrorAsync(CONST_STDERR_EXIT_DRAIN); });
  });
  gStandardError.load()->Write(Lines);
}

bool DrainStandardErrorAsync(std::chrono::milliseconds Timeout) {
  TStderrWriter* const writer = gStandardError;
  return writer == nullptr || writer->Drain(Timeout);
}

uint64_t StandardErrorDroppedLines() {
  TStderrWriter* const writer = gStandardError;
  return writer == nullptr ? 0 : writer->DroppedLines();
}

}  // namespace orvane
