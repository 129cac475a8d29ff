// The full reader's memory: what it holds of the file while it reads one.
// This program counts every byte its heap gives out through operator new
// (the parser's own buffer comes from malloc and is the same for every
// document), so that a test can tell the most the reader held at once.
#include "core/orvanexml_expat.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/orvanexml_reader.h"

namespace {

std::atomic<size_t> gLive{0};  // bytes given out through operator new and not yet given back
std::atomic<size_t> gPeak{0};  // the most of gLive since the last ResetPeak

void* Allocate(size_t Size) {
  void* p = std::malloc(Size ? Size : 1);
  if (!p) return nullptr;
  const size_t live = gLive += malloc_usable_size(p);
  for (size_t peak = gPeak; live > peak && !gPeak.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void Release(void* P) {
  if (!P) return;
  gLive -= malloc_usable_size(P);
  std::free(P);
}

// The heap's bytes at the moment, from which the next peak counts.
size_t ResetPeak() {
  gPeak = gLive.load();
  return gLive;
}

}  // namespace

void* operator new(size_t Size) {
  if (void* p = Allocate(Size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t Size) { return operator new(Size); }
void* operator new(size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size); }
void* operator new[](size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size); }
void operator delete(void* P) noexcept { Release(P); }
void operator delete[](void* P) noexcept { Release(P); }
void operator delete(void* P, size_t) noexcept { Release(P); }
void operator delete[](void* P, size_t) noexcept { Release(P); }
void operator delete(void* P, const std::nothrow_t&) noexcept { Release(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { Release(P); }

namespace orvane {
namespace {

// The most heap the reader of the store's start (the quick reader, then the
// full one from the file's start) held at once beyond what it began with,
// reading Text from a source of pieces as a file gives them; Last: the name
// of the document element's last child.
size_t PeakOfRead(const std::string& Text, const char* Last) {
  std::string_view rest = Text;
  const TXmlSource source = [&](char* Buffer, size_t Capacity) {
    const size_t n = std::min(Capacity, rest.size());
    std::memcpy(Buffer, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  };
  const TXmlRewind rewind = [&] { rest = Text; };
  pugi::xml_document doc;
  const size_t before = ResetPeak();
  const std::optional<TXmlFault> fault = ReadXmlDocument(source, doc, rewind);
  const size_t peak = gPeak - before;
  EXPECT_FALSE(fault.has_value()) << fault->Line << ":" << fault->Column << " " << fault->Description;
  EXPECT_STREQ(doc.document_element().last_child().name(), Last);
  return peak;
}

// A document whose names hold characters of the fifth edition of XML 1.0
// that the parser takes only with placeholders is read in pieces as every
// other: what the reader holds at once does not grow with the file, and
// stays within a few of the parser's pieces of what the same document
// without such a name needs. Such a name is in the last element, so that
// every pass reads the whole file.
TEST(OrvaneXmlExpatTest, NamesOfTheFifthEditionAreReadWithoutHoldingTheFile) {
  std::string body;
  while (body.size() < 4 * CONST_XML_READ_PIECE) body += "<a>1</a>\n";
  const size_t plain = PeakOfRead("<r>" + body + "<cab/></r>", "cab");
  const size_t fifth = PeakOfRead("<r>" + body + "<c\xE2\x82\xAC/></r>", "c\xE2\x82\xAC");
  EXPECT_LE(fifth, plain + 2 * CONST_XML_READ_PIECE)
      << "held " << fifth << " bytes at once for a file of " << body.size() << " (" << plain
      << " without such a name)";
}

}  // namespace
}  // namespace orvane
