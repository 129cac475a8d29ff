#include "core/orvanexml_unit.h"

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

// True when Node is written as character data: a text, or a CDATA section
// that cannot hold its value (see WriteLeaf).
bool WrittenAsText(pugi::xml_node Node) {
  if (Node.type() == pugi::node_pcdata) return true;
  if (Node.type() != pugi::node_cdata) return false;
  const std::string_view value = Node.value();
  return value.find('\r') != std::string_view::npos || value.find("]]>") != std::string_view::npos;
}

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
bool IsEmptyText(pugi::xml_node Node) {
  return Node.type() == pugi::node_pcdata && *Node.value() == '\0';
}

// True when Node has a child that the writer writes (not an empty text).
bool HasWrittenChild(pugi::xml_node Node) {
  for (pugi::xml_node c = Node.first_child(); c; c = c.next_sibling())
    if (!IsEmptyText(c)) return true;
  return false;
}

bool HasTextChild(pugi::xml_node Node) {
  for (pugi::xml_node c = Node.first_child(); c; c = c.next_sibling())
    if ((c.type() == pugi::node_pcdata && !IsEmptyText(c)) || c.type() == pugi::node_cdata) return true;
  return false;
}

// Buffers the output and hands it on in large pieces.
class TXmlTextWriter {
 public:
  explicit TXmlTextWriter(const std::function<void(std::string_view)>& Out) : fOut(Out) {
    fBuf.reserve(kChunk + 4096);
  }
  ~TXmlTextWriter() = default;

  void Raw(std::string_view s) {
    fBuf.append(s);
    if (fBuf.size() >= kChunk) Flush();
  }

  void Indent(size_t depth) {
    const size_t levels = depth < CONST_XML_INDENT_MAX_LEVELS ? depth : CONST_XML_INDENT_MAX_LEVELS;
    fBuf.append(2 * levels, ' ');
  }

  // Character data of a text node or an attribute value. Attribute values
  // also keep tab, LF and quotes, which the reader would otherwise normalise.
  // With FirstAsCharRef the first character (white space) is written as a
  // character reference, so that the reader keeps a text of white space.
  void Escaped(std::string_view s, bool attribute, bool FirstAsCharRef = false) {
    size_t i = 0;
    if (FirstAsCharRef && !s.empty()) {
      Raw(CharRef(s[0]));
      i = 1;
    }
    size_t run = i;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      const char* rep = nullptr;
      switch (c) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;
        case '"': if (attribute) rep = "&quot;"; break;
        case '\n': if (attribute) rep = "&#10;"; break;
        case '\t': if (attribute) rep = "&#9;"; break;
        default: break;
      }
      if (!rep) continue;
      fBuf.append(s.substr(run, i - run));
      fBuf.append(rep);
      run = i + 1;
    }
    fBuf.append(s.substr(run));
    if (fBuf.size() >= kChunk) Flush();
  }

  void Flush() {
    if (!fBuf.empty()) fOut(fBuf);
    fBuf.clear();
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
  std::string fBuf;
};

// Writes one node that is not an element with children: the whole of it.
// BlankPending: the text run this node belongs to is white space only and
// its first character is still to be written; cleared once it is.
void WriteLeaf(TXmlTextWriter& w, pugi::xml_node n, bool& BlankPending) {
  const std::string_view value = n.value();
  switch (n.type()) {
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
      w.Raw(HasWrittenChild(n) ? ">" : "/>");
      break;
    case pugi::node_pcdata:
      w.Escaped(value, false, BlankPending && !value.empty());
      if (!value.empty()) BlankPending = false;
      break;
    case pugi::node_cdata:
      // A CR would come back as LF and "]]>" cannot stand inside a section:
      // such a value is written as text, which reads back the same value.
      if (WrittenAsText(n)) {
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
  while (n) {
    if (WrittenAsText(n) && !WrittenAsText(n.previous_sibling())) blankPending = BlankRun(n);
    if (n.type() != pugi::node_declaration && !IsEmptyText(n)) {
      if (block) w.Indent(depth);
      WriteLeaf(w, n, blankPending);
      if (n.type() == pugi::node_element && HasWrittenChild(n)) {
        const bool childBlock = !HasTextChild(n);
        if (childBlock) w.Raw("\n");
        parentBlocks.push_back(block);
        block = childBlock;
        ++depth;
        n = n.first_child();
        continue;
      }
      if (block) w.Raw("\n");
    }
    // Close every element whose last child is done, then go to the next node.
    while (!n.next_sibling() && depth > 0) {
      n = n.parent();
      --depth;
      if (block) w.Indent(depth);
      w.Raw("</");
      w.Raw(n.name());
      w.Raw(">");
      block = parentBlocks.back();
      parentBlocks.pop_back();
      if (block) w.Raw("\n");
    }
    n = n.next_sibling();
  }
  w.Flush();
}

}  // namespace orvane
