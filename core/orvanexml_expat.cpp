#include "core/orvanexml_expat.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <expat.h>

#include "common/lcodepage_unit.h"
#include "core/orvanexml_names.h"
#include "core/orvanexml_placeholders.h"

namespace orvane {

namespace {

using xmlplaceholders::FifthEditionOnly;
using xmlplaceholders::MapBack;
using xmlplaceholders::TPlaceholderRewrite;
using xmlplaceholders::TPlaceholders;
using xmlplaceholders::TPlaceholderScan;

// The names under which the reader takes Latin-1 and Windows-1252 besides
// those the parser knows itself, lower case.
constexpr std::string_view kLatin1Names[] = {"iso-8859-1",  "iso8859-1", "iso_8859-1", "iso_8859-1:1987",
                                             "latin1",      "l1",        "ibm819",     "cp819",
                                             "csisolatin1", "iso-ir-100"};
constexpr std::string_view kWindows1252Names[] = {"windows-1252", "cp1252"};
constexpr std::string_view kUtf32Names[] = {"utf-32", "utf-32le", "utf-32be", "ucs-4", "iso-10646-ucs-4"};

std::string LowerAscii(std::string_view Text) {
  std::string lower(Text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

template <size_t N>
bool OneOf(std::string_view Name, const std::string_view (&Names)[N]) {
  const std::string lower = LowerAscii(Name);
  return std::find(std::begin(Names), std::end(Names), lower) != std::end(Names);
}

// Gives the parser the single-byte encodings it does not know by name:
// Latin-1 by its other names, and Windows-1252 (its five unassigned bytes
// read as the control characters of the same number, as the code page of
// the tables does). Any other name is an unknown encoding.
int XMLCALL UnknownEncoding(void*, const XML_Char* Name, XML_Encoding* Info) {
  bool latin1 = false;
  try {  // no exception may cross the parser's C frames
    latin1 = OneOf(Name, kLatin1Names);
    if (!latin1 && !OneOf(Name, kWindows1252Names)) return XML_STATUS_ERROR;
  } catch (...) {
    return XML_STATUS_ERROR;
  }
  for (int b = 0; b < 256; ++b)
    Info->map[b] = latin1 ? b : static_cast<int>(AnsiToCodePoint(static_cast<unsigned char>(b)));
  Info->data = nullptr;
  Info->convert = nullptr;
  Info->release = nullptr;
  return XML_STATUS_OK;
}

bool IsWhiteSpaceText(const char* Text, size_t Length) {
  for (size_t i = 0; i < Length; ++i)
    if (!IsXmlWhiteSpace(Text[i])) return false;
  return true;
}

// The parser's events turned into pugixml nodes, one level at a time: the
// open elements are the chain of parents of fCurrent, so depth costs no
// stack.
class TDocumentBuilder {
 public:
  // Utf32: the bytes are the UTF-8 text of a UTF-32 file; the declaration
  // must then name UTF-32 if it names an encoding. Utf8Mark: the file
  // begins with a UTF-8 byte order mark. Back: the placeholders the bytes
  // hold for name characters the parser refuses, which every text the
  // document gets holds as their originals again.
  TDocumentBuilder(pugi::xml_document& Document, bool Utf32, bool Utf8Mark,
                   const TPlaceholders* Back = nullptr)
      : fCurrent(Document),
        fUtf32(Utf32),
        fUtf8Mark(Utf8Mark),
        fBack(Back),
        fParser(XML_ParserCreate(Utf32 ? "UTF-8" : nullptr)) {}
  ~TDocumentBuilder() {
    if (fParser) XML_ParserFree(fParser);
  }
  TDocumentBuilder(const TDocumentBuilder&) = delete;
  TDocumentBuilder& operator=(const TDocumentBuilder&) = delete;

  // Parses Head, then what Source gives, to its end.
  std::optional<TXmlFault> Run(std::string_view Head, const TXmlSource& Source) {
    if (!fParser) return TXmlFault{0, 0, "out of memory"};
    XML_SetUserData(fParser, this);
    XML_SetElementHandler(fParser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(fParser, OnText);
    XML_SetCommentHandler(fParser, OnComment);
    XML_SetProcessingInstructionHandler(fParser, OnProcessingInstruction);
    XML_SetCdataSectionHandler(fParser, OnCdataStart, OnCdataEnd);
    XML_SetXmlDeclHandler(fParser, OnDeclaration);
    XML_SetDoctypeDeclHandler(fParser, OnDoctypeStart, OnDoctypeEnd);
    XML_SetSkippedEntityHandler(fParser, OnSkippedEntity);
    XML_SetExternalEntityRefHandler(fParser, OnExternalEntity);
    XML_SetUnknownEncodingHandler(fParser, UnknownEncoding, nullptr);
    // Parameter entities of the internal subset are expanded, so that what
    // they declare is known; the external subset and external parameter
    // entities are never read (OnExternalEntity reads nothing).
    XML_SetParamEntityParsing(fParser, XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE);

    // The bytes go straight into the parser's own buffer, a piece at a
    // time: the whole file is never held at once beside the document.
    for (;;) {
      char* buffer = static_cast<char*>(XML_GetBuffer(fParser, static_cast<int>(CONST_XML_READ_PIECE)));
      if (!buffer) return TXmlFault{0, 0, "out of memory"};
      size_t n = std::min(Head.size(), CONST_XML_READ_PIECE);
      if (n > 0) std::memcpy(buffer, Head.data(), n);
      Head.remove_prefix(n);
      if (n < CONST_XML_READ_PIECE) n += Source(buffer + n, CONST_XML_READ_PIECE - n);
      const bool last = n == 0;
      if (XML_ParseBuffer(fParser, static_cast<int>(n), last) != XML_STATUS_OK) {
        if (fFault) return fFault;
        if (XML_GetErrorCode(fParser) == XML_ERROR_INVALID_TOKEN) NoteRefusedCharacter();
        return TXmlFault{static_cast<size_t>(XML_GetErrorLineNumber(fParser)),
                         static_cast<size_t>(XML_GetErrorColumnNumber(fParser)) + 1,
                         XML_ErrorString(XML_GetErrorCode(fParser))};
      }
      if (last) return std::nullopt;
    }
  }

  // True when the parse of a UTF-8 text was refused at a name character of
  // the fifth edition of XML 1.0 that the parser does not take, or at the
  // reference to an entity, whose text may hold one.
  bool RefusedAtFifthEditionName() const {
    const char32_t c = fRefusedCharacter;
    return fUtf8Text && c != 0xFFFFFFFF && (c == '&' || c == '%' || FifthEditionOnly(c));
  }

 private:
  static TDocumentBuilder& Self(void* UserData) { return *static_cast<TDocumentBuilder*>(UserData); }

  // Text as the document holds it: with the originals of the placeholders.
  // Slot: which of the two buffers keeps the result.
  const char* Original(const char* Text, int Slot) {
    if (!fBack) return Text;
    MapBack(*fBack, Text, fOriginal[Slot]);
    return fOriginal[Slot].c_str();
  }

  // Notes the UTF-8 character where the parser stopped on an invalid token.
  void NoteRefusedCharacter() {
    int offset = 0, size = 0;
    const char* bytes = XML_GetInputContext(fParser, &offset, &size);
    if (!bytes || offset < 0 || offset >= size) return;
    size_t i = 0;
    const std::string_view rest(bytes + offset, std::min(size - offset, 4));
    fRefusedCharacter = NextUtf8CodePoint(rest, i);
  }

  // Runs Handler on the builder of UserData. No exception may cross the
  // parser's C frames: one (memory running out) ends the parse as a fault.
  template <typename THandler>
  static void Guarded(void* UserData, THandler&& Handler) {
    TDocumentBuilder& b = Self(UserData);
    try {
      Handler(b);
    } catch (...) {
      b.Fail("out of memory");
    }
  }

  // Ends the parse with a fault of our own, at the current event.
  void Fail(const char* Description) noexcept { Fail(std::string_view(Description)); }
  void Fail(std::string_view Description) noexcept {
    XML_StopParser(fParser, XML_FALSE);
    if (fFault) return;
    try {
      fFault =
          TXmlFault{static_cast<size_t>(XML_GetCurrentLineNumber(fParser)),
                    static_cast<size_t>(XML_GetCurrentColumnNumber(fParser)) + 1, std::string(Description)};
    } catch (...) {
      fFault = TXmlFault{0, 0, std::string()};  // an empty text allocates nothing
    }
  }

  // A node appended to fCurrent; pugixml gives an empty handle when its
  // memory runs out.
  pugi::xml_node Append(pugi::xml_node_type Type) {
    pugi::xml_node node = fCurrent.append_child(Type);
    if (!node) Fail("out of memory");
    return node;
  }

  // True when the current event's bytes begin with a white-space character
  // as the file holds it (in a single-byte encoding or UTF-8, or in UTF-16
  // of either order), not with the "&" of a reference. An event inside an
  // entity's text has no bytes of the file.
  bool EventBeginsWithWhiteSpace() const {
    const int count = XML_GetCurrentByteCount(fParser);
    if (count <= 0) return false;
    int offset = 0, size = 0;
    const char* bytes = XML_GetInputContext(fParser, &offset, &size);
    if (!bytes || offset < 0 || offset >= size) return false;
    const char first = bytes[offset];
    if (IsXmlWhiteSpace(first)) return true;
    return first == '\0' && count > 1 && offset + 1 < size && IsXmlWhiteSpace(bytes[offset + 1]);
  }

  // The text gathered since the last markup becomes a node, unless it is
  // nothing but white space as the file holds it.
  void FlushText() {
    if (fTextKept) {
      pugi::xml_node text = Append(pugi::node_pcdata);
      if (text && !text.set_value(fText.data(), fText.size())) Fail("out of memory");
    }
    fText.clear();
    fTextKept = false;
  }

  static void XMLCALL OnStart(void* UserData, const XML_Char* Name, const XML_Char** Attributes) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      b.FlushText();
      pugi::xml_node element = b.Append(pugi::node_element);
      if (!element || !element.set_name(b.Original(Name, 0))) return b.Fail("out of memory");
      for (const XML_Char** a = Attributes; *a; a += 2) {
        pugi::xml_attribute attribute = element.append_attribute(b.Original(a[0], 0));
        if (!attribute || !attribute.set_value(b.Original(a[1], 1))) return b.Fail("out of memory");
      }
      b.fCurrent = element;
      b.fAfterStartTag = true;
    });
  }

  static void XMLCALL OnEnd(void* UserData, const XML_Char*) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      b.FlushText();
      b.fCurrent = b.fCurrent.parent();
      b.fAfterStartTag = false;
    });
  }

  static void XMLCALL OnText(void* UserData, const XML_Char* Text, int Length) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      size_t length = static_cast<size_t>(Length);
      if (b.fBack) {
        MapBack(*b.fBack, std::string_view(Text, length), b.fOriginal[0]);
        Text = b.fOriginal[0].data();
        length = b.fOriginal[0].size();
      }
      if (b.fInCdata) {
        b.fText.append(Text, length);
        return;
      }
      if (b.fAfterStartTag) {
        // The white space right after a start tag is layout.
        if (b.EventBeginsWithWhiteSpace())
          while (length > 0 && IsXmlWhiteSpace(*Text)) {
            ++Text;
            --length;
          }
        if (length == 0) return;
        b.fAfterStartTag = false;
      }
      if (!b.fTextKept && !(IsWhiteSpaceText(Text, length) && b.EventBeginsWithWhiteSpace()))
        b.fTextKept = true;
      b.fText.append(Text, length);
    });
  }

  static void XMLCALL OnCdataStart(void* UserData) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      b.FlushText();
      b.fAfterStartTag = false;
      b.fInCdata = true;
    });
  }

  static void XMLCALL OnCdataEnd(void* UserData) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      b.fInCdata = false;
      pugi::xml_node section = b.Append(pugi::node_cdata);
      if (section && !section.set_value(b.fText.data(), b.fText.size())) b.Fail("out of memory");
      b.fText.clear();
    });
  }

  static void XMLCALL OnComment(void* UserData, const XML_Char* Data) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      if (b.fInDoctype) return;
      b.FlushText();
      b.fAfterStartTag = false;
      pugi::xml_node comment = b.Append(pugi::node_comment);
      if (comment && !comment.set_value(b.Original(Data, 0))) b.Fail("out of memory");
    });
  }

  static void XMLCALL OnProcessingInstruction(void* UserData, const XML_Char* Target, const XML_Char* Data) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      if (b.fInDoctype) return;
      b.FlushText();
      b.fAfterStartTag = false;
      pugi::xml_node pi = b.Append(pugi::node_pi);
      if (pi && (!pi.set_name(b.Original(Target, 0)) || !pi.set_value(b.Original(Data, 1))))
        b.Fail("out of memory");
    });
  }

  // What the parser leaves unchecked in the XML declaration: the version
  // ("1." and digits: a later 1.x document is read as 1.0, as XML 1.0
  // asks), and the declared encoding against a UTF-8 byte order mark (the
  // parser takes another single-byte encoding after it) or against a UTF-32
  // file (which the parser reads as its UTF-8 text).
  static void XMLCALL OnDeclaration(void* UserData, const XML_Char* Version, const XML_Char* Encoding, int) {
    Guarded(UserData, [&](TDocumentBuilder& b) {
      const std::string_view version = Version ? Version : "";
      if (version.size() < 3 || !version.starts_with("1.") ||
          version.find_first_not_of("0123456789", 2) != std::string_view::npos)
        return b.Fail("unsupported XML version");
      if (!Encoding) return;
      b.fUtf8Text = b.fUtf32 || LowerAscii(Encoding) == "utf-8";
      if (b.fUtf32 ? !OneOf(Encoding, kUtf32Names) : b.fUtf8Mark && LowerAscii(Encoding) != "utf-8")
        b.Fail("encoding declaration contradicts the byte order mark");
    });
  }

  static void XMLCALL OnDoctypeStart(void* UserData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Self(UserData).fInDoctype = true;
  }
  static void XMLCALL OnDoctypeEnd(void* UserData) { Self(UserData).fInDoctype = false; }

  // A general entity that may be declared where the file is not read: its
  // text is unknown, and the document would be kept without it.
  static void XMLCALL OnSkippedEntity(void* UserData, const XML_Char* Name, int Parameter) {
    if (Parameter) return;  // declarations after it are not processed, as XML allows
    TDocumentBuilder& b = Self(UserData);
    b.Fail(std::string("reference to entity \"") + b.Original(Name, 0) +
           "\" whose declaration is not read (external declarations are never fetched)");
  }

  // Nothing is fetched. The external subset and external parameter entities
  // (no context) stay unread, as a non-validating reader may leave them; an
  // external general entity's text would be part of the document, which is
  // refused rather than kept without it.
  static int XMLCALL OnExternalEntity(XML_Parser Parser, const XML_Char* Context, const XML_Char*,
                                      const XML_Char* SystemId, const XML_Char*) {
    if (!Context) return XML_STATUS_OK;
    TDocumentBuilder& b = Self(XML_GetUserData(Parser));
    b.Fail(std::string("reference to external entity \"") + (SystemId ? b.Original(SystemId, 0) : "") +
           "\" (external entities are never fetched)");
    return XML_STATUS_ERROR;
  }

  pugi::xml_node fCurrent;  // where the next node goes
  bool fUtf32;
  bool fUtf8Mark;
  const TPlaceholders* fBack;
  XML_Parser fParser;
  std::string fOriginal[2];                 // texts with the originals of the placeholders
  bool fUtf8Text = true;                    // no declared encoding but UTF-8 (UTF-16 is told by the caller)
  char32_t fRefusedCharacter = 0xFFFFFFFF;  // where an invalid token was refused
  std::string fText;                        // character data since the last markup (or of the CDATA section)
  bool fTextKept = false;                   // fText holds more than white space as the file holds it
  bool fAfterStartTag = false;              // nothing of the current element's content read yet
  bool fInCdata = false;
  bool fInDoctype = false;
  std::optional<TXmlFault> fFault;
};

