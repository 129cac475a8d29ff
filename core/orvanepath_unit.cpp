#include "core/orvanepath_unit.h"

#include "common/lstring_manager_unit.h"
#include "core/orvanestore_unit.h"

namespace orvane {

TPathSegment SplitPathSegment(std::string_view APath) {
  TPathSegment s;
  // The escaped parts; classification looks at them before unescaping.
  const std::string curPattern = SM.GetFieldWithEscapeChars(APath, 1, '.');
  const std::string beforeValue = SM.GetFieldWithEscapeChars(curPattern, 1, '=');
  const std::string field = SM.GetFieldWithEscapeChars(beforeValue, 1, '-');
  const std::string attribute = SM.GetFieldWithEscapeChars(beforeValue, 2, '-');
  const std::string value = SM.GetFieldWithEscapeChars(curPattern, 2, '=');

  s.PatternLength = curPattern.size();
  s.RestOffset = APath.size() >= curPattern.size() + 2 ? curPattern.size() + 1 : APath.size();
  s.IsLast = curPattern.size() == APath.size();

  // GET and DELETE: plain means no unescaped "=" or "-" in the segment.
  const bool plain = curPattern == field;
  if (plain)
    s.GetDeleteKind = s.IsLast ? TParseState::psFieldFinal : TParseState::psField;
  else if (!attribute.empty() && !value.empty())
    s.GetDeleteKind = TParseState::psFieldAttributeValue;
  else if (attribute.empty() && !value.empty())
    s.GetDeleteKind = TParseState::psFieldValue;

  // PUT: any "=" at all, escaped or not, makes the segment a Name=Value one.
  if (SM.FieldCount(curPattern, '=') == 1)
    s.PutKind = TParseState::psField;
  else if (s.IsLast)
    s.PutKind = TParseState::psFieldValueFinal;
  else if (!attribute.empty())
    s.PutKind = TParseState::psFieldAttributeValue;

  s.CurPattern = TOrvaneStore::UnescapeRequestChars(curPattern);
  s.SearchedField = TOrvaneStore::UnescapeRequestChars(field);
  s.SearchedAttribute = TOrvaneStore::UnescapeRequestChars(attribute);
  s.SearchedValue = TOrvaneStore::UnescapeRequestChars(value);
  return s;
}

}  // namespace orvane
