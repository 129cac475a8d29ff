/*
 * Cuts, searches, replaces, copies and trims byte strings, each call returning a fresh value and
 * keeping nothing between calls. Both field getters share one scan and differ only in the test for
 * a splitting separator. Positions are 1-based outside and 0-based inside, so the conversion
 * happens at the edges. Only range copying reports bad arguments; the others answer them with an
 * empty text, zero or the unchanged source.
 */
#include "common/lstring_manager_unit.h"

#include "common/ltrace_unit.h"
#include "common/lutils_unit.h"

namespace orvane {

const TStringManager SM;

namespace {

// The scan shared by GetField and GetFieldWithEscapeChars; IsBreak(i) tells
// whether the character at 0-based index i ends a field.
template <typename IsBreak>
std::string ExtractField(std::string_view Line, int32_t Pos, IsBreak isBreak) {
  std::string result;
  if (Pos < 1) return result;
  int32_t counter = 1;
  // Stays npos until the wanted field yields a character. For "a;b;c" and Pos 2, start becomes 2,
  // the scan stops at i = 3 and "b" is returned; for "a;;c" it stays npos, so the result is empty.
  size_t start = std::string_view::npos;
  size_t i = 0;
  for (; i < Line.size(); ++i) {
    if (isBreak(i)) {
      if (counter == Pos) break;
      ++counter;
      continue;
    }
    if (counter > Pos) break;
    if (counter == Pos && start == std::string_view::npos) start = i;
  }
  if (start != std::string_view::npos) result.assign(Line.substr(start, i - start));
  return result;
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
  return ExtractField(Line, Pos, [&](size_t i) { return Line[i] == Sep; });
}

std::string TStringManager::GetFieldWithEscapeChars(std::string_view Line, int32_t Pos,
                                                    char Sep) const {
  return ExtractField(Line, Pos, [&](size_t i) {
    // Looks back one byte only, so two backslashes before Sep still prevent the split. FieldCount
    // ignores escapes and may therefore exceed the fields found here.
    return Line[i] == Sep && (i == 0 || Line[i - 1] != '\\');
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

std::string TStringManager::MyStrCopy(std::string_view Source, int32_t FromPos,
                                      int32_t ToPos) const {
  const int32_t Len = static_cast<int32_t>(Source.size());
  const std::string src(Source);
  const std::string unit = "lString_Manager_Unit:TStringManager.MyStrCopy:";
  if (FromPos > Len)
    M.Error(unit + "Bad FromPos : " + std::to_string(FromPos) + " in " + src);
  if (FromPos > ToPos)
    M.Error(unit + "FromPos " + std::to_string(FromPos) + " > ToPos : " + std::to_string(ToPos) +
            " in " + src);
  if (ToPos > Len) M.Error(unit + "Bad ToPos : " + std::to_string(ToPos) + " in " + src);
  if (ToPos <= 0 || FromPos <= 0) M.Error(unit + "null or negative param in " + src);

  const int32_t first = Max(1, Min(FromPos, ToPos));
  const int32_t last = Min(Len, Max(FromPos, ToPos));
  // Reports do not stop the copy. With length 5, 4 to 2 becomes 2 to 4, while 7 to 9 gives first 7
  // and last 5; returning here keeps substr from throwing.
  if (first > last) return std::string();
  return std::string(Source.substr(first - 1, last - first + 1));
}

std::string TStringManager::MonTrim(std::string_view Line, char Sep) const {
  size_t b = 0, e = Line.size();
  while (b < e && Line[b] == Sep) ++b;
  while (e > b && Line[e - 1] == Sep) --e;
  // Inner separators survive: ";a;;b;" gives "a;;b".
  return std::string(Line.substr(b, e - b));
}

}  // namespace orvane
