#include "core/orvanexml_unit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/lcodepage_unit.h"

namespace orvane {

namespace {

// Decodes the UTF-8 character at Text[i] and advances i; returns
// 0xFFFFFFFF for a malformed, overlong or surrogate sequence.
char32_t NextCodePoint(std::string_view Text, size_t& i) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  const unsigned char c = Text[i++];
  if (c < 0x80) return c;
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) { len = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 3; cp = c & 0x07; }
  else return kBad;
  if (i + len > Text.size()) return kBad;
  for (size_t k = 0; k < len; ++k) {
    const unsigned char cc = Text[i++];
    if ((cc & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return cp;
}

constexpr bool IsNameStartChar(char32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The XML 1.0 Char production.
constexpr bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// True when a node of type Type and value Value is written as character
// data: a text, or a CDATA section that cannot hold its value (see WriteLeaf).
bool WrittenAsText(pugi::xml_node_type Type, std::string_view Value) {
  if (Type == pugi::node_pcdata) return true;
  if (Type != pugi::node_cdata) return false;
  return Value.find('\r') != std::string_view::npos || Value.find("]]>") != std::string_view::npos;
}

bool WrittenAsText(pugi::xml_node Node) { return WrittenAsText(Node.type(), Node.value()); }

// True when the character data that starts at Node (Node and the siblings
// after it that are written as text, which the reader takes as one text)
// holds white space only, at least one character of it.
bool BlankRun(pugi::xml_node Node) {
  bool any = false;
  for (; Node && WrittenAsText(Node); Node = Node.next_sibling())
    for (const char* p = Node.value(); *p; ++p) {
      if (!IsXmlWhiteSpace(*p)) return false;
      any = true;
    }
  return any;
}

// True when the character data that starts at Node (as for BlankRun) begins
// with white space.
bool RunBeginsWithWhiteSpace(pugi::xml_node Node) {
  for (; Node && WrittenAsText(Node); Node = Node.next_sibling())
    if (const char* p = Node.value(); *p) return IsXmlWhiteSpace(*p);
  return false;
}

// An empty text: the file cannot hold it (the reader makes no node of
// nothing), so the writer leaves it out altogether, layout included, and
// writes what is read back.
bool IsEmptyText(pugi::xml_node_type Type, const char* Value) {
  return Type == pugi::node_pcdata && *Value == '\0';
}

// What the writer needs to know of an element's children: whether it writes
// any of them (an empty text it does not), and whether one is text, which
// makes the content be written as it is rather than a child a line.
struct TContent {
  bool Written = false;
  bool Text = false;
};

TContent ContentOf(pugi::xml_node Element) {
  TContent c;
  for (pugi::xml_node k = Element.first_child(); k; k = k.next_sibling()) {
    const pugi::xml_node_type type = k.type();
    if (type == pugi::node_pcdata) {
      if (*k.value() == '\0') continue;
      c.Text = true;
    } else if (type == pugi::node_cdata) {
      c.Text = true;
    }
    c.Written = true;
    if (c.Text) break;
  }
  return c;
}

// The bytes that stand for a character in character data, or null when it
// stands for itself. Attribute values also keep tab, LF and quotes, which the
// reader would otherwise normalise.
struct TEscapes {
  const char* Text[256] = {};
  const char* Attribute[256] = {};
  constexpr TEscapes() {
    Text[static_cast<unsigned char>('&')] = Attribute[static_cast<unsigned char>('&')] = "&amp;";
    Text[static_cast<unsigned char>('<')] = Attribute[static_cast<unsigned char>('<')] = "&lt;";
    Text[static_cast<unsigned char>('>')] = Attribute[static_cast<unsigned char>('>')] = "&gt;";
    Text[static_cast<unsigned char>('\r')] = Attribute[static_cast<unsigned char>('\r')] = "&#13;";
    Attribute[static_cast<unsigned char>('"')] = "&quot;";
    Attribute[static_cast<unsigned char>('\n')] = "&#10;";
    Attribute[static_cast<unsigned char>('\t')] = "&#9;";
  }
};
constexpr TEscapes kEscapes;

// Buffers the output and hands it on in large pieces.
class TXmlTextWriter {
 public:
  explicit TXmlTextWriter(const std::function<void(std::string_view)>& Out)
      : fOut(Out), fBuf(new char[kChunk]) {}

  void Raw(std::string_view s) {
    if (s.size() > kChunk - fLen) {
      Flush();
      if (s.size() >= kChunk) {  // a value larger than the buffer goes on as it is
        fOut(s);
        return;
      }
    }
    std::memcpy(fBuf.get() + fLen, s.data(), s.size());
    fLen += s.size();
  }

  void Indent(size_t depth) {
    const size_t levels = depth < CONST_XML_INDENT_MAX_LEVELS ? depth : CONST_XML_INDENT_MAX_LEVELS;
    static constexpr std::string_view kSpaces(
        "                                                                ");
    static_assert(kSpaces.size() == 2 * CONST_XML_INDENT_MAX_LEVELS);
    Raw(kSpaces.substr(0, 2 * levels));
  }

  // Character data of a text node or an attribute value. With FirstAsCharRef
  // the first character (white space) is written as a character reference,
  // so that the reader keeps a text of white space.
  void Escaped(std::string_view s, bool attribute, bool FirstAsCharRef = false) {
    size_t i = 0;
    if (FirstAsCharRef && !s.empty()) {
      Raw(CharRef(s[0]));
      i = 1;
    }
    const char* const* table = attribute ? kEscapes.Attribute : kEscapes.Text;
    size_t run = i;
    for (; i < s.size(); ++i) {
      const char* rep = table[static_cast<unsigned char>(s[i])];
      if (!rep) continue;
      Raw(s.substr(run, i - run));
      Raw(rep);
      run = i + 1;
    }
    Raw(s.substr(run));
  }

  void Flush() {
    if (fLen) fOut(std::string_view(fBuf.get(), fLen));
    fLen = 0;
  }

 private:
  static std::string_view CharRef(char c) {
    switch (c) {
      case '\t': return "&#9;";
      case '\n': return "&#10;";
      case '\r': return "&#13;";
      default: return "&#32;";
    }
  }

  static constexpr size_t kChunk = 1 << 20;
  const std::function<void(std::string_view)>& fOut;
  std::unique_ptr<char[]> fBuf;
  size_t fLen = 0;
};

// Writes one node that is not an element with children: the whole of it (of
// an element, its start tag, or the whole empty element when Content holds
// no written child). BlankPending: the text run this node belongs to is white
// space only and its first character is still to be written; cleared once it
// is.
void WriteLeaf(TXmlTextWriter& w, pugi::xml_node n, pugi::xml_node_type Type,
               std::string_view value, const TContent& Content, bool& BlankPending) {
  switch (Type) {
    case pugi::node_element:
      w.Raw("<");
      w.Raw(n.name());
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        w.Raw(" ");
        w.Raw(a.name());
        w.Raw("=\"");
        w.Escaped(a.value(), true);
        w.Raw("\"");
      }
      w.Raw(Content.Written ? ">" : "/>");
      break;
    case pugi::node_pcdata:
      w.Escaped(value, false, BlankPending && !value.empty());
      if (!value.empty()) BlankPending = false;
      break;
    case pugi::node_cdata:
      // A CR would come back as LF and "]]>" cannot stand inside a section:
      // such a value is written as text, which reads back the same value.
      if (WrittenAsText(Type, value)) {
        w.Escaped(value, false, BlankPending && !value.empty());
        if (!value.empty()) BlankPending = false;
      } else {
        w.Raw("<![CDATA[");
        w.Raw(value);
        w.Raw("]]>");
      }
      break;
    case pugi::node_comment:
      w.Raw("<!--");
      w.Raw(value);
      w.Raw("-->");
      break;
    case pugi::node_pi:
      w.Raw("<?");
      w.Raw(n.name());
      if (!value.empty()) {
        w.Raw(" ");
        w.Raw(value);
      }
      w.Raw("?>");
      break;
    case pugi::node_doctype:
      w.Raw("<!DOCTYPE ");
      w.Raw(value);
      w.Raw(">");
      break;
    default:  // the declaration is written by WriteXmlDocument itself
      break;
  }
}

// The well-formedness check of a document file (XML 1.0, UTF-8), one pass
// over its bytes, without recursion: the open elements are a stack of names.
// pugixml reads much that is not XML; this check refuses it first.
class TWellFormedCheck {
  // What an ASCII byte is, as bits; bytes from 0x80 have none.
  static constexpr uint8_t kAsciiChar = 1;        // an XML character
  static constexpr uint8_t kAsciiPlainText = 2;   // one that character data takes as it is
  static constexpr uint8_t kAsciiNameStart = 4;
  static constexpr uint8_t kAsciiName = 8;
  static constexpr std::array<uint8_t, 256> kAscii = [] {
    std::array<uint8_t, 256> t{};
    for (char32_t c = 0; c < 0x80; ++c) {
      uint8_t bits = 0;
      if (IsXmlChar(c)) bits |= kAsciiChar;
      if (IsXmlChar(c) && c != '<' && c != '&' && c != ']') bits |= kAsciiPlainText;
      if (IsNameStartChar(c)) bits |= kAsciiNameStart;
      if (IsNameChar(c)) bits |= kAsciiName;
      t[c] = bits;
    }
    return t;
  }();

 public:
  explicit TWellFormedCheck(std::string_view Text) : fText(Text), fEnd(Text.size()) {}
  // Checks Text, and moves the white space that directly follows each start
  // tag into the tag (see SkipLeadingSpace).
  TWellFormedCheck(char* Text, size_t Size) : fText(Text, Size), fEnd(Size), fWritable(Text) {}

  std::optional<TXmlFault> Run() {
    try {
      Document();
    } catch (const TXmlFault& fault) {
      return fault;
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] void Fail(size_t At, const char* What) const { throw TXmlFault{At, What}; }

  bool At(std::string_view Token) const { return fText.substr(fI, Token.size()) == Token; }
  bool AtEnd() const { return fI >= fEnd; }
  bool AtWhiteSpace() const { return !AtEnd() && IsXmlWhiteSpace(fText[fI]); }

  bool SkipWhiteSpace() {
    const size_t from = fI;
    while (AtWhiteSpace()) ++fI;
    return fI > from;
  }

  void Expect(char C, const char* What) {
    if (AtEnd() || fText[fI] != C) Fail(fI, What);
    ++fI;
  }

  // One character of the document; the common ASCII ones at once.
  char32_t Char() {
    const unsigned char b = fText[fI];
    if (kAscii[b] & kAsciiChar) {
      ++fI;
      return b;
    }
    const size_t at = fI;
    const char32_t c = NextCodePoint(fText, fI);
    if (c == 0xFFFFFFFF) Fail(at, "Invalid UTF-8 sequence");
    if (!IsXmlChar(c)) Fail(at, "Character not allowed in XML");
    return c;
  }

  // The characters up to Terminator (which is skipped too); What names the
  // construct left open at the end of the file.
  void CharsUpTo(std::string_view Terminator, const char* What) {
    const size_t stop = fText.find(Terminator, fI);
    if (stop == std::string_view::npos) Fail(fI, What);
    while (fI < stop) Char();
    fI = stop + Terminator.size();
  }

  std::string_view Name() {
    const size_t from = fI;
    bool first = true;
    while (!AtEnd()) {
      const size_t at = fI;
      const unsigned char b = fText[fI];
      if (b < 0x80) {
        if (!(kAscii[b] & (first ? kAsciiNameStart : kAsciiName))) break;
        ++fI;
        first = false;
        continue;
      }
      const char32_t c = NextCodePoint(fText, fI);
      if (first ? !IsNameStartChar(c) : !IsNameChar(c)) {
        fI = at;
        break;
      }
      first = false;
    }
    if (fI == from) Fail(from, "Name expected");
    return fText.substr(from, fI - from);
  }

  // An entity or character reference, at its "&".
  void Reference() {
    const size_t from = fI++;
    if (At("#")) {
      ++fI;
      const bool hex = At("x");
      if (hex) ++fI;
      char32_t code = 0;
      size_t digits = 0;
      while (!AtEnd()) {
        const char d = fText[fI];
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else break;
        code = std::min<char32_t>(code * (hex ? 16 : 10) + v, 0x110000);
        ++digits;
        ++fI;
      }
      if (digits == 0 || AtEnd() || fText[fI] != ';') Fail(from, "Malformed character reference");
      ++fI;
      if (!IsXmlChar(code)) Fail(from, "Character reference to a character not allowed in XML");
      return;
    }
    const std::string_view name = Name();
    Expect(';', "Malformed entity reference");
    // A document type may declare entities of its own; without one, only the
    // five predefined entities exist.
    if (!fHasDocumentType && name != "lt" && name != "gt" && name != "amp" && name != "apos" &&
        name != "quot")
      Fail(from, "Reference to an undeclared entity");
  }

  // <!-- ... -->: no "--" inside.
  void Comment() {
    const size_t from = fI;
    fI += 4;
    const size_t dashes = fText.find("--", fI);
    if (dashes == std::string_view::npos) Fail(from, "Unterminated comment");
    if (dashes + 2 >= fEnd || fText[dashes + 2] != '>') Fail(dashes, "\"--\" inside a comment");
    while (fI < dashes) Char();
    fI = dashes + 3;
  }

  // <?target ...?>; the target "xml" is reserved for the declaration.
  void ProcessingInstruction() {
    const size_t from = fI;
    fI += 2;
    const std::string_view target = Name();
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l')
      Fail(from, "XML declaration not at the start of the document");
    if (!At("?>") && !SkipWhiteSpace()) Fail(fI, "Malformed processing instruction");
    CharsUpTo("?>", "Unterminated processing instruction");
  }

  // A quoted literal, at its opening quote; what it holds.
  std::string_view Quoted(const char* What) {
    if (AtEnd() || (fText[fI] != '"' && fText[fI] != '\'')) Fail(fI, What);
    const char quote = fText[fI++];
    const size_t from = fI;
    while (!AtEnd() && fText[fI] != quote) Char();
    if (AtEnd()) Fail(from - 1, What);
    return fText.substr(from, fI++ - from);
  }

  // <?xml version="1.n" encoding="..." standalone="yes|no"?>, the last two
  // optional, in that order.
  void XmlDeclaration() {
    const size_t from = fI;
    const char* what = "Malformed XML declaration";
    fI += 5;
    // White space, the pseudo-attribute Name and "=": false, and nothing
    // read, when Name does not come next.
    const auto pseudo = [&](std::string_view Name) {
      const size_t back = fI;
      if (!SkipWhiteSpace() || !At(Name)) {
        fI = back;
        return false;
      }
      fI += Name.size();
      SkipWhiteSpace();
      Expect('=', what);
      SkipWhiteSpace();
      return true;
    };
    if (!pseudo("version")) Fail(from, what);
    const std::string_view version = Quoted(what);
    if (version.size() < 3 || !version.starts_with("1.") ||
        version.find_first_not_of("0123456789", 2) != std::string_view::npos)
      Fail(from, what);
    if (pseudo("encoding")) {
      const std::string_view name = Quoted(what);
      const auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
      if (name.empty() || !letter(name[0])) Fail(from, what);
      for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') Fail(from, what);
    }
    if (pseudo("standalone")) {
      const std::string_view value = Quoted(what);
      if (value != "yes" && value != "no") Fail(from, what);
    }
    SkipWhiteSpace();
    if (!At("?>")) Fail(fI, what);
    fI += 2;
  }

  // <!DOCTYPE Name (S ExternalID)? S? ('[' internal subset ']' S?)? '>'. The
  // internal subset is read over, quotes, comments and processing
  // instructions respected; what it declares is not checked.
  void DocumentType() {
    const size_t from = fI;
    const char* what = "Malformed document type declaration";
    fI += 9;
    if (!SkipWhiteSpace()) Fail(fI, what);
    Name();
    if (SkipWhiteSpace() && (At("SYSTEM") || At("PUBLIC"))) {
      const bool isPublic = At("PUBLIC");
      fI += 6;
      if (!SkipWhiteSpace()) Fail(fI, what);
      if (isPublic) {
        const size_t at = fI;
        for (char c : Quoted(what))
          if (!IsPublicIdChar(c)) Fail(at, what);
        if (!SkipWhiteSpace()) Fail(fI, what);
      }
      Quoted(what);
      SkipWhiteSpace();
    }
    if (At("[")) {
      ++fI;
      InternalSubset(from);
      SkipWhiteSpace();
    }
    Expect('>', what);
    fHasDocumentType = true;
  }

  static bool IsPublicIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" \r\n-'()+,./:=?;!*#@$_%").find(c) != std::string_view::npos;
  }

  // Up to the "]" that ends the internal subset.
  void InternalSubset(size_t From) {
    char quote = 0;
    while (!AtEnd()) {
      if (!quote && At("<!--")) {
        Comment();
        continue;
      }
      if (!quote && At("<?")) {
        ProcessingInstruction();
        continue;
      }
      const char c = fText[fI];
      Char();
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ']') {
        return;
      }
    }
    Fail(From, "Unterminated document type declaration");
  }

  // A start tag, at its "<"; true when it also ends the element ("/>").
  bool StartTag(std::string_view& ElementName) {
    ++fI;
    ElementName = Name();
    fAttributes.clear();
    if (!fAttributeSet.empty()) {
      // The set keeps its buckets when cleared, and clearing zeroes them all:
      // after a tag with very many attributes, a fresh set.
      if (fAttributeSet.bucket_count() > 64)
        fAttributeSet = {};
      else
        fAttributeSet.clear();
    }
    for (;;) {
      const bool spaced = SkipWhiteSpace();
      if (AtEnd()) Fail(fI, "Unterminated start tag");
      if (fText[fI] == '>') {
        ++fI;
        return false;
      }
      if (At("/>")) {
        fI += 2;
        return true;
      }
      if (!spaced) Fail(fI, "White space expected between attributes");
      const size_t at = fI;
      const std::string_view attribute = Name();
      NoteAttribute(attribute, at);
      SkipWhiteSpace();
      Expect('=', "\"=\" expected after an attribute name");
      SkipWhiteSpace();
      if (AtEnd() || (fText[fI] != '"' && fText[fI] != '\'')) Fail(fI, "Quoted attribute value expected");
      const char quote = fText[fI++];
      for (;;) {
        if (AtEnd()) Fail(at, "Unterminated attribute value");
        const char c = fText[fI];
        if (c == quote) break;
        if (c == '<') Fail(fI, "\"<\" in an attribute value");
        if (c == '&')
          Reference();
        else
          Char();
      }
      ++fI;
    }
  }

  // Attribute names of one start tag must differ; past a few, a set keeps
  // a tag with many attributes linear.
  void NoteAttribute(std::string_view Attribute, size_t At) {
    constexpr size_t kLinear = 16;
    if (fAttributes.size() < kLinear) {
      if (std::find(fAttributes.begin(), fAttributes.end(), Attribute) != fAttributes.end())
        Fail(At, "Duplicate attribute");
      fAttributes.push_back(Attribute);
      return;
    }
    if (fAttributeSet.empty()) fAttributeSet.insert(fAttributes.begin(), fAttributes.end());
    if (!fAttributeSet.insert(Attribute).second) Fail(At, "Duplicate attribute");
  }

  // The spaces, tabs and line ends that directly follow a start tag (just
  // read) are no part of the element's content. In a writable text, the
  // tag's ">" moves after them: the tag holds them, as it may, and the reader
  // makes nothing of them, not even a white-space text. (Names already read
  // lie before the ">" and stay as they are.)
  void SkipLeadingSpace() {
    const size_t close = fI - 1;
    const size_t from = fI;
    while (AtWhiteSpace()) ++fI;
    if (fWritable && fI > from) {
      std::memmove(fWritable + close, fWritable + from, fI - from);
      fWritable[fI - 1] = '>';
    }
  }

  // The document element and everything in it, at its "<".
  void Element() {
    std::string_view name;
    if (StartTag(name)) return;
    SkipLeadingSpace();
    fOpen.clear();
    fOpen.push_back(name);
    while (!fOpen.empty()) {
      // Character data: up to the next markup, with no "]]>".
      while (!AtEnd() && fText[fI] != '<') {
        const char c = fText[fI];
        if (kAscii[static_cast<unsigned char>(c)] & kAsciiPlainText)
          ++fI;
        else if (c == '&')
          Reference();
        else if (c == ']' && At("]]>"))
          Fail(fI, "\"]]>\" in character data");
        else
          Char();
      }
      if (AtEnd()) Fail(fEnd, "Unclosed element");
      if (At("</")) {
        const size_t at = fI;
        fI += 2;
        if (Name() != fOpen.back()) Fail(at, "Start-end tags mismatch");
        SkipWhiteSpace();
        Expect('>', "Malformed end tag");
        fOpen.pop_back();
      } else if (At("<!--")) {
        Comment();
      } else if (At("<![CDATA[")) {
        fI += 9;
        CharsUpTo("]]>", "Unterminated CDATA section");
      } else if (At("<?")) {
        ProcessingInstruction();
      } else if (At("<!")) {
        Fail(fI, "Unexpected markup declaration");
      } else if (!StartTag(name)) {
        SkipLeadingSpace();
        fOpen.push_back(name);
      }
    }
  }

  void Document() {
    if (At("\xEF\xBB\xBF")) fI += 3;
    if (At("<?xml") && fI + 5 < fEnd && (IsXmlWhiteSpace(fText[fI + 5]) || fText[fI + 5] == '?'))
      XmlDeclaration();
    bool root = false;
    for (;;) {
      SkipWhiteSpace();
      if (AtEnd()) break;
      if (fText[fI] != '<')
        Fail(fI, root ? "Text after the document element" : "Text before the document element");
      if (At("<?")) {
        ProcessingInstruction();
      } else if (At("<!--")) {
        Comment();
      } else if (At("<!DOCTYPE")) {
        if (fHasDocumentType || root) Fail(fI, "Misplaced document type declaration");
        DocumentType();
      } else if (At("<!")) {
        Fail(fI, "Unexpected markup declaration");
      } else {
        if (root) Fail(fI, "More than one document element");
        Element();
        root = true;
      }
    }
    if (!root) Fail(fEnd, "No document element found");
  }

  std::string_view fText;
  size_t fEnd;
  char* fWritable = nullptr;  // fText's bytes, when they may be changed
  size_t fI = 0;
  bool fHasDocumentType = false;
  std::vector<std::string_view> fOpen;        // the open elements' names, innermost last
  std::vector<std::string_view> fAttributes;  // the current start tag's attribute names
  std::unordered_set<std::string_view> fAttributeSet;
};

}  // namespace

