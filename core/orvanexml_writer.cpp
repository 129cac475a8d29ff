#include "core/orvanexml_writer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/orvanexml_names.h"

namespace orvane {

namespace {

// True when a node of type Type and value Value is written as character
// data: a text, or a CDATA section that cannot hold its value (see WriteLeaf).
bool WrittenAsText(pugi::xml_node_type Type, const char* Value) {
  if (Type == pugi::node_pcdata) return true;
  if (Type != pugi::node_cdata) return false;
  const std::string_view value(Value);
  return value.find('\r') != std::string_view::npos || value.find("]]>") != std::string_view::npos;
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
    Text[0] = Attribute[0] = "";  // the end of the text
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

  // Character data of a text node or an attribute value, up to its NUL (read
  // once: no length is taken first). With FirstAsCharRef the first character
  // (white space) is written as a character reference, so that the reader
  // keeps a text of white space.
  void Escaped(const char* s, bool attribute, bool FirstAsCharRef = false) {
    if (FirstAsCharRef && *s) Raw(CharRef(*s++));
    const char* const* table = attribute ? kEscapes.Attribute : kEscapes.Text;
    const char* run = s;
    for (;; ++s) {
      const char* rep = table[static_cast<unsigned char>(*s)];
      if (!rep) continue;
      Raw(std::string_view(run, static_cast<size_t>(s - run)));
      if (!*s) return;
      Raw(rep);
      run = s + 1;
    }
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
void WriteLeaf(TXmlTextWriter& w, pugi::xml_node n, pugi::xml_node_type Type, const char* value,
               const TContent& Content, bool& BlankPending) {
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
      w.Escaped(value, false, BlankPending && *value);
      if (*value) BlankPending = false;
      break;
    case pugi::node_cdata:
      // A CR would come back as LF and "]]>" cannot stand inside a section:
      // such a value is written as text, which reads back the same value.
      if (WrittenAsText(Type, value)) {
        w.Escaped(value, false, BlankPending && *value);
        if (*value) BlankPending = false;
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
      if (*value) {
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

}  // namespace orvane
