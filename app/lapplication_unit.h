// What the process sets up before its application object exists; the program
// entry and the test programs that run the window call it alike.
#pragma once

namespace orvane {

// Qt's own event dispatcher rather than GLib's: a turn of its loop costs
// less, and the loop turns for every batch of requests. A value the caller
// already set is kept.
//
// Every client connection takes a descriptor: the soft limit of open files
// is raised to the hard one, as far as the system lets it.
//
// Memory blocks of CONST_OWN_PAGES_FROM bytes and more are given pages of
// their own, returned to the system when freed; the heap gives back what is
// free at its top past CONST_HEAP_KEPT_FREE bytes.
void PrepareApplication();

inline constexpr int CONST_OWN_PAGES_FROM = 8 * 1024 * 1024;
inline constexpr int CONST_HEAP_KEPT_FREE = 128 * 1024;

// What the heap keeps free at its top while a THeapKeptFree exists.
inline constexpr int CONST_HEAP_KEPT_FREE_BUSY = 64 * 1024 * 1024;

// While one exists, the heap keeps up to CONST_HEAP_KEPT_FREE_BUSY bytes free
// at its top instead of giving them back: a job that frees large blocks and
// then allocates as much again (an import frees the table's sort buffers,
// then builds the document) reuses those pages instead of having the system
// clear new ones, for a peak of memory a little higher while it runs. Once
// the last one is gone the heap gives back as before. For the main thread
// only.
class THeapKeptFree {
 public:
  THeapKeptFree();
  ~THeapKeptFree();
  THeapKeptFree(const THeapKeptFree&) = delete;
  THeapKeptFree& operator=(const THeapKeptFree&) = delete;
};

}  // namespace orvane
