#include "core/orvanexml_plain.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/lcodepage_unit.h"
#include "core/orvanexml_names.h"

namespace orvane {

namespace {

// Classes of the bytes, for the loops that skip the common ones.
enum : uint8_t {
  kText = 1,       // character data that needs no second look: ASCII but "<&]", CR and controls
  kAttribute = 2,  // the same in a quoted value: ASCII but "<&\"'", tab, LF, CR and controls
  kSpace = 4,      // XML white space
  kNameStart = 8,  // an ASCII character a name may begin with
  kName = 16,      // an ASCII character a name may hold
  kComment = 32,   // ASCII of a comment, section or instruction but "-]?", CR and controls
  kLayout = 64,    // white space but CR
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    if (c != '<' && c != '&' && c != ']') t[c] |= kText;
    if (c != '<' && c != '&' && c != '"' && c != '\'') t[c] |= kAttribute;
    if (c != '-' && c != ']' && c != '?') t[c] |= kComment;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':') t[c] |= kNameStart | kName;
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') t[c] |= kName;
  }
  for (const unsigned char c : {'\t', '\n'}) t[c] |= kText | kComment;
  for (const unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
  for (const unsigned char c : {' ', '\t', '\n'}) t[c] |= kLayout;
  return t;
}();

inline uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

constexpr size_t CONST_MAX_ATTRIBUTES = 16;

// A file read from a source goes through a window of this many bytes at
// first (it stays in the processor's cache), filled again when less than
// CONST_WINDOW_LOW_WATER bytes are left at a boundary between two pieces of
// markup. A piece that does not fit makes the window twice as large.
constexpr size_t CONST_WINDOW_BYTES = size_t{1} << 20;
constexpr size_t CONST_WINDOW_LOW_WATER = size_t{64} << 10;
// The most bytes a step looks at past where it stops ("standalone").
constexpr size_t CONST_LOOKAHEAD = 16;

class TPlainReader {
 public:
  // The whole file at once.
  TPlainReader(std::string_view File, pugi::xml_document& Document)
      : p(File.data()), fEnd(File.data() + File.size()), fCurrent(Document), fSourceDone(true) {}

  // The file as Source gives it.
  TPlainReader(const TXmlSource& Source, pugi::xml_document& Document)
      : fCurrent(Document), fSource(&Source), fWindow(CONST_WINDOW_BYTES) {
    p = fEnd = fWindow.data();
  }

  // The file is read a step at a time: the declaration, then each piece of
  // markup with the text before it, then the end. A step that fails before
  // the end of the source is taken again with more of the file in view.
  bool Run() {
    if (!Step([&] { return Head(); })) return false;
    while (!fRootRead)
      if (!Step([&] { return PrologStep(); })) return false;
    while (fDepth > 0)
      if (!Step([&] { return ContentStep(); })) return false;
    while (!fDone)
      if (!Step([&] { return EpilogStep(); })) return false;
    return true;
  }

 private:
  template <typename TStep>
  bool Step(const TStep& Body) {
    if (!fSourceDone && static_cast<size_t>(fEnd - p) < CONST_WINDOW_LOW_WATER) Fill(false);
    for (;;) {
      const char* const from = p;
      pugi::xml_node current = fCurrent;
      const size_t depth = fDepth;
      const bool afterStartTag = fAfterStartTag;
      fAppended[0] = fAppended[1] = pugi::xml_node();
      if (Body()) return true;
      // Short of the window's end, the file is what fails.
      if (fSourceDone || static_cast<size_t>(fEnd - p) >= CONST_LOOKAHEAD) return false;
      // Undone, and taken again with more in view.
      for (const pugi::xml_node n : fAppended)
        if (n) current.remove_child(n);
      fCurrent = current;
      fDepth = depth;
      fAfterStartTag = afterStartTag;
      fRootRead = fDone = false;
      p = from;
      Fill(true);
    }
  }

  // Moves what is left to read to the window's start and fills the rest
  // from the source; Grow: the window first takes twice as many bytes.
  void Fill(bool Grow) {
    const size_t from = static_cast<size_t>(p - fWindow.data());
    const size_t left = static_cast<size_t>(fEnd - p);
    if (Grow && left * 2 > fWindow.size()) fWindow.resize(fWindow.size() * 2);
    std::memmove(fWindow.data(), fWindow.data() + from, left);
    size_t have = left;
    while (have < fWindow.size()) {
      const size_t n = (*fSource)(fWindow.data() + have, fWindow.size() - have);
      if (n == 0) {
        fSourceDone = true;
        break;
      }
      have += n;
    }
    p = fWindow.data();
    fEnd = p + have;
  }

