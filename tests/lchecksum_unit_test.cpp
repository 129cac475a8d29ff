// CRC-32C: known values, every short length at every alignment against a
// plain bitwise reference, and continuation over pieces.
#include "common/lchecksum_unit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

// The definition itself: the reflected polynomial, one bit at a time.
uint32_t ReferenceCrc32c(const unsigned char* Data, size_t Bytes) {
  // Starting from all ones lets leading zero bytes change the result; from zero they would leave
  // the register at 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < Bytes; ++i) {
    crc ^= Data[i];
    // The bit shifted out decides the step: a 1 also folds in the polynomial, a 0 only shifts.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  // With no input the loop never runs, so the result is ~0xFFFFFFFF = 0, as the empty case in
  // KnownValues expects.
  return ~crc;
}

TEST(LChecksumTest, KnownValues) {
  const struct {
    // A std::string keeps its length, so the input of 32 NUL bytes is not cut at the first one.
    std::string Input;
    uint32_t Crc;
  } cases[] = {
      {"123456789", 0xE3069283u},
      {"", 0x00000000u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.Input), c.Crc) << "input of " << c.Input.size() << " bytes";
    // The reference is held to the same constants because the later tests take its result as the
    // expected one.
    EXPECT_EQ(ReferenceCrc32c(reinterpret_cast<const unsigned char*>(c.Input.data()), c.Input.size()), c.Crc)
        << "reference, input of " << c.Input.size() << " bytes";
  }
}

TEST(LChecksumTest, EveryLengthAtEveryAlignmentMatchesTheReference) {
  std::mt19937 random(33);
  // The furthest byte used is at offset 7 + 64 - 1 = 70, inside these 80.
  std::vector<unsigned char> buffer(64 + 8 + 8);
  for (auto& b : buffer) b = static_cast<unsigned char>(random());
  for (size_t alignment = 0; alignment < 8; ++alignment)
    for (size_t length = 0; length <= 64; ++length) {
      // Eight consecutive offsets cover each address modulo 8 once, wherever the buffer itself
      // starts.
      const unsigned char* p = buffer.data() + alignment;
      EXPECT_EQ(Crc32c(p, length), ReferenceCrc32c(p, length))
          << "length " << length << " at alignment " << alignment;
    }
}

TEST(LChecksumTest, ContinuesOverPieces) {
  std::mt19937 random(7);
  std::string whole(300, '\0');
  for (auto& c : whole) c = static_cast<char>(random());
  const uint32_t expected = Crc32c(whole);
  EXPECT_EQ(expected, ReferenceCrc32c(reinterpret_cast<const unsigned char*>(whole.data()), whole.size()));
  // Both ends are included, so each piece is empty once; at cut 0 the second piece continues from
  // the CRC of nothing, 0.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const std::string_view a = std::string_view(whole).substr(0, cut);
    const std::string_view b = std::string_view(whole).substr(cut);
    EXPECT_EQ(Crc32c(b, Crc32c(a)), expected) << "cut at " << cut;
  }
  // Three pieces, the middle one empty.
  EXPECT_EQ(Crc32c(std::string_view(whole).substr(10),
                   Crc32c(std::string_view(), Crc32c(std::string_view(whole).substr(0, 10)))),
            expected);
}

}  // namespace
}  // namespace orvane
