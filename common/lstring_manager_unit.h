// The string service: one set of rules for cutting separated text into fields,
// searching, replacing, copying ranges and trimming (field helpers), and for
// recognising and comparing the kind of value a text holds (value types).
//
// Texts are 8-bit byte strings: one byte is one character, positions count
// from 1 and the length is the number of bytes. Nothing here treats multi-byte
// characters specially.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane {

// The separator of request fields and flat-table rows.
inline constexpr char CONST_USUAL_LIST_SEPARATOR = ';';

// Raised by conversions that the platform refuses (a day that its month does
// not have). Nothing in the string service catches it.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TStringManager {
 public:
  // ---- Field and substring helpers ----

  // Number of fields: 0 for the empty text, else 1 + the number of Sep
  // characters, escaped or not.
  int32_t FieldCount(std::string_view Line, char Sep) const;

  // Field number Pos (from 1) of Line, every Sep splitting. Pos out of range
  // gives the empty text, never a report.
  std::string GetField(std::string_view Line, int32_t Pos, char Sep) const;

  // Field number Pos (from 1) of Line, where a Sep directly after a backslash
  // does not split (a Sep at position 1 always splits). The backslash and the
  // Sep both stay in the field; removing the backslash is the caller's job.
  std::string GetFieldWithEscapeChars(std::string_view Line, int32_t Pos, char Sep) const;
  // The same field as a view into Line.
  std::string_view FieldViewWithEscapeChars(std::string_view Line, int32_t Pos, char Sep) const;

  // Every backslash-n pair replaced by CR LF.
  std::string SlashNToCR(std::string_view AString) const;

  // Every occurrence of ReplaceWhat, left to right without overlaps, replaced
  // by ReplaceWith; the inserted text is never searched again. An empty
  // ReplaceWhat returns the source unchanged.
  std::string MyReplace(std::string_view TheSource, std::string_view ReplaceWhat,
                        std::string_view ReplaceWith) const;

  // 1-based position of the first occurrence of SSCh in Ch (note the order:
  // the text looked for comes first); 0 when absent or when either is empty.
  int32_t MyStrPos(std::string_view SSCh, std::string_view Ch) const;

  // Characters FromPos to ToPos (1-based, inclusive). Bad bounds are reported
  // through M.Error (up to three reports a call), then swapped and clamped to
  // the text: the caller always gets the clamped copy.
  std::string MyStrCopy(std::string_view Source, int32_t FromPos, int32_t ToPos) const;

  // Line without its leading and trailing Sep characters.
  std::string MonTrim(std::string_view Line, char Sep) const;
  // The same as a view into Line.
  std::string_view MonTrimView(std::string_view Line, char Sep) const;

  // ---- Value type detection and comparison ----

  // Whole-text, case-sensitive shape tests. The empty text passes none.
  bool IsAInteger(std::string_view St) const;        // ^0$|^-?[1-9][0-9]*$, at most 18 chars
  bool IsAReal(std::string_view St) const;           // ^-?0[.,][0-9]+$|^0$|^-?[1-9][0-9]*([.,][0-9]+)?$
  bool IsADate(std::string_view St) const;           // ^[0-9]{2}/[0-9]{2}/[0-9]{4}$
  bool IsAIntegerSerie(std::string_view St) const;   // ^[0-9]+$
  bool IsAFactureNumber(std::string_view St) const;  // ^FA[0-9]{5}$
  bool IsAAvoirNumber(std::string_view St) const;    // ^AV[0-9]{3}[0-9]?$
  bool IsADevisNumber(std::string_view St) const;    // ^DE[0-9]{4}[0-9]?$

  // Every point replaced by a comma.
  std::string TransformePointEnVirgule(std::string_view St) const;
  // Every comma replaced by a point.
  std::string TransformeVirguleEnPoint(std::string_view St) const;

  // The real value of a text with a point or a comma as decimal mark; a text
  // that is no real is reported through M.Error and gives 0.
  double MyStrToFloat(std::string_view TheStr) const;

  // The date value (days, later dates larger) of TheDate read with a format
  // of "jj", "mm" and "aaaa" tokens; 0 when a piece is not digits or out of
  // range. Throws EConvertError for a day its month does not have.
  double MyStrToDate(std::string_view TheDate, std::string_view TheFormat) const;

  // Negative when St1 sorts first, 0 when equal, positive when St2 sorts
  // first: integers, reals, dates and document numbers by value when both
  // texts have that kind, anything else by unsigned bytes. May throw
  // EConvertError (see MyStrToDate).
  int32_t CompareStringsWithTypeDetection(std::string_view St1, std::string_view St2) const;
};

// The access point of the string service.
extern const TStringManager SM;

}  // namespace orvane
