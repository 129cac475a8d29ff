// Value-kind detectors, decimal marks, real and date conversion, and the typed
// comparison with its kinds-decided-once twin.
#include "common/lvaluetypes_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/lstring_manager_unit.h"
#include "tests/recording_sink.h"

namespace orvane {
namespace {

TEST(ValueTypesTest, Detectors) {
  const std::string digits18(18, '7');
  const std::string digits19(19, '7');
  const std::string minus18 = "-" + std::string(17, '7');
  const std::string minus19 = "-" + std::string(18, '7');
  // Long enough to overflow the stack of a backtracking engine.
  const std::string digitsHuge = "1" + std::string(100000, '0');
  struct Case {
    std::string text;
    bool integer, real, date, serie, facture, avoir, devis;
  } cases[] = {
      // text            int    real   date   serie  FA     AV     DE
      {"0", true, true, false, true, false, false, false},
      {"-7", true, true, false, false, false, false, false},
      {"12", true, true, false, true, false, false, false},
      {digits18, true, true, false, true, false, false, false},
      {minus18, true, true, false, false, false, false, false},
      {digits19, false, true, false, true, false, false, false},
      {minus19, false, true, false, false, false, false, false},
      {digitsHuge, false, true, false, true, false, false, false},
      {"-0", false, false, false, false, false, false, false},
      {"007", false, false, false, true, false, false, false},
      {"00", false, false, false, true, false, false, false},
      {"+3", false, false, false, false, false, false, false},
      {"", false, false, false, false, false, false, false},
      {"12\n", false, false, false, false, false, false, false},
      {"\n12", false, false, false, false, false, false, false},
      {" 12", false, false, false, false, false, false, false},
      {"0.5", false, true, false, false, false, false, false},
      {"-0,25", false, true, false, false, false, false, false},
      {"7,5", false, true, false, false, false, false, false},
      {"0.0", false, true, false, false, false, false, false},
      {"-12.75", false, true, false, false, false, false, false},
      {".5", false, false, false, false, false, false, false},
      {"5.", false, false, false, false, false, false, false},
      {"1.2.3", false, false, false, false, false, false, false},
      {"1e5", false, false, false, false, false, false, false},
      {"1 000", false, false, false, false, false, false, false},
      {"01.5", false, false, false, false, false, false, false},
      {"00/00/0000", false, false, true, false, false, false, false},
      {"31/04/2014", false, false, true, false, false, false, false},
      {"1/1/2014", false, false, false, false, false, false, false},
      {"01-01-2014", false, false, false, false, false, false, false},
      {"01/01/2014\n", false, false, false, false, false, false, false},
      {"01/01/20145", false, false, false, false, false, false, false},
      {"FA12345", false, false, false, false, true, false, false},
      {"fa12345", false, false, false, false, false, false, false},
      {"FA1234", false, false, false, false, false, false, false},
      {"FA123456", false, false, false, false, false, false, false},
      {"AV123", false, false, false, false, false, true, false},
      {"AV1234", false, false, false, false, false, true, false},
      {"AV12", false, false, false, false, false, false, false},
      {"AV12345", false, false, false, false, false, false, false},
      {"DE1234", false, false, false, false, false, false, true},
      {"DE12345", false, false, false, false, false, false, true},
      {"DE123", false, false, false, false, false, false, false},
      {"DE123456", false, false, false, false, false, false, false},
      {"\xE9"
       "12",
       false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text.substr(0, 40) + "' length " + std::to_string(c.text.size()));
    EXPECT_EQ(SM.IsAInteger(c.text), c.integer);
    EXPECT_EQ(SM.IsAReal(c.text), c.real);
    EXPECT_EQ(SM.IsADate(c.text), c.date);
    EXPECT_EQ(SM.IsAIntegerSerie(c.text), c.serie);
    EXPECT_EQ(SM.IsAFactureNumber(c.text), c.facture);
    EXPECT_EQ(SM.IsAAvoirNumber(c.text), c.avoir);
    EXPECT_EQ(SM.IsADevisNumber(c.text), c.devis);
  }
}

// The detectors match by hand; each must accept exactly the texts that its
// regular expression accepts as a whole (RE2, Latin-1, case-sensitive), on
// every short text over the characters that matter and on random longer ones.
TEST(ValueTypesTest, DetectorsMatchTheirExpressions) {
  struct Detector {
    const char* pattern;
    bool (TStringManager::*detect)(std::string_view) const;
    size_t maxLength;  // IsAInteger also caps the length
  } detectors[] = {
      {"^0$|^-?[1-9][0-9]*$", &TStringManager::IsAInteger, 18},
      {"^-?0[\\.\\,][0-9]+$|^0$|^-?[1-9][0-9]*([\\.\\,][0-9]+)?$", &TStringManager::IsAReal, SIZE_MAX},
      {"^[0-9]{2}/[0-9]{2}/[0-9]{4}$", &TStringManager::IsADate, SIZE_MAX},
      {"^[0-9]+$", &TStringManager::IsAIntegerSerie, SIZE_MAX},
      {"^FA[0-9]{5}$", &TStringManager::IsAFactureNumber, SIZE_MAX},
      {"^AV[0-9]{3}[0-9]?$", &TStringManager::IsAAvoirNumber, SIZE_MAX},
      {"^DE[0-9]{4}[0-9]?$", &TStringManager::IsADevisNumber, SIZE_MAX},
  };
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  std::vector<std::unique_ptr<RE2>> expressions;
  for (const Detector& d : detectors) {
    expressions.push_back(std::make_unique<RE2>(d.pattern, options));
    ASSERT_TRUE(expressions.back()->ok()) << d.pattern;
  }
  int compared = 0;
  const auto check = [&](const std::string& text) {
    for (size_t k = 0; k < std::size(detectors); ++k) {
      const bool expected = RE2::FullMatch(text, *expressions[k]) && text.size() <= detectors[k].maxLength;
      ASSERT_EQ((SM.*detectors[k].detect)(text), expected) << detectors[k].pattern << " on '" << text << "'";
    }
    ++compared;
  };
  // Every text of up to four characters over a small alphabet.
  const std::string alphabet = std::string("0159-.,/FADEVx\n\xE9") + std::string(1, '\0');
  std::vector<std::string> texts = {""};
  for (size_t length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts)
      if (t.size() == length - 1)
        for (char c : alphabet) longer.push_back(t + c);
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& t : texts) check(t);
  // Random texts up to 22 characters, biased towards the detectors' shapes.
  std::mt19937 random(20261214);
  const std::vector<std::string> starts = {"", "-", "0", "FA", "AV", "DE", "12/", "-0,"};
  const std::string digitsAndMarks = "0123456789.,/-";
  for (int i = 0; i < 200000; ++i) {
    std::string t = starts[random() % starts.size()];
    const size_t length = random() % 20;
    for (size_t j = 0; j < length; ++j)
      t += random() % 8 ? digitsAndMarks[random() % digitsAndMarks.size()]
                        : alphabet[random() % alphabet.size()];
    check(t);
  }
  EXPECT_GT(compared, 200000);
}

TEST(ValueTypesTest, DecimalMarks) {
  EXPECT_EQ(SM.TransformePointEnVirgule("1.5.a,b"), "1,5,a,b");
  EXPECT_EQ(SM.TransformeVirguleEnPoint("1,5,a.b"), "1.5.a.b");
  EXPECT_EQ(SM.TransformePointEnVirgule(""), "");
}

// Reals that no double holds.
const std::string kHugeText = "1" + std::string(400, '0');
const char* const kHuge = kHugeText.c_str();
const std::string kHugeNegativeText = "-" + kHugeText + ",5";
const char* const kHugeNegative = kHugeNegativeText.c_str();
const std::string kTinyText = "0," + std::string(400, '0') + "1";
const char* const kTiny = kTinyText.c_str();

TEST(ValueTypesTest, MyStrToFloat) {
  testing::RecordingSink sink;
  // The test process runs in the C locale: the decimal separator is a point.
  EXPECT_DOUBLE_EQ(SM.MyStrToFloat("2,75"), 2.75);
  EXPECT_DOUBLE_EQ(SM.MyStrToFloat("2.75"), 2.75);
  EXPECT_DOUBLE_EQ(SM.MyStrToFloat("-0,25"), -0.25);
  EXPECT_DOUBLE_EQ(SM.MyStrToFloat("12"), 12.0);
  EXPECT_TRUE(sink.boxes.empty());

  EXPECT_EQ(SM.MyStrToFloat("abc"), 0.0);
  ASSERT_EQ(sink.boxes.size(), 1u);
  EXPECT_EQ(sink.boxes[0], "TStringManager.MyStrToFloat : abc is not a real");

  // The report shows the text after its decimal mark was unified.
  struct Case {
    const char* text;
    char separator;
    double value;
    const char* report;  // nullptr: no report
  } cases[] = {
      {"1,5", '.', 1.5, nullptr},
      {"1.5", ',', 1.5, nullptr},
      {"1,5", ',', 1.5, nullptr},
      {"1,5x", '.', 0, "TStringManager.MyStrToFloat : 1.5x is not a real"},
      {"1.5x", ',', 0, "TStringManager.MyStrToFloat : 1,5x is not a real"},
      {"1.5x", '\'', 0, "TStringManager.MyStrToFloat : 1.5x is not a real"},
      {"", '.', 0, "TStringManager.MyStrToFloat :  is not a real"},
      // Past the largest double, and below the smallest: infinite, and zero.
      {"17976931348623157", '.', 17976931348623157.0, nullptr},
      {kHuge, '.', std::numeric_limits<double>::infinity(), nullptr},
      {kHugeNegative, ',', -std::numeric_limits<double>::infinity(), nullptr},
      {kTiny, '.', 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with separator " + c.separator);
    sink.Clear();
    EXPECT_DOUBLE_EQ(MyStrToFloatWithSeparator(c.text, c.separator), c.value);
    if (c.report) {
      ASSERT_EQ(sink.boxes.size(), 1u);
      EXPECT_EQ(sink.boxes[0], c.report);
    } else {
      EXPECT_TRUE(sink.boxes.empty());
    }
  }
}

TEST(ValueTypesTest, MyStrToDate) {
  testing::RecordingSink sink;
  struct Case {
    const char* date;
    const char* format;
    double value;
    size_t reports;
  } cases[] = {
      {"30/12/1899", "jj/mm/aaaa", 0, 0},
      {"31/12/1899", "jj/mm/aaaa", 1, 0},
      {"01/01/1900", "jj/mm/aaaa", 2, 0},
      {"01/03/1900", "jj/mm/aaaa", 61, 0},
      {"01/01/2014", "jj/mm/aaaa", 41640, 0},
      {"31/12/2013", "jj/mm/aaaa", 41639, 0},
      {"29/02/2000", "jj/mm/aaaa", 36585, 0},
      {"01/01/0001", "jj/mm/aaaa", -693593, 0},
      {"2014-01-01", "aaaa-mm-jj", 41640, 0},
      // Out of range or not digits: 0, no report.
      {"45/13/2014", "jj/mm/aaaa", 0, 0},
      {"01/13/2014", "jj/mm/aaaa", 0, 0},
      {"00/01/2014", "jj/mm/aaaa", 0, 0},
      {"32/01/2014", "jj/mm/aaaa", 0, 0},
      {"01/01/0000", "jj/mm/aaaa", 0, 0},
      {"ab/01/2014", "jj/mm/aaaa", 0, 0},
      {"1/1/2014", "jj/mm/aaaa", 0, 1},  // the year piece runs past the end
      // The year piece runs past the end of the text: MyStrCopy reports and
      // clamps, and year 14 is read.
      {"01/01/14", "jj/mm/aaaa", -693593 + 13 * 365 + 3, 1},
      {"", "jj/mm/aaaa", 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " as " + c.format);
    sink.Clear();
    EXPECT_EQ(SM.MyStrToDate(c.date, c.format), c.value);
    EXPECT_EQ(sink.boxes.size(), c.reports);
  }

  const char* badDays[] = {"31/04/2014", "29/02/2013", "29/02/1900", "31/06/2014", "30/02/2000"};
  for (const char* date : badDays) {
    SCOPED_TRACE(date);
    EXPECT_THROW(SM.MyStrToDate(date, "jj/mm/aaaa"), EConvertError);
  }
  EXPECT_EQ(SM.MyStrToDate("29/02/2012", "jj/mm/aaaa") - SM.MyStrToDate("28/02/2012", "jj/mm/aaaa"), 1);
}

int Sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(ValueTypesTest, CompareWorkedExamples) {
  testing::RecordingSink sink;
  const std::string twentyDigits = "12345678901234567890";
  struct Case {
    std::string st1, st2;
    int sign;
  } cases[] = {
      {"2", "10", -1},
      {"-5", "3", -1},
      {"9", "10.5", -1},
      {"1,5", "1.50", 0},
      {twentyDigits, "2", 1},
      {"01", "1", -1},
      {"31/12/2013", "01/01/2014", -1},
      {"AV123", "AV1000", -1},
      {"FA00012", "FA00100", -1},
      {"FA00012", "AV001", 1},
      {"", "5", -1},
      {"abc", "abd", -1},
      // Further cases.
      {"10", "1a", -1},
      {"1a", "2", -1},
      {"100", "99", 1},
      // 18 characters compare as 64-bit integers; 19 fall to reals, where
      // these two are the same double.
      {"-99999999999999999", "-99999999999999998", -1},
      {"-999999999999999999", "-999999999999999998", 0},
      {"DE1234", "DE12345", -1},
      {"AV0100", "AV099", 1},
      {"45/13/2014", "46/13/2014", 0},  // both invalid: both 0
      {"31/04/2014", "31/04/2014", 0},  // the same text: no conversion at all
      {"31/04/2014", "abc", -1},        // a date and a word: bytes
      {"31/04/2014", "7", -1},
      {"\xE9", "z", 1},  // bytes are unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.st1 + " vs " + c.st2);
    EXPECT_EQ(Sign(SM.CompareStringsWithTypeDetection(c.st1, c.st2)), c.sign);
    EXPECT_EQ(Sign(SM.CompareStringsWithTypeDetection(c.st2, c.st1)), -c.sign);
  }
  EXPECT_TRUE(sink.boxes.empty());

  // Steps 2 to 5 give exactly -1, 0 or 1; bytes give the difference.
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("2", "100"), -1);
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("a", "c"), -2);
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("abc", "a"), 2);
  // Past the first words of eight bytes too.
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("abcdefghij", "abcdefghiz"), 'j' - 'z');
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("abcdefgh\xE9", "abcdefgh\x01"), 0xE9 - 0x01);
  EXPECT_EQ(SM.CompareStringsWithTypeDetection("abcdefghijklmnop12", "abcdefghijklmnop"), 2);
  EXPECT_EQ(SM.CompareStringsWithTypeDetection(std::string("ab\0cdefghijk", 12), "ab"), 10);

  EXPECT_THROW(SM.CompareStringsWithTypeDetection("01/01/2014", "31/04/2014"), EConvertError);
  EXPECT_THROW(SM.CompareStringsWithTypeDetection("31/04/2014", "01/01/2014"), EConvertError);
}

