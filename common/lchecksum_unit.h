// CRC-32C (Castagnoli, the iSCSI polynomial 0x1EDC6F41, reflected), the
// checksum of the journal's records and the digest of the files a journal
// extends. The processor's crc32 instruction is used when it has one, a
// table otherwise; both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

// The CRC-32C of Bytes bytes at Data, continuing from Crc (the value for what
// came before; 0 to start). Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(const void* Data, size_t Bytes, uint32_t Crc = 0);
inline uint32_t Crc32c(std::string_view Text, uint32_t Crc = 0) {
  return Crc32c(Text.data(), Text.size(), Crc);
}

}  // namespace orvane
