#include "app/lapplication_unit.h"

#include <malloc.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QtGlobal>

namespace orvane {

void PrepareApplication() {
  // Blocks of CONST_OWN_PAGES_FROM bytes and more get pages of their own,
  // given back when they are freed. The C library otherwise raises that size
  // to the largest block freed so far (the file's bytes, once read): the
  // blocks after it then come from the heap, which cannot give back what
  // lies below its top. The size is not lower because below a few MiB the
  // many mid-size blocks of an import or a start-up would each take fresh
  // pages, which the kernel must clear.
  mallopt(M_MMAP_THRESHOLD, CONST_OWN_PAGES_FROM);
  mallopt(M_TRIM_THRESHOLD, CONST_HEAP_KEPT_FREE);
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

namespace {
int gHeapKeptFreeDepth = 0;  // the THeapKeptFree objects that exist (one thread)
}  // namespace

THeapKeptFree::THeapKeptFree() {
  if (gHeapKeptFreeDepth++ == 0) mallopt(M_TRIM_THRESHOLD, CONST_HEAP_KEPT_FREE_BUSY);
}

THeapKeptFree::~THeapKeptFree() {
  if (--gHeapKeptFreeDepth == 0) mallopt(M_TRIM_THRESHOLD, CONST_HEAP_KEPT_FREE);
}

}  // namespace orvane
