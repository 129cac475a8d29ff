/*
 * Wraps epoll so that callers deal only in descriptors, masks and the pointer each descriptor was
 * watched with. One function translates a mask into kernel events, and the poll translates them
 * back without waiting.
 */
#include "app/lreadiness_unit.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvane {

int ReadySetCreate() { return ::epoll_create1(EPOLL_CLOEXEC); }

bool ReadySetWatch(int Set, int Fd, void* Data, unsigned Mask, bool Watched) {
  epoll_event event{};
  event.events = ((Mask & CONST_READY_READ) ? EPOLLIN : 0u) | ((Mask & CONST_READY_WRITE) ? EPOLLOUT : 0u) |
                 ((Mask & CONST_READY_EDGES) ? EPOLLET | EPOLLRDHUP : 0u);
  event.data.ptr = Data;
  return ::epoll_ctl(Set, Watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, Fd, &event) == 0;
}

void ReadySetForget(int Set, int Fd) { ::epoll_ctl(Set, EPOLL_CTL_DEL, Fd, nullptr); }

int ReadySetPoll(int Set, TReady* Out, int Max) {
  epoll_event events[CONST_READY_POLL_MAX];
  int n;
  do {
    n = ::epoll_wait(Set, events, std::min(Max, CONST_READY_POLL_MAX), 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    const uint32_t e = events[i].events;
    Out[i].Data = events[i].data.ptr;
    // A hang-up or error counts as both readable and writable, so a caller waiting for either
    // learns of it. EPOLLRDHUP alone gives 1 + 8 = 9, EPOLLHUP gives 1 + 2 + 8 = 11.
    Out[i].Mask = ((e & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ? CONST_READY_READ : 0u) |
                  ((e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ? CONST_READY_WRITE : 0u) |
                  ((e & (EPOLLHUP | EPOLLRDHUP)) ? CONST_READY_PEER_CLOSED : 0u);
  }
  return std::max(n, 0);
}

}  // namespace orvane
