// One segment of a path: how it is cut off the path and classified.
//
// A path is a string of segments separated by "." (a "." after a backslash
// does not separate, except at the very first position). A segment is Name,
// Name=Value, Name-Attribute=Value, Name-Attribute or empty; "\.", "\-" and
// "\=" stand for the bare characters inside names and values. Texts here are
// 8-bit, as they travel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The kind of one path segment.
enum class TParseState {
  psField,                // descend into every child of that name
  psFieldValueFinal,      // PUT, last segment with a value: set the text of the named child
  psFieldValue,           // name=value: descend into the children of that name with that value
  psFieldFinal,           // GET/DELETE, last segment, plain name: read / remove the child
  psFieldAttributeValue,  // name-attribute=value: descend into the children whose attribute matches
};

// The first segment of a path, split and classified, its parts left escaped
// as views into the path (no allocation): unescape a part with
// AppendUnescaped (common/lrequest_unit.h).
struct TPathSegmentView {
  std::string_view CurPattern;         // the segment: up to the first "." that separates
  std::string_view SearchedField;      // element name: up to the first "-" or "=" that separates
  std::string_view SearchedAttribute;  // attribute name (after "-", up to a second "-"); empty when none
  std::string_view SearchedValue;      // value (after "=", up to a second "="); empty when none
  // Where SuiteRequete, the rest of the path, starts: after the segment and
  // its ".", or the path's end when fewer than two characters follow the
  // segment. For an empty segment this is also "the path less its first
  // character".
  size_t RestOffset = 0;
  bool IsLast = false;  // the segment is the whole path
  // Kind under the GET and DELETE table; nullopt for a segment of no kind.
  std::optional<TParseState> GetDeleteKind;
  // Kind under the PUT table; nullopt for a segment of no kind.
  std::optional<TParseState> PutKind;

  bool Empty() const { return CurPattern.empty(); }
};

// Splits the first segment off APath (still escaped) and classifies it under
// both tables. Never fails: every text is a path.
TPathSegmentView SplitPathSegmentView(std::string_view APath);
}  // namespace orvane
