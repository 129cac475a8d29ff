// The readiness set: the descriptors the endpoint watches, and which of them
// can be read or written now. These four functions are the only code that
// names the kernel's interface (epoll); the endpoint sees descriptors, masks
// and the data it watched each descriptor with.
//
// A descriptor watched by level (the listening socket) is reported at every
// poll while it is ready, so what one turn leaves is taken at the next. One
// watched by edges (a connection) is reported once each time something new
// comes (bytes, room to send, the peer's close), and again whenever what it
// is watched for changes, if it is ready then; a poll that reports it costs
// nothing at the next one. So whoever leaves something behind asks for the
// report again (a read that filled its room), and a close reported with bytes
// before it is read to its end at once. A closed or reset peer is reported
// whatever a descriptor is watched for: not reading a descriptor means taking
// it out of the set.
#pragma once

namespace orvane {

// What a descriptor is watched for (CONST_READY_READ, CONST_READY_WRITE, with
// CONST_READY_EDGES to be watched by edges), and what a poll reports
// (CONST_READY_READ and CONST_READY_WRITE, both on a close or an error, and
// CONST_READY_PEER_CLOSED).
inline constexpr unsigned CONST_READY_READ = 1;
inline constexpr unsigned CONST_READY_WRITE = 2;
inline constexpr unsigned CONST_READY_EDGES = 4;
// The peer has closed, or shut down its sending side.
inline constexpr unsigned CONST_READY_PEER_CLOSED = 8;
// The most descriptors one poll reports.
inline constexpr int CONST_READY_POLL_MAX = 128;

// One descriptor a poll found ready.
struct TReady {
  void* Data;     // what the descriptor was watched with
  unsigned Mask;  // what it is ready for, as above
};

// A new, empty readiness set: a descriptor (closed on exec, and released with
// close()), or -1.
int ReadySetCreate();

// Watches Fd for Mask (CONST_READY_READ, CONST_READY_WRITE, not 0; with
// CONST_READY_EDGES, by edges), reported with Data. Watched tells whether Fd
// is in the set already: it is then only changed, and reported at the next
// poll if it is ready. False when the kernel refuses (no memory).
bool ReadySetWatch(int Set, int Fd, void* Data, unsigned Mask, bool Watched);

// Takes Fd out of the set.
void ReadySetForget(int Set, int Fd);

// Fills Out with at most Max (at most CONST_READY_POLL_MAX) ready descriptors,
// without waiting; returns how many (0 on failure).
int ReadySetPoll(int Set, TReady* Out, int Max);

}  // namespace orvane