  // A node appended by the current step.
  pugi::xml_node Appended(pugi::xml_node Node) {
    fAppended[fAppended[0] ? 1 : 0] = Node;
    return Node;
  }

  bool Head() {
    if (fEnd - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    return Declaration();
  }

  // White space and a piece of markup before the document element, or its
  // start tag.
  bool PrologStep() {
    SkipSpace();
    if (p == fEnd || *p != '<' || ++p == fEnd) return false;
    if (*p == '!') return Comment();
    if (*p == '?') return Instruction();
    if (!StartTag()) return false;
    fRootRead = true;
    return true;
  }

  // The text up to a piece of markup of the document element's content,
  // and that piece.
  bool ContentStep() {
    if (!Text() || p == fEnd) return false;
    switch (*p) {
      case '/': return EndTag();
      case '?': return Instruction();
      case '!': return fEnd - p > 2 && p[1] == '-' ? Comment() : Section();
      default: return StartTag();
    }
  }

  // White space and a piece of markup after the document element, or the
  // end of the file.
  bool EpilogStep() {
    SkipSpace();
    if (p == fEnd) return fDone = fSourceDone;
    if (*p != '<' || ++p == fEnd) return false;
    if (*p == '!') return Comment();
    return *p == '?' && Instruction();
  }

  bool At(std::string_view Text) const {
    return static_cast<size_t>(fEnd - p) >= Text.size() && std::memcmp(p, Text.data(), Text.size()) == 0;
  }

  // The first byte from From on that is not of Class, or fEnd. (A local
  // pointer: one stored in the reader would be written back at every byte.)
  const char* Skip(const char* From, uint8_t Class) const {
    const char* const end = fEnd;
    while (From != end && (ClassOf(*From) & Class)) ++From;
    return From;
  }

  // Skips white space; true when there was some.
  bool SkipSpace() {
    const char* from = p;
    p = Skip(p, kSpace);
    return p != from;
  }

  // Skips the character at p, a byte from 0x80 on: false unless it begins a
  // well-formed UTF-8 sequence of a character XML allows.
  bool SkipWideCharacter() {
    size_t i = 0;
    const char32_t c = NextUtf8CodePoint(std::string_view(p, static_cast<size_t>(fEnd - p)), i);
    p += i;
    return c != CONST_UTF8_INVALID && IsXmlChar(c);
  }

  // An ASCII name at p; false when there is none or a byte of a wider
  // character follows it (left to the full reader).
  bool Name(std::string_view& Out) {
    if (p == fEnd || !(ClassOf(*p) & kNameStart)) return false;
    const char* from = p;
    p = Skip(p + 1, kName);
    if (p != fEnd && static_cast<unsigned char>(*p) >= 0x80) return false;
    Out = std::string_view(from, static_cast<size_t>(p - from));
    return true;
  }

  // A name as pugixml takes it: ended by a NUL.
  const char* Terminated(std::string_view Name) {
    fName.assign(Name);
    return fName.c_str();
  }

  // S? "=" S? at p.
  bool Equals() {
    SkipSpace();
    if (p == fEnd || *p != '=') return false;
    ++p;
    SkipSpace();
    return true;
  }

  // A quoted value of the XML declaration, of the characters of Allowed.
  bool DeclarationValue(std::string_view& Out, const char* Allowed) {
    if (!Equals() || p == fEnd || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    const char* from = p;
    while (p != fEnd && *p != quote && *p != '\0' && std::strchr(Allowed, *p)) ++p;
    if (p == fEnd || *p != quote) return false;
    Out = std::string_view(from, static_cast<size_t>(p - from));
    ++p;
    return true;
  }

  // The XML declaration, if the file begins with one: version 1.x, encoding
  // UTF-8 if named.
  bool Declaration() {
    if (!At("<?xml") || fEnd - p < 6 || !(ClassOf(p[5]) & kSpace)) return true;
    p += 5;
    static constexpr const char* kDigits = "0123456789";
    static constexpr const char* kEncoding =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
    std::string_view value;
    SkipSpace();
    if (!At("version")) return false;
    p += 7;
    if (!DeclarationValue(value, "0123456789.") || value.size() < 3 || !value.starts_with("1.") ||
        value.find_first_not_of(kDigits, 2) != std::string_view::npos)
      return false;
    bool space = SkipSpace();
    if (At("encoding")) {
      if (!space) return false;
      p += 8;
      if (!DeclarationValue(value, kEncoding) || value.size() != 5) return false;
      for (size_t i = 0; i < 5; ++i)
        if ((value[i] | (i < 3 ? 0x20 : 0)) != "utf-8"[i]) return false;
      space = SkipSpace();
    }
    if (At("standalone")) {
      if (!space) return false;
      p += 10;
      if (!DeclarationValue(value, "yesno") || (value != "yes" && value != "no")) return false;
      SkipSpace();
    }
    if (!At("?>")) return false;
    p += 2;
    return true;
  }

  // The reference at p ("&"), its character appended to Out.
  bool Reference(std::string& Out) {
    if (fEnd - p > 1 && p[1] == '#') {
      size_t length = 0;
      const char32_t c = XmlCharacterReference(std::string_view(p, static_cast<size_t>(fEnd - p)), length);
      p += length;
      if (c == 0xFFFFFFFF || !IsXmlChar(c)) return false;
      AppendUtf8(Out, c);
      return true;
    }
    ++p;
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto& [name, c] : kPredefined)
      if (At(name)) {
        p += name.size();
        Out += c;
        return true;
      }
    return false;  // an entity no declaration names here
  }

  // Character data up to the next markup, whose "<" it passes. Right after
  // a start tag the white space is layout and skipped; a text that holds
  // nothing but white space as the file holds it is dropped, one with a
  // reference is kept.
  bool Text() {
    if (fAfterStartTag) SkipSpace();
    fText.clear();
    const char* from = p;  // what is not yet in fText
    bool kept = false;
    for (;;) {
      if (!kept) p = Skip(p, kLayout);
      const char* plain = p;
      p = Skip(p, kText);
      if (p != plain) kept = true;
      if (p == fEnd) return false;
      const char c = *p;
      if (c == '<') break;
      if (c == '&') {
        fText.append(from, p);
        if (!Reference(fText)) return false;
        from = p;
        kept = true;
      } else if (c == '\r') {
        fText.append(from, p);
        fText += '\n';
        if (++p != fEnd && *p == '\n') ++p;
        from = p;
      } else if (c == ']') {
        if (At("]]>")) return false;
        ++p;
        kept = true;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        if (!SkipWideCharacter()) return false;
        kept = true;
      } else {
        return false;  // a control character
      }
    }
    if (kept) {
      pugi::xml_node text = Appended(fCurrent.append_child(pugi::node_pcdata));
      if (!text) return false;
      const bool whole = fText.empty();
      if (!whole) fText.append(from, p);
      const bool set = whole ? text.set_value(from, static_cast<size_t>(p - from))
                             : text.set_value(fText.data(), fText.size());
      if (!set) return false;
    }
    ++p;  // the "<"
    fAfterStartTag = false;
    return true;
  }

  // An attribute's quoted value at p into Out, white space as spaces.
  bool AttributeValue(std::string& Out) {
    Out.clear();
    const char quote = *p++;
    const char* from = p;
    for (;;) {
      p = Skip(p, kAttribute);
      if (p == fEnd) return false;
      const char c = *p;
      if (c == quote) break;
      if (c == '"' || c == '\'') {
        ++p;
      } else if (c == '&') {
        Out.append(from, p);
        if (!Reference(Out)) return false;
        from = p;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        Out.append(from, p);
        Out += ' ';
        if (*p++ == '\r' && p != fEnd && *p == '\n') ++p;
        from = p;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        if (!SkipWideCharacter()) return false;
      } else {
        return false;  // "<" or a control character
      }
    }
    Out.append(from, p);
    ++p;
    return true;
  }

  // The start tag after "<", its element appended.
  bool StartTag() {
    std::string_view name;
    if (!Name(name)) return false;
    pugi::xml_node element = Appended(fCurrent.append_child(pugi::node_element));
    if (!element || !element.set_name(Terminated(name))) return false;
    // The attributes' names so far, left unset beyond count.
    const char* names[CONST_MAX_ATTRIBUTES];
    size_t lengths[CONST_MAX_ATTRIBUTES];
    size_t count = 0;
    for (;;) {
      const bool space = SkipSpace();
      if (p == fEnd) return false;
      if (*p == '>') {
        ++p;
        fCurrent = element;
        ++fDepth;
        fAfterStartTag = true;
        return true;
      }
      if (*p == '/') {
        if (++p == fEnd || *p != '>') return false;
        ++p;
        fAfterStartTag = false;
        return true;
      }
      if (!space || count == CONST_MAX_ATTRIBUTES || !Name(name)) return false;
      for (size_t i = 0; i < count; ++i)
        if (lengths[i] == name.size() && std::memcmp(names[i], name.data(), name.size()) == 0) return false;
      names[count] = name.data();
      lengths[count++] = name.size();
      if (!Equals() || p == fEnd || (*p != '"' && *p != '\'') || !AttributeValue(fText)) return false;
      pugi::xml_attribute attribute = element.append_attribute(Terminated(name));
      if (!attribute || !attribute.set_value(fText.data(), fText.size())) return false;
    }
  }

  // The end tag after "<" ("/"): it must close the current element.
  bool EndTag() {
    ++p;
    const char* open = fCurrent.name();
    while (*open && p != fEnd && *p == *open) {
      ++p;
      ++open;
    }
    if (*open || (p != fEnd && (ClassOf(*p) & kName)) ||
        (p != fEnd && static_cast<unsigned char>(*p) >= 0x80))
      return false;
    SkipSpace();
    if (p == fEnd || *p != '>') return false;
    ++p;
    fCurrent = fCurrent.parent();
    --fDepth;
    fAfterStartTag = false;
    return true;
  }

  // Characters up to Close (a comment's "--", a section's "]]>", an
  // instruction's "?>") into fText, line ends as LF. For a comment, "--"
  // must be followed by ">".
  bool Until(std::string_view Close) {
    fText.clear();
    const char* from = p;
    for (;;) {
      p = Skip(p, kComment);
      if (p == fEnd) return false;
      const char c = *p;
      if (At(Close)) break;
      if (c == '-' || c == ']' || c == '?') {
        ++p;
      } else if (c == '\r') {
        fText.append(from, p);
        fText += '\n';
        if (++p != fEnd && *p == '\n') ++p;
        from = p;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        if (!SkipWideCharacter()) return false;
      } else {
        return false;
      }
    }
    fText.append(from, p);
    p += Close.size();
    if (Close == "--") {
      if (p == fEnd || *p != '>') return false;
      ++p;
    }
    return true;
  }

  // A comment after "<" ("!"); anything else that begins so is left to the
  // full reader.
  bool Comment() { return Enclosed("!--", "--", pugi::node_comment); }

  // A CDATA section after "<" ("!").
  bool Section() { return Enclosed("![CDATA[", "]]>", pugi::node_cdata); }

  // Open, the characters up to Close (see Until), appended as a node of Type.
  bool Enclosed(std::string_view Open, std::string_view Close, pugi::xml_node_type Type) {
    if (!At(Open)) return false;
    p += Open.size();
    if (!Until(Close)) return false;
    fAfterStartTag = false;
    pugi::xml_node node = Appended(fCurrent.append_child(Type));
    return node && node.set_value(fText.data(), fText.size());
  }

  // A processing instruction after "<" ("?"); its target may not be "xml"
  // in any case.
  bool Instruction() {
    ++p;
    std::string_view target;
    if (!Name(target)) return false;
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
      return false;
    if (At("?>")) {
      p += 2;
      fText.clear();
    } else {
      if (!SkipSpace() || !Until("?>")) return false;
    }
    fAfterStartTag = false;
    pugi::xml_node instruction = Appended(fCurrent.append_child(pugi::node_pi));
    return instruction && instruction.set_name(Terminated(target)) &&
           instruction.set_value(fText.data(), fText.size());
  }

  const char* p = nullptr;  // the next byte to read
  const char* fEnd = nullptr;
  pugi::xml_node fCurrent;  // where the next node goes
  size_t fDepth = 0;        // open elements
  bool fAfterStartTag = false;
  std::string fName;       // a name ended by a NUL
  std::string fText;       // a text with its references replaced or its line ends changed
  bool fRootRead = false;  // the document element's start tag
  bool fDone = false;      // the end of the file
  const TXmlSource* fSource = nullptr;
  bool fSourceDone = false;     // what is in view is all that is left
  std::vector<char> fWindow;    // what is in view of a source
  pugi::xml_node fAppended[2];  // what the current step appended
};

template <typename TInput>
bool ReadPlain(const TInput& Input, pugi::xml_document& Document) {
  bool read;
  try {
    read = TPlainReader(Input, Document).Run();
  } catch (const std::bad_alloc&) {
    read = false;  // the full reader tells it
  } catch (...) {
    Document.reset();
    throw;
  }
  if (!read) Document.reset();
  return read;
}

}  // namespace

bool ReadPlainXmlDocument(std::string_view File, pugi::xml_document& Document) {
  return ReadPlain(File, Document);
}

bool ReadPlainXmlDocument(const TXmlSource& Source, pugi::xml_document& Document) {
  return ReadPlain(Source, Document);
}

}  // namespace orvane