bool IsXmlName(std::string_view Text) {
  if (Text.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < Text.size()) {
    // Names are mostly ASCII: a byte below 0x80 is its own code point.
    const unsigned char b = Text[i];
    const char32_t c = b < 0x80 ? (++i, char32_t{b}) : NextCodePoint(Text, i);
    if (first ? !IsNameStartChar(c) : !IsNameChar(c)) return false;
    first = false;
  }
  return true;
}

bool IsXmlText(std::string_view Text) {
  size_t i = 0;
  while (i < Text.size()) {
    const unsigned char b = Text[i];
    if (b >= 0x20 && b < 0x80) {  // the common case
      ++i;
      continue;
    }
    if (!IsXmlChar(NextCodePoint(Text, i))) return false;
  }
  return true;
}

const char* DomNodeName(pugi::xml_node Node) {
  switch (Node.type()) {
    case pugi::node_element:
    case pugi::node_pi:
      return Node.name();
    case pugi::node_pcdata: return "#text";
    case pugi::node_cdata: return "#cdata-section";
    case pugi::node_comment: return "#comment";
    case pugi::node_document: return "#document";
    default: return "";
  }
}

const char* DomNodeValue(pugi::xml_node Node) {
  switch (Node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
    case pugi::node_doctype:
      return Node.value();
    default: return "";
  }
}

