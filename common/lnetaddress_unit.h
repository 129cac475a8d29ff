// IPv4 addresses and networks as the command line names them: the listen
// address of the admin listener and the hosts allowed on port 11111.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// A network: the addresses whose first PrefixBits bits are Address's.
struct TIpv4Network {
  uint32_t Address = 0;  // host byte order, the bits past the prefix zero
  int PrefixBits = 32;
  bool operator==(const TIpv4Network&) const = default;
};

// A dotted IPv4 address of four decimal parts 0-255 ("192.168.1.20"), in host
// byte order; nullopt for anything else (leading zeros, signs, spaces, fewer
// or more parts).
std::optional<uint32_t> ParseIpv4Address(std::string_view Text);
// "ADDRESS/BITS" (BITS 0-32) or an address alone (/32). The address may have
// bits past the prefix ("10.1.2.3/8" is 10.0.0.0/8).
std::optional<TIpv4Network> ParseIpv4Network(std::string_view Text);
// A list of networks separated by commas, none empty; on failure, Error names
// the part that is none.
bool ParseIpv4NetworkList(std::string_view Text, std::vector<TIpv4Network>& Networks, std::string& Error);
// True when Address (host byte order) is in one of Networks.
bool InIpv4Networks(const std::vector<TIpv4Network>& Networks, uint32_t Address);

// "ADDRESS:PORT" or "PORT" (the loopback address then), PORT 1-65535.
struct TListenAddress {
  std::string Address = "127.0.0.1";
  uint16_t Port = 0;
};
std::optional<TListenAddress> ParseListenAddress(std::string_view Text);

}  // namespace orvane
