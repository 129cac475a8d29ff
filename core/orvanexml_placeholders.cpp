#include "core/orvanexml_placeholders.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <expat.h>

#include "common/lcodepage_unit.h"
#include "core/orvanexml_names.h"

namespace orvane::xmlplaceholders {

bool ExpatTakes(char32_t C, bool Start) {
  struct TNameParser {
    XML_Parser Parser = XML_ParserCreate("UTF-8");
    std::unordered_map<char32_t, bool> Known[2];
    ~TNameParser() {
      if (Parser) XML_ParserFree(Parser);
    }
  };
  thread_local TNameParser checker;
  auto& known = checker.Known[Start ? 1 : 0];
  if (const auto it = known.find(C); it != known.end()) return it->second;
  if (!checker.Parser || !XML_ParserReset(checker.Parser, "UTF-8")) throw std::bad_alloc();
  std::string element = Start ? "<" : "<a";
  AppendUtf8(element, C);
  element += "/>";
  const bool takes =
      XML_Parse(checker.Parser, element.data(), static_cast<int>(element.size()), XML_TRUE) == XML_STATUS_OK;
  known.emplace(C, takes);
  return takes;
}

bool FifthEditionOnly(char32_t C) {
  if (C < 0x80 || !IsXmlNameChar(C)) return false;
  return !ExpatTakes(C, false) || (IsXmlNameStartChar(C) && !ExpatTakes(C, true));
}

void MapBack(const TPlaceholders& Back, std::string_view Text, std::string& Out) {
  Out.clear();
  Out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    const unsigned char b = Text[i];
    if (b < 0x80) {
      Out += static_cast<char>(b);
      ++i;
      continue;
    }
    const size_t from = i;
    const char32_t c = NextUtf8CodePoint(Text, i);
    const auto it = Back.find(c);
    if (it == Back.end())
      Out.append(Text.substr(from, i - from));
    else
      AppendUtf8(Out, it->second);
  }
}

std::string WithReferencesReplaced(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  size_t from = 0;
  for (size_t at = Text.find("&#"); at != std::string_view::npos; at = Text.find("&#", at + 2)) {
    size_t length = 0;
    const char32_t c = XmlCharacterReference(Text.substr(at), length);
    if (c == 0xFFFFFFFF) continue;
    out.append(Text.substr(from, at - from));
    AppendUtf8(out, c);
    from = at + length;
  }
  out.append(Text.substr(from));
  return out;
}

void TEntityValueTracker::Step(char C) {
  switch (fState) {
    case kProlog:
      if (C == '<') {
        fWord.clear();
        fState = kOpen;
      }
      return;
    case kSubset:
      if (C == '<') {
        fWord.clear();
        fState = kOpen;
      } else if (C == ']') {
        fInSubset = false;
        fState = kDoctype;
      }
      return;
    case kOpen: return Opened(C);
    case kPi:
      if (C == '>' && fPrevious == '?') fState = Back();
      fPrevious = C;
      return;
    case kComment:
      if (C == '>' && fDashes >= 2) fState = Back();
      fDashes = C == '-' ? fDashes + 1 : 0;
      return;
    case kDoctype:
      if (C == '"' || C == '\'') {
        fQuote = C;
        fAfterLiteral = kDoctype;
        fState = kLiteral;
      } else if (C == '[') {
        fInSubset = true;
        fState = kSubset;
      } else if (C == '>') {
        fState = kProlog;
      }
      return;
    case kDecl:
      if (C == '"' || C == '\'') {
        fQuote = C;
        fAfterLiteral = kDecl;
        fState = kLiteral;
      } else if (C == '>') {
        fState = kSubset;
      }
      return;
    case kEntity: return Entity(C);
    case kLiteral:
      if (C == fQuote) fState = fAfterLiteral;
      return;
    case kValue:
      if (C == fQuote) {
        fWords = 2;  // what follows the value is no value
        fState = kEntity;
      }
      return;
    case kDone: return;
  }
}

