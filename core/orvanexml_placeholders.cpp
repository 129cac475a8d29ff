#include "core/orvanexml_placeholders.h"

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

bool WithPlaceholders(std::string& Text, TPlaceholders& Back) {
  std::vector<bool> used(0x110000);
  std::vector<char32_t> refused;
  const size_t start = Text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (size_t i = start; i < Text.size();) {
    const unsigned char b = Text[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const char32_t c = NextUtf8CodePoint(Text, i);
    if (c > 0x10FFFF || used[c]) continue;
    used[c] = true;
    if (FifthEditionOnly(c)) refused.push_back(c);
  }
  std::string replaced;
  std::string_view text(Text);
  for (int round = 0;; ++round) {
    bool ampersand = false;  // a reference gives "&"
    for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
      size_t length = 0;
      const char32_t c = XmlCharacterReference(text.substr(at), length);
      if (c == 0xFFFFFFFF) continue;
      used[c] = true;
      ampersand = ampersand || c == '&';
    }
    if (!ampersand) break;
    if (round == 8) return false;
    replaced = WithReferencesReplaced(text);
    text = replaced;
  }

  std::unordered_map<char32_t, char32_t> forward;
  char32_t letter = 0x4E00;  // CJK ideographs, letters in every edition
  char32_t combining = 0x0300;
  for (const char32_t c : refused) {
    char32_t p = 0;
    if (IsXmlNameStartChar(c)) {
      for (; letter <= 0x9FA5 && !p; ++letter)
        if (!used[letter] && ExpatTakes(letter, true)) p = letter;
    } else {
      for (; combining <= 0x0FFF && !p; ++combining)
        if (!used[combining] && ExpatTakes(combining, false) && !ExpatTakes(combining, true)) p = combining;
    }
    if (!p) return false;
    forward.emplace(c, p);
    Back.emplace(p, c);
  }
  std::string out;
  out.reserve(Text.size());
  out.append(Text, 0, start);
  for (size_t i = start; i < Text.size();) {
    const size_t from = i;
    const unsigned char b = Text[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const char32_t c = NextUtf8CodePoint(Text, i);
    const auto it = forward.find(c);
    if (it == forward.end())
      out.append(Text, from, i - from);
    else
      AppendUtf8(out, it->second);
  }
  Text = std::move(out);
  return true;
}

}  // namespace orvane::xmlplaceholders
