#include "core/orvanepath_unit.h"

#include <cstring>

#include "common/lstring_manager_unit.h"

namespace orvane {

namespace {

// The first separator Sep at or after From that splits a field: the first
// character of Line, or one not just after a backslash. npos when none.
size_t NextBreak(std::string_view Line, size_t From, char Sep) {
  while (From < Line.size()) {
    const void* hit = std::memchr(Line.data() + From, Sep, Line.size() - From);
    if (!hit) break;
    const size_t i = static_cast<const char*>(hit) - Line.data();
    if (i == 0 || Line[i - 1] != '\\') return i;
    From = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

TPathSegmentView SplitPathSegmentView(std::string_view APath) {
  TPathSegmentView s;
  s.CurPattern = SM.FieldViewWithEscapeChars(APath, 1, '.');
  // Fields 1 and 2 of the pattern at "=" and of its first field at "-", each
  // line scanned once: asking for field 2 would find field 1's end again.
  const auto firstTwo = [](std::string_view Line, char Sep, std::string_view& First,
                           std::string_view& Second) {
    const size_t b = NextBreak(Line, 0, Sep);
    First = Line.substr(0, b == std::string_view::npos ? Line.size() : b);
    if (b == std::string_view::npos) {
      Second = std::string_view();
      return;
    }
    const size_t e = NextBreak(Line, b + 1, Sep);
    Second = Line.substr(b + 1, (e == std::string_view::npos ? Line.size() : e) - (b + 1));
  };
  std::string_view beforeValue;
  firstTwo(s.CurPattern, '=', beforeValue, s.SearchedValue);
  firstTwo(beforeValue, '-', s.SearchedField, s.SearchedAttribute);

  const size_t length = s.CurPattern.size();
  s.RestOffset = APath.size() >= length + 2 ? length + 1 : APath.size();
  s.IsLast = length == APath.size();

  // GET and DELETE: plain means no unescaped "=" or "-" in the segment.
  const bool plain = s.CurPattern == s.SearchedField;
  if (plain)
    s.GetDeleteKind = s.IsLast ? TParseState::psFieldFinal : TParseState::psField;
  else if (!s.SearchedAttribute.empty() && !s.SearchedValue.empty())
    s.GetDeleteKind = TParseState::psFieldAttributeValue;
  else if (s.SearchedAttribute.empty() && !s.SearchedValue.empty())
    s.GetDeleteKind = TParseState::psFieldValue;

  // PUT: any "=" at all, escaped or not, makes the segment a Name=Value one.
  const bool anyEquals = s.CurPattern.find('=') != std::string_view::npos;
  if (!s.CurPattern.empty() && !anyEquals)
    s.PutKind = TParseState::psField;
  else if (s.IsLast)
    s.PutKind = TParseState::psFieldValueFinal;
  else if (!s.SearchedAttribute.empty())
    s.PutKind = TParseState::psFieldAttributeValue;
  return s;
}

}  // namespace orvane
