// Value-type detection, conversions and the typed comparison of the string
// service. The declarations are in lstring_manager_unit.h (TStringManager)
// and lvaluetypes_unit.h (helpers).
#include "common/lvaluetypes_unit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "common/lstring_manager_unit.h"
#include "common/ltrace_unit.h"
#include "common/lutils_unit.h"

namespace orvane {

namespace {

// The detectors' shapes, matched by hand over the whole text, byte by byte
// (only the ASCII digits are digits). Each is written out next to its
// detector as the regular expression it matches exactly.
bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Whether St[From..] is one or more digits and nothing else.
bool AllDigits(std::string_view St, size_t From) {
  if (From >= St.size()) return false;
  for (size_t i = From; i < St.size(); ++i)
    if (!IsDigit(St[i])) return false;
  return true;
}

// Prefix, then digits only, Min to Max of them.
bool PrefixAndDigits(std::string_view St, std::string_view Prefix, size_t Min, size_t Max) {
  return St.size() >= Prefix.size() + Min && St.size() <= Prefix.size() + Max && St.starts_with(Prefix) &&
         AllDigits(St, Prefix.size());
}

// The value of the real text [First, Last) written with a point as its mark
// (the real pattern: no exponent). A magnitude past the largest double is
// infinite and one below the smallest is zero, as the C library reads them:
// from_chars would leave such a value unread.
double PointRealValue(const char* First, const char* Last) {
  double value = 0;
  if (std::from_chars(First, Last, value).ec != std::errc::result_out_of_range) return value;
  const bool negative = First != Last && *First == '-';
  const char* digits = negative ? First + 1 : First;
  const bool belowOne = digits != Last && *digits == '0';
  value = belowOne ? 0.0 : std::numeric_limits<double>::infinity();
  return negative ? -value : value;
}

// The value of a text that IsAReal accepts, as SM.MyStrToFloat reads it: a
// real holds one decimal mark at most, so that reading is the text with its
// mark as a point, whatever the process's separator.
double RealValue(std::string_view St) {
  std::string copy;
  char local[64];
  char* text = local;
  if (St.size() > sizeof local) {
    copy.resize(St.size());
    text = copy.data();
  }
  for (size_t i = 0; i < St.size(); ++i) text[i] = St[i] == ',' ? '.' : St[i];
  return PointRealValue(text, text + St.size());
}

// The longest text that IsAInteger accepts: every such value, and the
// difference of any two, fits a signed 64-bit integer.
inline constexpr size_t CONST_MAX_INTEGER_LENGTH = 18;

// The value of a text made only of digits (or a minus and digits) that is
// known to fit T.
template <typename T>
T DigitsValue(std::string_view St) {
  T value = 0;
  std::from_chars(St.data(), St.data() + St.size(), value);
  return value;
}

// -1, 0 or 1 as A is smaller than, equal to or greater than B.
template <typename T>
int32_t Sign3(T A, T B) {
  return A > B ? 1 : (A < B ? -1 : 0);
}

// Unsigned byte order: the difference of the first differing codes, else of
// the lengths (clamped to 32 bits; only the sign matters to callers).
int32_t CompareBytes(std::string_view A, std::string_view B) {
  const size_t n = A.size() < B.size() ? A.size() : B.size();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time up to the first word that differs.
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, A.data() + i, 8);
      std::memcpy(&b, B.data() + i, 8);
      if (a != b) {
        i += static_cast<size_t>(std::countr_zero(a ^ b)) / 8;
        break;
      }
    }
  }
  for (; i < n; ++i) {
    const int32_t ca = static_cast<unsigned char>(A[i]);
    const int32_t cb = static_cast<unsigned char>(B[i]);
    if (ca != cb) return ca - cb;
  }
  if (A.size() == B.size()) return 0;
  const int64_t diff = static_cast<int64_t>(A.size()) - static_cast<int64_t>(B.size());
  if (diff > INT32_MAX) return INT32_MAX;
  if (diff < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(diff);
}