// What follows "<": a processing instruction, a comment, the document type
// declaration (in the prolog) or a declaration (in the internal subset);
// anything else in the prolog begins the document element.
void TEntityValueTracker::Opened(char C) {
  fWord += C;
  if (fWord == "?") {
    fPrevious = 0;
    fState = kPi;
    return;
  }
  if (fWord == "!--") {
    fDashes = 0;
    fState = kComment;
    return;
  }
  const std::string_view keyword = fInSubset ? "!ENTITY" : "!DOCTYPE";
  if (fWord == keyword) {
    fWords = 0;
    fInWord = false;
    fState = fInSubset ? kEntity : kDoctype;
    return;
  }
  if (keyword.starts_with(fWord) || std::string_view("!--").starts_with(fWord)) return;
  if (!fInSubset) {
    fState = kDone;
    return;
  }
  fState = kDecl;
  Step(C);  // the byte that told it may be a quote or the end
}

// An entity declaration: its name (after "%" for a parameter entity), then
// its literal value, or an external identifier whose literals are no value.
void TEntityValueTracker::Entity(char C) {
  if (C == ' ' || C == '\t' || C == '\n' || C == '\r') return EndWord();
  if (C == '"' || C == '\'') {
    EndWord();
    fQuote = C;
    if (fWords == 1) {
      fState = kValue;
    } else {
      fAfterLiteral = kEntity;
      fState = kLiteral;
    }
    return;
  }
  if (C == '>') {
    fState = kSubset;
    return;
  }
  if (!fInWord) {
    fInWord = true;
    fPercent = C == '%';
    fWordLength = 0;
  }
  ++fWordLength;
}

void TEntityValueTracker::EndWord() {
  if (!fInWord) return;
  if (!(fPercent && fWordLength == 1)) ++fWords;
  fInWord = false;
}