bool SameText(const char* Text, std::string_view Other) {
  for (size_t i = 0; i < Other.size(); ++i)
    if (Text[i] == '\0' || Text[i] != Other[i]) return false;
  return Text[Other.size()] == '\0';
}

void WriteXmlDocument(pugi::xml_node Document, const std::function<void(std::string_view)>& Out) {
  TXmlTextWriter w(Out);
  w.Raw(CONST_XML_DECLARATION);
  w.Raw("\n");

  // For each open element: whether its parent lays out its content one
  // child a line (block) or as it is (the content holds text).
  std::vector<char> parentBlocks;
  bool block = true;  // the layout of the current node's parent
  size_t depth = 0;
  // Adjacent texts are read back as one text, which the reader drops when it
  // is white space only: only the first character of such a whole run is
  // written as a character reference, so that a second write of what was
  // read gives the same bytes.
  // The reader also skips the white space that directly follows a start tag:
  // a text that begins an element's content with white space begins with a
  // character reference too.
  bool blankPending = false;
  pugi::xml_node n = Document.first_child();
  bool afterText = false;  // the sibling before n is written as text
  bool atStart = false;    // nothing of the parent's content is written yet
  while (n) {
    const pugi::xml_node_type type = n.type();
    const char* const value = n.value();
    const bool asText = WrittenAsText(type, value);
    if (asText && !afterText) blankPending = atStart ? RunBeginsWithWhiteSpace(n) : BlankRun(n);
    if (type != pugi::node_declaration && !IsEmptyText(type, value)) {
      atStart = false;
      if (block) w.Indent(depth);
      const TContent content = type == pugi::node_element ? ContentOf(n) : TContent{};
      WriteLeaf(w, n, type, value, content, blankPending);
      if (content.Written) {
        const bool childBlock = !content.Text;
        if (childBlock) w.Raw("\n");
        parentBlocks.push_back(block);
        block = childBlock;
        ++depth;
        n = n.first_child();
        afterText = false;
        atStart = true;
        continue;
      }
      if (block) w.Raw("\n");
    }
    // Close every element whose last child is done, then go to the next node.
    afterText = asText;
    pugi::xml_node next = n.next_sibling();
    while (!next && depth > 0) {
      n = n.parent();
      --depth;
      if (block) w.Indent(depth);
      w.Raw("</");
      w.Raw(n.name());
      w.Raw(">");
      block = parentBlocks.back();
      parentBlocks.pop_back();
      if (block) w.Raw("\n");
      afterText = false;  // an element
      next = n.next_sibling();
    }
    n = next;
  }
  w.Flush();
}