bool IsLeapYear(int32_t Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

bool IsDayOfMonth(int32_t Year, int32_t Month, int32_t Day) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12 || Day < 1) return false;
  const int32_t last = kDays[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
  return Day <= last;
}

// Reads year, month and day out of TheDate at the places the "aaaa", "mm" and
// "jj" tokens take in TheFormat. False when a piece is not made of digits or
// lies outside its range (year 1 to 1000000, month 1 to 12, day 1 to 31).
// Bounds outside TheDate draw the reports of MyStrCopy.
bool ReadDateParts(std::string_view TheDate, std::string_view TheFormat, int32_t& Year, int32_t& Month,
                   int32_t& Day) {
  const int32_t Y = SM.MyStrPos("aaaa", TheFormat);
  const int32_t Mo = SM.MyStrPos("mm", TheFormat);
  const int32_t D = SM.MyStrPos("jj", TheFormat);
  const std::string yearText = SM.MyStrCopy(TheDate, Y, Y + 3);
  const std::string monthText = SM.MyStrCopy(TheDate, Mo, Mo + 1);
  const std::string dayText = SM.MyStrCopy(TheDate, D, D + 1);
  if (!SM.IsAIntegerSerie(yearText) || !SM.IsAIntegerSerie(monthText) || !SM.IsAIntegerSerie(dayText))
    return false;
  // MyStrCopy gives at most four characters here, so the values fit.
  Year = DigitsValue<int32_t>(yearText);
  Month = DigitsValue<int32_t>(monthText);
  Day = DigitsValue<int32_t>(dayText);
  return ComprisEntre(Year, 1, 1000000) && ComprisEntre(Month, 1, 12) && ComprisEntre(Day, 1, 31);
}

inline constexpr std::string_view CONST_COMPARE_DATE_FORMAT = "jj/mm/aaaa";

// The number after the two-letter prefix of a document number.
int32_t DocumentNumber(std::string_view St) {
  return DigitsValue<int32_t>(SM.MyStrCopy(St, 3, static_cast<int32_t>(St.size())));
}

}  // namespace

// ---- Detectors ----

// True for 0 or an integer without leading zero or plus sign, at most 18 characters.
bool TStringManager::IsAInteger(std::string_view St) const {
  // ^0$|^-?[1-9][0-9]*$
  if (St.size() > CONST_MAX_INTEGER_LENGTH) return false;
  if (St == "0") return true;
  const size_t i = St.starts_with('-') ? 1 : 0;
  return i < St.size() && St[i] != '0' && AllDigits(St, i);
}

// True for an integer or a decimal number with a point or a comma as decimal mark.
bool TStringManager::IsAReal(std::string_view St) const {
  // ^-?0[\.\,][0-9]+$|^0$|^-?[1-9][0-9]*([\.\,][0-9]+)?$
  if (St == "0") return true;
  size_t i = St.starts_with('-') ? 1 : 0;
  if (i >= St.size() || !IsDigit(St[i])) return false;
  if (St[i] == '0') {
    ++i;  // then the decimal mark is required
  } else {
    while (i < St.size() && IsDigit(St[i])) ++i;
    if (i == St.size()) return true;
  }
  return i < St.size() && (St[i] == '.' || St[i] == ',') && AllDigits(St, i + 1);
}

// True for the shape dd/dd/dddd, whatever the digits.
bool TStringManager::IsADate(std::string_view St) const {
  // ^[0-9]{2}/[0-9]{2}/[0-9]{4}$
  if (St.size() != 10 || St[2] != '/' || St[5] != '/') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9})
    if (!IsDigit(St[i])) return false;
  return true;
}

// True for one or more digits, leading zeros allowed.
bool TStringManager::IsAIntegerSerie(std::string_view St) const {
  // ^[0-9]+$
  return AllDigits(St, 0);
}

