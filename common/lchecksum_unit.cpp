/*
 * Computes CRC-32C with the SSE4.2 instruction, eight bytes at a time, or with a 256-entry table
 * built at compile time; Crc32c picks the path and inverts the register before and after, so both
 * helpers work on the raw register.
 */
#include "common/lchecksum_unit.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace orvane {

namespace {

// The reflected polynomial of CRC-32C.
constexpr uint32_t kPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t TableCrc(const unsigned char* p, size_t n, uint32_t c) {
  for (; n > 0; --n, ++p) c = kTable[(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t InstructionCrc(const unsigned char* p, size_t n, uint32_t c) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c64 = _mm_crc32_u64(c64, word);
  }
  auto c32 = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

// Set during static initialization: a Crc32c call from an earlier initializer sees false and takes
// the table, with the same result.
const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32c(const void* Data, size_t Bytes, uint32_t Crc) {
  const auto* p = static_cast<const unsigned char*>(Data);
  // Undoes the closing inversion of the previous call, so chained pieces equal one pass; 0 starts
  // the register at 0xFFFFFFFF.
  const uint32_t c = ~Crc;
#if defined(__x86_64__)
  if (kHasInstruction) return ~InstructionCrc(p, Bytes, c);
#endif
  return ~TableCrc(p, Bytes, c);
}

}  // namespace orvane
