// What the fuzz targets share: a messenger sink that drops every report (a
// report must never block a run), a private folder for the files a target
// writes, the comparison of two documents (as XML can hold them, or node for
// node), and the full reader of a document file fed in pieces.
//
// A broken invariant calls FuzzFail, which prints what broke and aborts:
// libFuzzer then keeps the input as a crash.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/ltrace_unit.h"
#include "core/orvanexml_expat.h"

namespace orvane::fuzz {

[[noreturn]] inline void FuzzFail(const std::string& What) {
  std::fprintf(stderr, "\n*** invariant broken: %s\n", What.c_str());
  std::fflush(stderr);
  abort();
}

#define ORVANE_FUZZ_CHECK(cond, what)                                          \
  do {                                                                         \
    if (!(cond)) ::orvane::fuzz::FuzzFail(std::string(#cond) + ": " + (what)); \
  } while (0)

// Drops every report; counts the boxes, so a target can require none.
class TDroppingSink : public TMessengerSink {
 public:
  bool HasTrace() const override { return false; }
  void TraceLine(const std::string&) override {}
  void RefreshTrace() override {}
  void ShowBox(const std::string&) override { ++Boxes; }
  long Boxes = 0;
};

// Installs the dropping sink once for the whole process and returns it.
inline TDroppingSink& DroppingSink() {
  static TDroppingSink sink;
  static const bool installed = (SetMessengerSink(&sink), true);
  (void)installed;
  return sink;
}

// A folder of this process under $TMPDIR (else /tmp), made on first use and
// removed at exit. scripts/fuzz.sh points TMPDIR at a memory file system:
// the store syncs every file it writes, which is slow on a disk.
inline const std::string& ProcessFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/orvane_fuzz_XXXXXX";
    if (!mkdtemp(templ.data())) FuzzFail("cannot create a folder from " + templ);
    return templ;
  }();
  static const bool registered = (std::atexit([] {
                                    std::error_code ec;
                                    std::filesystem::remove_all(folder, ec);
                                  }),
                                  true);
  (void)registered;
  return folder;
}

inline std::string TempFile(const std::string& Name) { return ProcessFolder() + "/" + Name; }

inline void WriteBytes(const std::string& Path, const uint8_t* Data, size_t Size) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  if (!out.flush()) FuzzFail("cannot write " + Path);
}

inline std::string ReadBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) FuzzFail("cannot read " + Path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A text node as the file sees it: a text, or a CDATA section that the writer
// must write as text (it holds a CR or "]]>").
inline bool IsWrittenAsText(pugi::xml_node Node) {
  if (Node.type() == pugi::node_pcdata) return true;
  if (Node.type() != pugi::node_cdata) return false;
  const std::string_view v = Node.value();
  return v.find('\r') != std::string_view::npos || v.find("]]>") != std::string_view::npos;
}

inline void AppendCounted(std::string& Out, std::string_view Text) {
  Out += std::to_string(Text.size());
  Out += ':';
  Out += Text;
}

// Every node below Root in document order, a line each, with its depth, kind,
// name, value and attributes; MergeTexts: adjacent texts (as the file sees
// them) are one line, and an empty text none. No recursion: fuzzed
// documents can be deep.
inline std::string Dump(pugi::xml_node Root, bool MergeTexts) {
  std::string out;
  size_t depth = 0;
  pugi::xml_node n = Root.first_child();
  while (n) {
    pugi::xml_node last = n;
    if (MergeTexts && IsWrittenAsText(n)) {
      std::string text = n.value();
      while (last.next_sibling() && IsWrittenAsText(last.next_sibling())) {
        last = last.next_sibling();
        text += last.value();
      }
      if (!text.empty()) {
        out += std::to_string(depth) + " text ";
        AppendCounted(out, text);
        out += '\n';
      }
    } else {
      out += std::to_string(depth) + " " + std::to_string(n.type()) + " ";
      AppendCounted(out, n.name());
      out += ' ';
      AppendCounted(out, n.value());
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        out += " @";
        AppendCounted(out, a.name());
        out += '=';
        AppendCounted(out, a.value());
      }
      out += '\n';
      if (n.first_child()) {
        ++depth;
        n = n.first_child();
        continue;
      }
    }
    n = last;
    while (!n.next_sibling() && depth > 0) {
      n = n.parent();
      --depth;
    }
    n = n.next_sibling();
  }
  return out;
}

// The document below Root as an XML file can hold it: adjacent texts are one
// text (a reader merges them) and an empty text is no node (XML has no way to
// write one). Two documents with the same outline hold the same data.
inline std::string Outline(pugi::xml_node Root) { return Dump(Root, true); }

// Every node below Root, one by one: two readers that build the same tree
// give the same dump.
inline std::string NodeByNode(pugi::xml_node Root) { return Dump(Root, false); }

// The full reader (ReadExpatXmlDocument) of File given to it Piece bytes at
// a time.
inline std::optional<TXmlFault> ReadInPieces(std::string_view File, pugi::xml_document& Document,
                                             size_t Piece) {
  std::string_view rest = File;
  return ReadExpatXmlDocument(
      [&](char* Buffer, size_t Capacity) {
        const size_t n = std::min({Capacity, rest.size(), Piece});
        std::memcpy(Buffer, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      },
      Document, [&] { rest = File; });
}

}  // namespace orvane::fuzz