// The UTF-8 text of File in UTF-32 (Little: its byte order), without its
// byte order mark; the fault of a malformed one.
std::optional<TXmlFault> Utf32ToUtf8(std::string_view File, bool Little, std::string& Out) {
  const auto at = [&](size_t i) {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
      v |= static_cast<char32_t>(static_cast<unsigned char>(File[i + k])) << (8 * (Little ? k : 3 - k));
    return v;
  };
  size_t i = File.size() >= 4 && at(0) == 0xFEFF ? 4 : 0;
  Out.reserve(File.size() / 4 + 16);
  size_t line = 1, column = 1;
  for (; i < File.size(); i += 4) {
    const char32_t c = i + 4 <= File.size() ? at(i) : 0x110000;
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return TXmlFault{line, column, "invalid UTF-32 text"};
    AppendUtf8(Out, c);
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::nullopt;
}

// Reads the UTF-8 text that Source gives again, from the start Rewind sets
// it back to, with placeholders for the name characters the parser
// refused: once to choose them, once to parse it, in pieces both times.
// Fault when it holds none or there are not enough placeholders.
std::optional<TXmlFault> ReadWithPlaceholders(const TXmlSource& Source, const TXmlRewind& Rewind,
                                              pugi::xml_document& Document, bool Utf32, bool Utf8Mark,
                                              TXmlFault Fault) {
  std::string piece(CONST_XML_READ_PIECE, '\0');
  const auto next = [&] { return std::string_view(piece.data(), Source(piece.data(), piece.size())); };
  TPlaceholders back, forward;
  {
    TPlaceholderScan scan;
    Rewind();
    for (bool last = false; !last;) {
      const std::string_view bytes = next();
      last = bytes.empty();
      scan.Feed(bytes, last);
    }
    if (!scan.Choose(back, forward) || back.empty()) return Fault;
  }
  Rewind();
  TPlaceholderRewrite rewrite(forward);
  std::string out;
  size_t served = 0;
  bool end = false;
  const TXmlSource rewritten = [&](char* Buffer, size_t Capacity) {
    while (served == out.size() && !end) {
      out.clear();
      served = 0;
      const std::string_view bytes = next();
      end = bytes.empty();
      rewrite.Feed(bytes, end, out);
    }
    const size_t n = std::min(Capacity, out.size() - served);
    // Bytes for the parser, not a C string: no terminator belongs there.
    std::memcpy(Buffer, out.data() + served, n);  // NOLINT(bugprone-not-null-terminated-result)
    served += n;
    return n;
  };
  Document.reset();
  return TDocumentBuilder(Document, Utf32, Utf8Mark, &back).Run({}, rewritten);
}

// ReadExpatXmlDocument, leaving Document as it is on a fault.
std::optional<TXmlFault> ReadFrom(const TXmlSource& Source, const TXmlRewind& Rewind,
                                  pugi::xml_document& Document) {
  // The first four bytes tell a UTF-32 file (a byte order mark, or its first
  // character "<"), which the parser cannot read: it is read as its UTF-8
  // text.
  std::string head;
  while (head.size() < 4) {
    char bytes[4];
    const size_t n = Source(bytes, 4 - head.size());
    if (n == 0) break;
    head.append(bytes, n);
  }
  using namespace std::string_view_literals;
  const bool utf32be = head.starts_with("\0\0\xFE\xFF"sv) || head.starts_with("\0\0\0<"sv);
  const bool utf32le = head.starts_with("\xFF\xFE\0\0"sv) || head.starts_with("<\0\0\0"sv);
  const bool utf8Mark = head.starts_with("\xEF\xBB\xBF");
  std::optional<TXmlFault> fault;
  if (utf32be || utf32le) {
    std::string file = head;
    char piece[65536];
    for (size_t n; (n = Source(piece, sizeof piece)) > 0;) file.append(piece, n);
    std::string text;
    fault = Utf32ToUtf8(file, utf32le, text);
    if (fault) return fault;
    bool again = false;
    {
      TDocumentBuilder builder(Document, true, false);
      fault = builder.Run(text, [](char*, size_t) { return size_t{0}; });
      again = fault && builder.RefusedAtFifthEditionName();
    }
    if (again) {
      std::string_view rest;
      const TXmlSource source = [&](char* Buffer, size_t Capacity) {
        const size_t n = std::min(Capacity, rest.size());
        std::memcpy(Buffer, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      };
      fault = ReadWithPlaceholders(
          source, [&] { rest = text; }, Document, true, false, *fault);
    }
  } else {
    // UTF-16 is told by its first bytes; a declared encoding other than
    // UTF-8 by the builder.
    const bool utf16 = head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE") ||
                       head.starts_with("\0<"sv) || head.starts_with("<\0"sv);
    bool again = false;
    {
      TDocumentBuilder builder(Document, false, utf8Mark);
      fault = builder.Run(head, Source);
      again = fault && !utf16 && Rewind && builder.RefusedAtFifthEditionName();
    }
    if (again) fault = ReadWithPlaceholders(Source, Rewind, Document, false, utf8Mark, *fault);
  }
  return fault;
}

}  // namespace

std::optional<TXmlFault> ReadExpatXmlDocument(const TXmlSource& Source, pugi::xml_document& Document,
                                              const TXmlRewind& Rewind) {
  Document.reset();
  try {
    std::optional<TXmlFault> fault = ReadFrom(Source, Rewind, Document);
    if (fault) Document.reset();
    return fault;
  } catch (...) {  // from Source
    Document.reset();
    throw;
  }
}

}  // namespace orvane
