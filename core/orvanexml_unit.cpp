#include "core/orvanexml_unit.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

bool IsNameStartChar(char32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsXmlWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
    const char32_t c = NextCodePoint(Text, i);
    const bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                    (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!ok) return false;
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
  bool blankPending = false;
  pugi::xml_node n = Document.first_child();
  bool afterText = false;  // the sibling before n is written as text
  while (n) {
    const pugi::xml_node_type type = n.type();
    const char* const value = n.value();
    const bool asText = WrittenAsText(type, value);
    if (asText && !afterText) blankPending = BlankRun(n);
    if (type != pugi::node_declaration && !IsEmptyText(type, value)) {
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

}  // namespace orvane