// True for an invoice number: FA and five digits.
bool TStringManager::IsAFactureNumber(std::string_view St) const {
  // ^FA[0-9]{5}$
  return PrefixAndDigits(St, "FA", 5, 5);
}

// True for a credit-note number: AV and three or four digits.
bool TStringManager::IsAAvoirNumber(std::string_view St) const {
  // ^AV[0-9]{3}[0-9]?$
  return PrefixAndDigits(St, "AV", 3, 4);
}

// True for a quotation number: DE and four or five digits.
bool TStringManager::IsADevisNumber(std::string_view St) const {
  // ^DE[0-9]{4}[0-9]?$
  return PrefixAndDigits(St, "DE", 4, 5);
}

// ---- Conversions ----

// St with every point replaced by a comma.
std::string TStringManager::TransformePointEnVirgule(std::string_view St) const {
  std::string result(St);
  for (char& c : result)
    if (c == '.') c = ',';
  return result;
}

// St with every comma replaced by a point.
std::string TStringManager::TransformeVirguleEnPoint(std::string_view St) const {
  std::string result(St);
  for (char& c : result)
    if (c == ',') c = '.';
  return result;
}

double MyStrToFloatWithSeparator(std::string_view TheStr, char DecimalSeparator) {
  std::string unified;
  if (DecimalSeparator == ',')
    unified = SM.TransformePointEnVirgule(TheStr);
  else if (DecimalSeparator == '.')
    unified = SM.TransformeVirguleEnPoint(TheStr);
  else
    unified.assign(TheStr);
  if (!SM.IsAReal(unified)) {
    M.Error("TStringManager.MyStrToFloat : " + unified + " is not a real");
    return 0;
  }
  // The real pattern leaves one decimal mark at most and no exponent; reading
  // it with a point as the mark gives the value that the process's own
  // conversion gives with its separator, correctly rounded, in any locale.
  const std::string withPoint = SM.TransformeVirguleEnPoint(unified);
  return PointRealValue(withPoint.data(), withPoint.data() + withPoint.size());
}

// Real value of TheStr, point or comma as decimal mark; 0 after a report for
// a text that is no real.
double TStringManager::MyStrToFloat(std::string_view TheStr) const {
  const lconv* conv = std::localeconv();
  const char separator = (conv && conv->decimal_point) ? conv->decimal_point[0] : '.';
  return MyStrToFloatWithSeparator(TheStr, separator);
}