TEST(ValueTypesTest, SortWithComparison) {
  struct Case {
    std::vector<std::string> input, sorted;
  } cases[] = {
      {{"10", "9", "100"}, {"9", "10", "100"}},
      {{"10/01/2014", "09/02/2013"}, {"09/02/2013", "10/01/2014"}},
      {{"FA00100", "FA00012", "FA00050"}, {"FA00012", "FA00050", "FA00100"}},
      {{"Savon", "Gel douche"}, {"Gel douche", "Savon"}},
      {{kHugeText, "5,5", kTinyText, kHugeNegativeText, "-5"},
       {kHugeNegativeText, "-5", kTinyText, "5,5", kHugeText}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.input.front());
    std::stable_sort(c.input.begin(), c.input.end(), [](const std::string& a, const std::string& b) {
      return SM.CompareStringsWithTypeDetection(a, b) < 0;
    });
    EXPECT_EQ(c.input, c.sorted);
  }
}

// The kinds-decided-once comparison must agree with the reference on every
// pair: same sign, and a conversion error exactly where the reference throws.
TEST(ValueTypesTest, TypedValuesAgreeWithReference) {
  testing::RecordingSink sink;
  const std::vector<std::string> texts = {
      "", "0", "1", "2", "10", "-5", "9", "1a", "01", "007", "1,5", "1.50", "10.5", "-0,25",
      "12345678901234567890", "999999999999999999", "-999999999999999999", "abc", "abd", "Savon",
      "Gel douche", "31/12/2013", "01/01/2014", "31/04/2014", "29/02/2013", "45/13/2014", "00/00/0000",
      "AV123", "AV1000", "AV001", "DE1234", "DE12345", "FA00012", "FA00100", "FA1", "\xE9t\xE9", "z",
      "1/1/2014",
      // Long texts that share their first eight bytes or more.
      "PARACETAMOL 500MG", "PARACETAMOL 500MG B/16", "PARACETAMOL 1G", "PARACETA", "PARACET",
      "PARACETAMOL\xE9", std::string("PARA\0CETAMOL", 12), std::string("PARA\0", 5), "PARA",
      // Reals longer than a short buffer.
      std::string(70, '9') + ",5", std::string(70, '9') + ".4", "-" + std::string(80, '1'),
      // Reals that no double holds.
      kHugeText, kHugeNegativeText, kTinyText, "-" + kTinyText};
  std::vector<TTypedValue> typed;
  for (const std::string& t : texts) typed.emplace_back(t);
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      SCOPED_TRACE(texts[i] + " vs " + texts[j]);
      int refSign = 2, fastSign = 2;
      std::string refError, fastError;
      try {
        refSign = Sign(SM.CompareStringsWithTypeDetection(texts[i], texts[j]));
      } catch (const EConvertError& e) {
        refError = e.what();
      }
      try {
        fastSign = Sign(CompareTypedValues(typed[i], typed[j]));
      } catch (const EConvertError& e) {
        fastError = e.what();
      }
      EXPECT_EQ(fastSign, refSign);
      EXPECT_EQ(fastError, refError);
    }
  }
  EXPECT_TRUE(sink.boxes.empty());
}