namespace {

// The bytes of the UTF-8 sequence that Lead begins, as its first byte
// announces (1 for any byte that begins none).
size_t SequenceLength(unsigned char Lead) {
  if ((Lead & 0xE0) == 0xC0) return 2;
  if ((Lead & 0xF0) == 0xE0) return 3;
  if ((Lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The first byte from At on that is no ASCII, or Text.size().
size_t NextNonAscii(std::string_view Text, size_t At) {
  const char* p = Text.data();
  const size_t n = Text.size();
  for (; At + 8 <= n; At += 8) {
    uint64_t word;
    std::memcpy(&word, p + At, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (At < n && static_cast<unsigned char>(p[At]) < 0x80) ++At;
  return At;
}

// True when Byte may follow Reference (the beginning of a character
// reference, "&" on) in one.
bool ContinuesReference(std::string_view Reference, char Byte) {
  if (Reference.size() == 1) return Byte == '#';
  const bool hex = Reference.size() >= 3 && Reference[2] == 'x';
  if (Reference.size() == 2 && Byte == 'x') return true;
  const size_t digits = Reference.size() - (hex ? 3 : 2);
  if (Byte == ';') return digits > 0;
  if (Byte >= '0' && Byte <= '9') return true;
  return hex && ((Byte >= 'a' && Byte <= 'f') || (Byte >= 'A' && Byte <= 'F'));
}

}  // namespace

void TNameCharacterWalk::Walk(std::string_view Piece, bool Last, std::string* Out) {
  std::string_view data = Piece;
  if (!fCarry.empty()) {
    fJoined.assign(fCarry);
    fJoined.append(Piece);
    fCarry.clear();
    data = fJoined;
  }
  size_t i = 0;
  while (i < data.size()) {
    if (fTracker.Done() && fReference.empty()) {
      // Past the prolog: only the characters that are no ASCII count.
      const size_t next = NextNonAscii(data, i);
      if (Out) Out->append(data.substr(i, next - i));
      i = next;
      if (i == data.size()) break;
      fAtStart = false;
    }
    const unsigned char b = data[i];
    if (b >= 0x80 && !Last && i + SequenceLength(b) > data.size()) {
      fCarry.assign(data.substr(i));  // its next bytes are in the next piece
      break;
    }
    if (!fTracker.Done()) fTracker.Step(static_cast<char>(b));
    if (!fReference.empty()) {
      if (b < 0x80 && ContinuesReference(fReference, static_cast<char>(b))) {
        fReference += static_cast<char>(b);
        ++i;
        if (b == ';') Reference(Out);
        continue;
      }
      if (Out) Out->append(fReference);  // no reference: its bytes as they are
      fReference.clear();
    }
    if (b == '&' && fTracker.InValue()) {
      fReference = "&";
      ++i;
      fAtStart = false;
      continue;
    }
    if (b < 0x80) {
      if (Out) *Out += static_cast<char>(b);
      ++i;
      fAtStart = false;
      continue;
    }
    const size_t from = i;
    const char32_t c = NextUtf8CodePoint(data, i);
    const bool mark = fAtStart && c == 0xFEFF;  // stays a byte order mark
    fAtStart = false;
    if (mark) {
      if (Out) Out->append(data.substr(from, i - from));
      continue;
    }
    Character(data.substr(from, i - from), c, Out);
  }
  if (Last && !fReference.empty()) {
    if (Out) Out->append(fReference);
    fReference.clear();
  }
}

void TNameCharacterWalk::Character(std::string_view Bytes, char32_t C, std::string* Out) {
  if (C > 0x10FFFF) {  // invalid UTF-8: the parser tells it
    if (Out) Out->append(Bytes);
    return;
  }
  if (!Out) {
    if (fUsed[C]) return;
    fUsed[C] = true;
    if (FifthEditionOnly(C)) fRefused.push_back(C);
    return;
  }
  if (fReplaced[C])
    AppendUtf8(*Out, fForward->at(C));
  else
    Out->append(Bytes);
}

// A whole character reference inside an entity's value, in fReference.
void TNameCharacterWalk::Reference(std::string* Out) {
  size_t length = 0;
  const char32_t c = XmlCharacterReference(fReference, length);
  if (!Out) {
    if (c <= 0x10FFFF && FifthEditionOnly(c)) fReferenced.push_back(c);
  } else if (c <= 0x10FFFF && fReplaced[c]) {
    // The placeholder lies below the original, so its digits fit in as
    // many: the reference keeps its length, with zeros before them.
    const bool hex = fReference[2] == 'x';
    const size_t prefix = hex ? 3 : 2;
    const size_t digits = fReference.size() - prefix - 1;
    std::string value;
    for (char32_t p = fForward->at(c); p > 0; p /= hex ? 16 : 10)
      value += "0123456789abcdef"[p % (hex ? 16 : 10)];
    Out->append(fReference, 0, prefix);
    Out->append(digits - value.size(), '0');
    Out->append(value.rbegin(), value.rend());
    *Out += ';';
  } else {
    Out->append(fReference);
  }
  fReference.clear();
}

// One round of references: the text it reads, with its references
// replaced, is the text of the next round.
struct TPlaceholderScan::TRound {
  std::vector<bool> Given;  // code points its references give; empty for none yet
  bool Ampersand = false;   // a reference gives "&"
  std::string Carry;        // what may begin a reference at the end of the last piece
  std::string Joined;       //
  std::string Next;         // the text of the next round, when it differs

  // The next round's bytes of Piece, which stay valid until the next call.
  std::string_view Feed(std::string_view Piece, bool Last) {
    std::string_view text = Piece;
    if (!Carry.empty()) {
      Joined.assign(Carry);
      Joined.append(Piece);
      Carry.clear();
      text = Joined;
    }
    size_t end = text.size();
    if (!Last) {
      // An "&" near the end may begin a reference that the next piece ends.
      const size_t amp = text.rfind('&');
      if (amp != std::string_view::npos) {
        size_t length = 0;
        const bool open =
            amp + 1 == text.size() ||
            (text[amp + 1] == '#' && XmlCharacterReference(text.substr(amp), length) == 0xFFFFFFFF &&
             amp + length >= text.size());
        if (open) end = amp;
      }
    }
    const std::string_view whole = text.substr(0, end);
    bool replaced = false;
    size_t from = 0;
    for (size_t at = whole.find("&#"); at != std::string_view::npos; at = whole.find("&#", at + 2)) {
      size_t length = 0;
      const char32_t c = XmlCharacterReference(whole.substr(at), length);
      if (c == 0xFFFFFFFF) continue;
      if (Given.empty()) Given.resize(0x110000);
      Given[c] = true;
      Ampersand = Ampersand || c == '&';
      if (!replaced) Next.clear();
      replaced = true;
      Next.append(whole.substr(from, at - from));
      AppendUtf8(Next, c);
      from = at + length;
    }
    if (end < text.size()) Carry.assign(text.substr(end));
    if (!replaced) return whole;
    Next.append(whole.substr(from));
    return Next;
  }
};

TPlaceholderScan::TPlaceholderScan() : fRounds(9) {}
TPlaceholderScan::~TPlaceholderScan() = default;

void TPlaceholderScan::Feed(std::string_view Piece, bool Last) {
  Walk(Piece, Last, nullptr);
  std::string_view text = Piece;
  for (TRound& round : fRounds) text = round.Feed(text, Last);
}

bool TPlaceholderScan::Choose(TPlaceholders& Back, TPlaceholders& Forward) {
  std::vector<bool> used = fUsed;
  for (size_t k = 0;; ++k) {
    const TRound& round = fRounds[k];
    if (!round.Given.empty())
      for (char32_t c = 0; c < 0x110000; ++c)
        if (round.Given[c]) used[c] = true;
    if (!round.Ampersand) break;
    if (k + 1 == fRounds.size()) return false;
  }
  // Those a reference gives first, the smallest first: each needs a
  // placeholder below it.
  std::vector<char32_t> below = fReferenced;
  std::sort(below.begin(), below.end());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  std::vector<char32_t> order = below;
  for (const char32_t c : fRefused)
    if (!std::binary_search(below.begin(), below.end(), c)) order.push_back(c);

  char32_t letter = 0x4E00;  // CJK ideographs, letters in every edition
  char32_t low = 0xC0;       // letters below the refused characters
  char32_t combining = 0x0300;
  for (size_t k = 0; k < order.size(); ++k) {
    const char32_t c = order[k];
    const bool referenced = k < below.size();
    char32_t p = 0;
    if (IsXmlNameStartChar(c)) {
      char32_t& next = referenced ? low : letter;
      const char32_t last = referenced ? c - 1 : 0x9FA5;
      for (; next <= last && !p; ++next)
        if (!used[next] && ExpatTakes(next, true)) p = next;
    } else {
      const char32_t last = referenced ? std::min<char32_t>(c - 1, 0x0FFF) : 0x0FFF;
      for (; combining <= last && !p; ++combining)
        if (!used[combining] && ExpatTakes(combining, false) && !ExpatTakes(combining, true)) p = combining;
    }
    if (!p) return false;
    used[p] = true;
    Forward.emplace(c, p);
    Back.emplace(p, c);
  }
  return true;
}

TPlaceholderRewrite::TPlaceholderRewrite(const TPlaceholders& Forward) {
  fForward = &Forward;
  fReplaced.resize(0x110000);
  for (const auto& [original, placeholder] : Forward) fReplaced[original] = true;
  fUsed.clear();
  fUsed.shrink_to_fit();
}

bool WithPlaceholders(std::string& Text, TPlaceholders& Back) {
  TPlaceholderScan scan;
  scan.Feed(Text, true);
  TPlaceholders forward;
  if (!scan.Choose(Back, forward)) return false;
  if (forward.empty()) return true;
  std::string out;
  out.reserve(Text.size());
  TPlaceholderRewrite(forward).Feed(Text, true, out);
  Text = std::move(out);
  return true;
}

}  // namespace orvane::xmlplaceholders