double EncodeDate(int32_t Year, int32_t Month, int32_t Day) {
  if (!IsDayOfMonth(Year, Month, Day))
    throw EConvertError("Invalid date: day " + std::to_string(Day) + " of month " + std::to_string(Month) +
                        " of year " + std::to_string(Year) + " does not exist");
  // Days from 01/03/0000 (civil calendar counted from March), then moved so
  // that 30/12/1899 is day 0.
  const int64_t y = static_cast<int64_t>(Year) - (Month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (Month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFrom1970 = era * 146097 + doe - 719468;
  return static_cast<double>(daysFrom1970 + 25569);
}

// Date value of TheDate read at the jj/mm/aaaa tokens of TheFormat; 0 for bad
// pieces; throws EConvertError for a day its month lacks.
double TStringManager::MyStrToDate(std::string_view TheDate, std::string_view TheFormat) const {
  int32_t year = 0, month = 0, day = 0;
  if (!ReadDateParts(TheDate, TheFormat, year, month, day)) return 0;
  return EncodeDate(year, month, day);
}

// ---- Comparison ----

// Typed order: integers, reals, dates, document numbers by value when both
// texts have the kind; anything else by unsigned bytes. The six tests run in
// this order and the first that applies decides.
int32_t TStringManager::CompareStringsWithTypeDetection(std::string_view St1, std::string_view St2) const {
  if (St1 == St2) return 0;
  if (IsAInteger(St1) && IsAInteger(St2)) return Sign3(DigitsValue<int64_t>(St1), DigitsValue<int64_t>(St2));
  if (IsAReal(St1) && IsAReal(St2)) return Sign3(MyStrToFloat(St1), MyStrToFloat(St2));
  if (IsADate(St1) && IsADate(St2)) {
    const double d1 = MyStrToDate(St1, CONST_COMPARE_DATE_FORMAT);
    const double d2 = MyStrToDate(St2, CONST_COMPARE_DATE_FORMAT);
    return Sign3(d1, d2);
  }
  if ((IsAAvoirNumber(St1) && IsAAvoirNumber(St2)) || (IsADevisNumber(St1) && IsADevisNumber(St2)) ||
      (IsAFactureNumber(St1) && IsAFactureNumber(St2)))
    return Sign3(DocumentNumber(St1), DocumentNumber(St2));
  return CompareBytes(St1, St2);
}

// ---- Kinds decided once ----

TTypedValue::TTypedValue(std::string_view St) : fText(St) {
  for (size_t i = 0; i < 8; ++i)
    fPrefix = (fPrefix << 8) | (i < St.size() ? static_cast<unsigned char>(St[i]) : 0u);
  if (SM.IsAInteger(St)) {
    fKinds |= kInteger;
    fInteger = DigitsValue<int64_t>(St);
  }
  if (SM.IsAReal(St)) {
    // A real holds only digits, a minus and one decimal mark: it cannot be a
    // date or a document number, so those detectors need not run.
    fKinds |= kReal;
    fNumber = RealValue(St);
    return;
  }
  if (SM.IsADate(St)) {
    fKinds |= kDate;
    int32_t year = 0, month = 0, day = 0;
    if (!ReadDateParts(St, CONST_COMPARE_DATE_FORMAT, year, month, day))
      fNumber = 0;
    else if (IsDayOfMonth(year, month, day))
      fNumber = EncodeDate(year, month, day);
    else
      fBadDay = true;
    return;
  }
  if (SM.IsAAvoirNumber(St))
    fKinds |= kAvoir;
  else if (SM.IsADevisNumber(St))
    fKinds |= kDevis;
  else if (SM.IsAFactureNumber(St))
    fKinds |= kFacture;
  if (fKinds != 0) fInteger = DocumentNumber(St);
}

int32_t CompareTypedValues(const TTypedValue& A, const TTypedValue& B) {
  // Equal texts compare equal. Equal texts also have equal values, so only
  // the date test, which can throw, needs to look at the texts first.
  const uint8_t both = A.fKinds & B.fKinds;
  if (both & TTypedValue::kInteger) return Sign3(A.fInteger, B.fInteger);
  if (both & TTypedValue::kReal) return Sign3(A.fNumber, B.fNumber);
  if (both & TTypedValue::kDate) {
    if (A.fText == B.fText) return 0;
    // The reference comparison raises the conversion error here; let it.
    if (A.fBadDay || B.fBadDay) return SM.CompareStringsWithTypeDetection(A.fText, B.fText);
    return Sign3(A.fNumber, B.fNumber);
  }
  if (both & (TTypedValue::kAvoir | TTypedValue::kDevis | TTypedValue::kFacture))
    return Sign3(static_cast<int32_t>(A.fInteger), static_cast<int32_t>(B.fInteger));
  if (A.fPrefix != B.fPrefix) return A.fPrefix < B.fPrefix ? -1 : 1;
  return CompareBytes(A.fText, B.fText);
}

namespace {

// Appends to Rows the rows of Keys (each a key in unsigned order and its row)
// in the stable ascending order of the keys: a radix sort, a byte a pass
// from the lowest, that skips the bytes every key shares.
void RadixSortRows(std::vector<std::pair<uint64_t, int32_t>>& Keys, std::vector<int32_t>& Rows) {
  uint64_t all = ~uint64_t{0}, any = 0;  // the bits every key has, and any key
  for (const auto& k : Keys) {
    all &= k.first;
    any |= k.first;
  }
  std::vector<std::pair<uint64_t, int32_t>> other(Keys.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((all ^ any) >> shift & 0xFF) == 0) continue;  // the same byte in every key
    size_t count[256] = {};
    for (const auto& k : Keys) ++count[k.first >> shift & 0xFF];
    size_t at = 0;
    for (size_t& c : count) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const auto& k : Keys) other[count[k.first >> shift & 0xFF]++] = k;
    Keys.swap(other);
  }
  for (const auto& k : Keys) Rows.push_back(k.second);
}

// Keys in the unsigned order of the values: the sign bit flipped for
// integers; for reals, all bits of a negative one, the sign bit of the
// others (-0 is 0 first: they are equal).
uint64_t OrderOfInteger(int64_t V) { return static_cast<uint64_t>(V) ^ (uint64_t{1} << 63); }
uint64_t OrderOfReal(double V) {
  if (V == 0) V = 0;
  const uint64_t bits = std::bit_cast<uint64_t>(V);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

// Which one key orders every pair of a set of values: both integers
// compare as integers, both reals as reals, and two texts of no kind by their
// bytes. Reals are ordered by their value alone only when every integer
// among them is held exactly by a double (below 2^53 in size), so that the
// integers' comparison agrees with the reals'.
struct TKeyKinds {
  bool Integers = true, Reals = true, Texts = true;
  explicit TKeyKinds(const std::vector<TTypedRow>& Values) {
    for (const TTypedRow& v : Values) {
      const TTypedValue& k = v.Key;
      Integers = Integers && (k.fKinds & TTypedValue::kInteger);
      Reals = Reals && (k.fKinds & TTypedValue::kReal) &&
              (!(k.fKinds & TTypedValue::kInteger) ||
               (k.fInteger > -(int64_t{1} << 53) && k.fInteger < (int64_t{1} << 53)));
      Texts = Texts && k.fKinds == 0;
      if (!Integers && !Reals && !Texts) break;
    }
  }
  bool Any() const { return Integers || Reals || Texts; }
};

bool SortsByOneKey(const std::vector<TTypedRow>& Values) { return TKeyKinds(Values).Any(); }

std::vector<int32_t> StableSortRows(std::vector<TTypedRow>& Values) {
  const TKeyKinds kinds(Values);
  const bool integers = kinds.Integers, reals = kinds.Reals, texts = kinds.Texts;
  std::vector<int32_t> rows;
  rows.reserve(Values.size());
  if (Values.empty()) return rows;
  if (integers || reals) {
    std::vector<std::pair<uint64_t, int32_t>> keys;
    keys.reserve(Values.size());
    for (const TTypedRow& v : Values)
      keys.emplace_back(integers ? OrderOfInteger(v.Key.fInteger) : OrderOfReal(v.Key.fNumber), v.Row);
    RadixSortRows(keys, rows);
  } else if (texts) {
    // By the 8-byte prefix first, then by the bytes.
    struct TText {
      uint64_t Prefix;
      std::string_view Text;
      int32_t Row;
    };
    std::vector<TText> entries;
    entries.reserve(Values.size());
    for (const TTypedRow& v : Values) entries.push_back({v.Key.fPrefix, v.Key.fText, v.Row});
    std::stable_sort(entries.begin(), entries.end(), [](const TText& a, const TText& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      return CompareBytes(a.Text, b.Text) < 0;
    });
    for (const TText& e : entries) rows.push_back(e.Row);
  } else {
    std::stable_sort(Values.begin(), Values.end(), [](const TTypedRow& a, const TTypedRow& b) {
      return CompareTypedValues(a.Key, b.Key) < 0;
    });
    for (const TTypedRow& v : Values) rows.push_back(v.Row);
  }
  return rows;
}

}  // namespace orvane
