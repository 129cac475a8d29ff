#include "common/lnetaddress_unit.h"

namespace orvane {

namespace {

// Decimal digits only, no leading zero (but "0"), at most Max.
std::optional<uint32_t> ParseDecimal(std::string_view Text, uint32_t Max) {
  if (Text.empty() || Text.size() > 10 || (Text.size() > 1 && Text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > Max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t PrefixMask(int Bits) { return Bits == 0 ? 0 : ~uint32_t{0} << (32 - Bits); }

}  // namespace

std::optional<uint32_t> ParseIpv4Address(std::string_view Text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? Text.find('.') : Text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> byte = ParseDecimal(Text.substr(0, dot), 255);
    if (!byte) return std::nullopt;
    address = address << 8 | *byte;
    Text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

std::optional<TIpv4Network> ParseIpv4Network(std::string_view Text) {
  const size_t slash = Text.find('/');
  TIpv4Network network;
  if (slash != std::string_view::npos) {
    const std::optional<uint32_t> bits = ParseDecimal(Text.substr(slash + 1), 32);
    if (!bits) return std::nullopt;
    network.PrefixBits = static_cast<int>(*bits);
    Text = Text.substr(0, slash);
  }
  const std::optional<uint32_t> address = ParseIpv4Address(Text);
  if (!address) return std::nullopt;
  network.Address = *address & PrefixMask(network.PrefixBits);
  return network;
}

bool ParseIpv4NetworkList(std::string_view Text, std::vector<TIpv4Network>& Networks, std::string& Error) {
  Networks.clear();
  for (;;) {
    const size_t comma = Text.find(',');
    const std::string_view part = Text.substr(0, comma);
    const std::optional<TIpv4Network> network = ParseIpv4Network(part);
    if (!network) {
      Error = "\"" + std::string(part) + "\" is no IPv4 address or network (ADDRESS or ADDRESS/BITS)";
      Networks.clear();
      return false;
    }
    Networks.push_back(*network);
    if (comma == std::string_view::npos) return true;
    Text.remove_prefix(comma + 1);
  }
}

bool InIpv4Networks(const std::vector<TIpv4Network>& Networks, uint32_t Address) {
  for (const TIpv4Network& n : Networks)
    if ((Address & PrefixMask(n.PrefixBits)) == n.Address) return true;
  return false;
}

std::optional<TListenAddress> ParseListenAddress(std::string_view Text) {
  TListenAddress result;
  const size_t colon = Text.rfind(':');
  if (colon != std::string_view::npos) {
    if (!ParseIpv4Address(Text.substr(0, colon))) return std::nullopt;
    result.Address = std::string(Text.substr(0, colon));
    Text.remove_prefix(colon + 1);
  }
  const std::optional<uint32_t> port = ParseDecimal(Text, 65535);
  if (!port || *port == 0) return std::nullopt;
  result.Port = static_cast<uint16_t>(*port);
  return result;
}

}  // namespace orvane