TXmlEncoding DocumentEncoding(std::string_view File) {
  const auto starts = [&](std::string_view Bytes) { return File.starts_with(Bytes); };
  using namespace std::string_view_literals;
  if (starts("\xEF\xBB\xBF")) return TXmlEncoding::Utf8;
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) return TXmlEncoding::Utf32BE;
  if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) return TXmlEncoding::Utf32LE;
  if (starts("\xFE\xFF") || starts("\0<\0?"sv)) return TXmlEncoding::Utf16BE;
  if (starts("\xFF\xFE") || starts("<\0?\0"sv)) return TXmlEncoding::Utf16LE;
  if (!starts("<?xml") || File.size() < 6 || !IsXmlWhiteSpace(File[5])) return TXmlEncoding::Utf8;
  const std::string_view declaration = File.substr(0, File.find("?>"));
  const size_t key = declaration.find("encoding");
  if (key == std::string_view::npos) return TXmlEncoding::Utf8;
  const size_t open = declaration.find_first_of("\"'", key);
  if (open == std::string_view::npos) return TXmlEncoding::Utf8;
  const size_t close = declaration.find(declaration[open], open + 1);
  if (close == std::string_view::npos) return TXmlEncoding::Utf8;
  std::string name(declaration.substr(open + 1, close - open - 1));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const char* const kLatin1[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987",
                                        "latin1",     "l1",        "ibm819",     "cp819",
                                        "csisolatin1", "iso-ir-100"};
  for (const char* alias : kLatin1)
    if (name == alias) return TXmlEncoding::Latin1;
  if (name == "windows-1252" || name == "cp1252") return TXmlEncoding::Windows1252;
  return TXmlEncoding::Utf8;
}

