#include "common/lstring_manager_unit.h"

#include <cstring>

#include "common/ltrace_unit.h"
#include "common/lutils_unit.h"

namespace orvane {

const TStringManager SM;

namespace {

// The extraction shared by GetField and GetFieldWithEscapeChars: the text
// between the break before field Pos (1-based) and the break after it, or the
// end. NextBreak(From) gives the index of the first break at or after From,
// or npos.
template <typename NextBreak>
std::string_view ExtractField(std::string_view Line, int32_t Pos, NextBreak nextBreak) {
  if (Pos < 1) return {};
  size_t from = 0;
  for (int32_t k = 1; k < Pos; ++k) {
    const size_t b = nextBreak(from);
    if (b == std::string_view::npos) return {};
    from = b + 1;
  }
  const size_t end = nextBreak(from);
  return Line.substr(from, (end == std::string_view::npos ? Line.size() : end) - from);
}

// The index of the first Sep at or after From in Line, or npos.
size_t FindSeparator(std::string_view Line, size_t From, char Sep) {
  if (From >= Line.size()) return std::string_view::npos;
  const void* p = std::memchr(Line.data() + From, Sep, Line.size() - From);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - Line.data()) : std::string_view::npos;
}

}  // namespace

int32_t TStringManager::FieldCount(std::string_view Line, char Sep) const {
  if (Line.empty()) return 0;
  int32_t count = 1;
  for (char c : Line)
    if (c == Sep) ++count;
  return count;
}

std::string TStringManager::GetField(std::string_view Line, int32_t Pos, char Sep) const {
  return std::string(ExtractField(Line, Pos, [&](size_t From) { return FindSeparator(Line, From, Sep); }));
}

std::string TStringManager::GetFieldWithEscapeChars(std::string_view Line, int32_t Pos, char Sep) const {
  return std::string(FieldViewWithEscapeChars(Line, Pos, Sep));
}

std::string_view TStringManager::FieldViewWithEscapeChars(std::string_view Line, int32_t Pos,
                                                          char Sep) const {
  // A separator right after a backslash is part of the field.
  return ExtractField(Line, Pos, [&](size_t From) {
    for (size_t i = FindSeparator(Line, From, Sep); i != std::string_view::npos;
         i = FindSeparator(Line, i + 1, Sep))
      if (i == 0 || Line[i - 1] != '\\') return i;
    return std::string_view::npos;
  });
}

std::string TStringManager::SlashNToCR(std::string_view AString) const {
  return MyReplace(AString, "\\n", "\r\n");
}

std::string TStringManager::MyReplace(std::string_view TheSource, std::string_view ReplaceWhat,
                                      std::string_view ReplaceWith) const {
  // An empty pattern would match at from forever without advancing the loop.
  if (ReplaceWhat.empty()) return std::string(TheSource);
  if (TheSource.find(ReplaceWhat) == std::string_view::npos) return std::string(TheSource);
  std::string result;
  result.reserve(TheSource.size());
  size_t from = 0;
  for (;;) {
    const size_t p = TheSource.find(ReplaceWhat, from);
    if (p == std::string_view::npos) break;
    result.append(TheSource.substr(from, p - from));
    result.append(ReplaceWith);
    from = p + ReplaceWhat.size();
  }
  result.append(TheSource.substr(from));
  return result;
}

int32_t TStringManager::MyStrPos(std::string_view SSCh, std::string_view Ch) const {
  if (SSCh.empty() || Ch.empty()) return 0;
  const size_t p = Ch.find(SSCh);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

std::string TStringManager::MyStrCopy(std::string_view Source, int32_t FromPos, int32_t ToPos) const {
  const int32_t Len = static_cast<int32_t>(Source.size());
  const std::string src(Source);
  const std::string unit = "lString_Manager_Unit:TStringManager.MyStrCopy:";
  if (FromPos > Len) M.Error(unit + "Bad FromPos : " + std::to_string(FromPos) + " in " + src);
  if (FromPos > ToPos)
    M.Error(unit + "FromPos " + std::to_string(FromPos) + " > ToPos : " + std::to_string(ToPos) + " in " +
            src);
  if (ToPos > Len) M.Error(unit + "Bad ToPos : " + std::to_string(ToPos) + " in " + src);
  if (ToPos <= 0 || FromPos <= 0) M.Error(unit + "null or negative param in " + src);

  const int32_t first = Max(1, Min(FromPos, ToPos));
  const int32_t last = Min(Len, Max(FromPos, ToPos));
  if (first > last) return std::string();
  return std::string(Source.substr(first - 1, last - first + 1));
}

std::string TStringManager::MonTrim(std::string_view Line, char Sep) const {
  return std::string(MonTrimView(Line, Sep));
}

std::string_view TStringManager::MonTrimView(std::string_view Line, char Sep) const {
  size_t b = 0, e = Line.size();
  while (b < e && Line[b] == Sep) ++b;
  while (e > b && Line[e - 1] == Sep) --e;
  return Line.substr(b, e - b);
}

}  // namespace orvane