// A sort through one key gives the rows in exactly the order of the merge
// sort by the typed comparison: columns of integers, of reals (with
// integers among them, some no double holds exactly), of plain texts, and
// mixed ones, with many equal values so that stability shows.
TEST(ValueTypesTest, SortsThroughOneKeyKeepTheTypedOrder) {
  testing::RecordingSink sink;
  const std::vector<std::string> integers = {"0",
                                             "1",
                                             "2",
                                             "10",
                                             "-5",
                                             "9",
                                             "01",
                                             "007",
                                             "-0",
                                             "999999999999999999",
                                             "-999999999999999999",
                                             "3400930000000",
                                             "3400930000001",
                                             "9007199254740992",
                                             "9007199254740993"};
  // Reals, and integers that are reals too ("01" is an integer, no real).
  const std::vector<std::string> reals = {"1,5",     "1.50",
                                          "-0,0",    "10.5",
                                          "-0,25",   "0,0",
                                          "1,0",     "0",
                                          "1",       "2",
                                          "10",      "-5",
                                          "9",       "3400930000000",
                                          kHugeText, kHugeNegativeText,
                                          kTinyText, std::string(70, '9') + ",5"};
  // 2^53 + 1, an integer no double holds, reads as 2^53 as a real.
  const std::vector<std::string> inexactReals = {"9007199254740993",  "9007199254740992", "1,5", "10.5",
                                                 "-9007199254740993", "-9007199254740992"};
  const std::vector<std::string> texts = {"",
                                          "abc",
                                          "abd",
                                          "Savon",
                                          "Gel douche",
                                          "\xE9t\xE9",
                                          "z",
                                          "1a",
                                          "PARACETAMOL 500MG",
                                          "PARACETAMOL 500MG B/16",
                                          "PARACETAMOL 1G",
                                          "PARACETA",
                                          "PARACET",
                                          std::string("PARA\0CETAMOL", 12),
                                          std::string("PARA\0", 5),
                                          "PARA",
                                          "1/1/2014",
                                          "2."};
  const std::vector<std::string> others = {"31/12/2013", "01/01/2014", "AV123",  "AV1000",
                                           "DE1234",     "FA00012",    "FA00100"};
  std::vector<std::string> mixed = texts;
  for (const auto& pool : {integers, reals, others}) mixed.insert(mixed.end(), pool.begin(), pool.end());

  std::mt19937 rng(7);
  const std::vector<const std::vector<std::string>*> pools = {&integers, &reals, &inexactReals, &texts,
                                                              &mixed};
  for (const std::vector<std::string>* pool : pools) {
    for (int round = 0; round < 60; ++round) {
      const size_t n = rng() % 300;
      const size_t kinds = 1 + rng() % pool->size();  // few distinct values: many ties
      std::vector<std::string> column;
      for (size_t i = 0; i < n; ++i) column.push_back((*pool)[rng() % kinds]);
      std::vector<TTypedRow> values, reference;
      for (size_t i = 0; i < n; ++i) values.push_back({TTypedValue(column[i]), static_cast<int32_t>(i)});
      reference = values;
      std::stable_sort(reference.begin(), reference.end(), [](const TTypedRow& a, const TTypedRow& b) {
        return CompareTypedValues(a.Key, b.Key) < 0;
      });
      std::vector<int32_t> expected;
      for (const TTypedRow& r : reference) expected.push_back(r.Row);
      ASSERT_EQ(StableSortRows(values), expected) << "pool of " << pool->size() << ", round " << round;
    }
  }

  // One key orders the integers, the exact reals and the texts, never a
  // mixture; and the empty text sorts strictly before every other value.
  const auto typed = [](const std::vector<std::string>& Texts) {
    std::vector<TTypedRow> values;
    for (const std::string& t : Texts) values.push_back({TTypedValue(t), 0});
    return values;
  };
  const std::vector<std::string> nonEmptyTexts(texts.begin() + 1, texts.end());
  struct Case {
    const char* what;
    std::vector<std::string> values;
    bool oneKey;
  } cases[] = {
      {"none", {}, true},
      {"integers", {"0", "10", "-5", "999999999999999999", "9007199254740993"}, true},
      {"integers and texts that look like them", {"10", "01", "-0"}, false},
      {"reals", {"1,5", "1.50", "-0,25", "0", "10", kHugeText}, true},
      {"inexact reals", inexactReals, false},
      {"texts", nonEmptyTexts, true},
      {"texts and an integer", {"abc", "10"}, false},
      {"an integer and a date", {"10", "31/12/2013"}, false},
      {"dates", {"31/12/2013", "01/01/2014"}, false},
      {"mixed", mixed, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SortsByOneKey(typed(c.values)), c.oneKey) << c.what;
  const TTypedValue empty{std::string_view()};
  for (const std::string& v : mixed)
    if (!v.empty()) {
      EXPECT_LT(CompareTypedValues(empty, TTypedValue(v)), 0) << v;
    }
}

}  // namespace
}  // namespace orvane