std::optional<TXmlFault> TranscodeToUtf8(std::string_view File, TXmlEncoding Encoding, std::string& Out) {
  const auto put = [&](char32_t c) { AppendUtf8(Out, c); };
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(File[i])); };
  if (Encoding == TXmlEncoding::Latin1) {
    Out.reserve(Out.size() + File.size());
    for (size_t i = 0; i < File.size(); ++i) put(byte(i));
    return std::nullopt;
  }
  if (Encoding == TXmlEncoding::Windows1252) {
    AppendAnsiToUtf8(Out, File);
    return std::nullopt;
  }
  const bool wide = Encoding == TXmlEncoding::Utf32LE || Encoding == TXmlEncoding::Utf32BE;
  const bool little = Encoding == TXmlEncoding::Utf16LE || Encoding == TXmlEncoding::Utf32LE;
  const size_t unit = wide ? 4 : 2;
  const auto at = [&](size_t i) {
    char32_t v = 0;
    for (size_t k = 0; k < unit; ++k) v |= byte(i + k) << (8 * (little ? k : unit - 1 - k));
    return v;
  };
  const char* what = wide ? "Invalid UTF-32 sequence" : "Invalid UTF-16 sequence";
  if (File.size() % unit != 0) return TXmlFault{File.size() - File.size() % unit, what};
  Out.reserve(Out.size() + File.size());
  for (size_t i = 0; i < File.size(); i += unit) {
    char32_t c = at(i);
    if (!wide && c >= 0xD800 && c <= 0xDBFF && i + unit < File.size()) {
      const char32_t low = at(i + unit);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += unit;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return TXmlFault{i, what};
    put(c);  // a byte order mark too: the UTF-8 text keeps it, and the check reads it as one
  }
  return std::nullopt;
}

std::optional<TXmlFault> CheckWellFormed(std::string_view Text) {
  return TWellFormedCheck(Text).Run();
}

std::optional<TXmlFault> PrepareDocumentText(char* Text, size_t Size) {
  return TWellFormedCheck(Text, Size).Run();
}

}  // namespace orvane
