// Helpers around the value-type operations of the string service
// (TStringManager::IsAInteger ... CompareStringsWithTypeDetection, defined in
// lvaluetypes_unit.cpp).
//
// TTypedValue decides the kind of a text once, so that a sort of n texts runs
// the detectors n times instead of up to twelve times per comparison.
// CompareTypedValues gives, for every pair, a result of the same sign as
// SM.CompareStringsWithTypeDetection on their texts, and throws the same
// EConvertError in the same cases; the reference comparison stays the
// definition of the order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane {

// Test hook: declared for its test, which gives each separator in turn;
// MyStrToFloat calls it with the process's separator.
// The real value of TheStr as MyStrToFloat gives it, with DecimalSeparator
// standing for the process's decimal separator: the text's decimal mark is
// unified to that separator (point or comma; any other separator leaves the
// text as it is), and a text that is then no real is reported through M.Error
// ("TStringManager.MyStrToFloat : " <unified text> " is not a real") and
// gives 0.
double MyStrToFloatWithSeparator(std::string_view TheStr, char DecimalSeparator);

// The date value of a year, month and day: days counted from 30/12/1899 (so
// 31/12/1899 is 1 and 01/01/1900 is 2), later dates larger. Throws
// EConvertError when the month is not 1 to 12 or the day is not a day of that
// month (proleptic Gregorian calendar).
double EncodeDate(int32_t Year, int32_t Month, int32_t Day);

struct TTypedRow;

// A text together with the kinds of value it holds, decided once. The text is
// viewed, not copied: it must outlive the TTypedValue.
class TTypedValue {
 public:
  explicit TTypedValue(std::string_view St);

  std::string_view Text() const { return fText; }

 private:
  friend int32_t CompareTypedValues(const TTypedValue& A, const TTypedValue& B);
  friend std::vector<int32_t> StableSortRows(std::vector<TTypedRow>& Values);
  friend struct TKeyKinds;

  enum : uint8_t {
    kInteger = 1,   // IsAInteger: fInteger holds the value
    kReal = 2,      // IsAReal: fNumber holds the value
    kDate = 4,      // IsADate: fNumber holds the date value unless fBadDay
    kAvoir = 8,     // IsAAvoirNumber: fInteger holds the number after AV
    kDevis = 16,    // IsADevisNumber: fInteger holds the number after DE
    kFacture = 32,  // IsAFactureNumber: fInteger holds the number after FA
  };

  std::string_view fText;
  // The first 8 bytes of the text, big-endian, zero-padded: two texts whose
  // prefixes differ are in the byte order of their prefixes.
  uint64_t fPrefix = 0;
  int64_t fInteger = 0;
  double fNumber = 0;
  uint8_t fKinds = 0;
  // A date shape naming a day its month does not have: comparing it with
  // another date throws, exactly as the reference comparison does.
  bool fBadDay = false;
};

// A value to sort and the row it stands for.
struct TTypedRow {
  TTypedValue Key;
  int32_t Row;
};

// Whether one key orders every pair of Values: all are integers, all are
// reals (each integer among them held exactly by a double), or all are texts
// of no kind. The typed comparison is then a total order of that key on
// them, so every stable sort gives them the same order; and the empty text,
// of no kind, sorts strictly before each of them (before a number by its
// first byte, before a text by its length), so that with empty texts added
// the order is still total and they come first, in their own order.
bool SortsByOneKey(const std::vector<TTypedRow>& Values);

// The rows of Values in the order of a stable merge sort by
// CompareTypedValues of their keys, throwing where it throws. When every key
// is of one kind (all integers, all reals, all plain texts), that order is a
// total one on one key and is sorted through that key alone, in less memory.
// Values is left in an unspecified order.
std::vector<int32_t> StableSortRows(std::vector<TTypedRow>& Values);

// Test hook: declared for its test, which checks it against the reference
// comparison pair by pair; StableSortRows sorts with it.
// Same sign as SM.CompareStringsWithTypeDetection(A.Text(), B.Text()), and
// the same EConvertError when both are dates and one names a day its month
// does not have.
int32_t CompareTypedValues(const TTypedValue& A, const TTypedValue& B);

}  // namespace orvane
