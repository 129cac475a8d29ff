// Addresses, networks and listen addresses of the command line.
#include "common/lnetaddress_unit.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(NetAddressTest, Addresses) {
  struct Case {
    const char* text;
    std::optional<uint32_t> address;
  } cases[] = {
      {"0.0.0.0", 0},
      {"127.0.0.1", 0x7F000001},
      {"255.255.255.255", 0xFFFFFFFF},
      {"192.168.1.20", 0xC0A80114},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIpv4Address(c.text), c.address) << c.text;
}

TEST(NetAddressTest, NetworksAndMembership) {
  EXPECT_EQ(ParseIpv4Network("10.1.2.3/8"), (TIpv4Network{0x0A000000, 8}));
  EXPECT_EQ(ParseIpv4Network("10.1.2.3"), (TIpv4Network{0x0A010203, 32}));
  EXPECT_EQ(ParseIpv4Network("0.0.0.0/0"), (TIpv4Network{0, 0}));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "/8", "10.0.0.0/08", "10.0.0/8"})
    EXPECT_FALSE(ParseIpv4Network(bad)) << bad;

  std::vector<TIpv4Network> list;
  std::string error;
  ASSERT_TRUE(ParseIpv4NetworkList("127.0.0.1,192.168.0.0/16", list, error));
  ASSERT_EQ(list.size(), 2u);
  struct Case {
    uint32_t address;
    bool in;
  } cases[] = {
      {0x7F000001, true}, {0x7F000002, false}, {0xC0A80000, true},
      {0xC0A8FFFF, true}, {0xC0A90000, false}, {0x0A000001, false},
  };
  for (const Case& c : cases) EXPECT_EQ(InIpv4Networks(list, c.address), c.in) << std::hex << c.address;
  ASSERT_TRUE(ParseIpv4NetworkList("0.0.0.0/0", list, error));
  EXPECT_TRUE(InIpv4Networks(list, 0xDEADBEEF));
  EXPECT_FALSE(InIpv4Networks({}, 0x7F000001));

  for (const char* bad : {"", ",", "127.0.0.1,", ",127.0.0.1", "127.0.0.1,,10.0.0.0/8", "10.0.0.0/8,x"}) {
    EXPECT_FALSE(ParseIpv4NetworkList(bad, list, error)) << bad;
    EXPECT_TRUE(list.empty()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(NetAddressTest, ListenAddresses) {
  const auto port = ParseListenAddress("11112");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->Address, "127.0.0.1");
  EXPECT_EQ(port->Port, 11112);
  const auto both = ParseListenAddress("0.0.0.0:8080");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Address, "0.0.0.0");
  EXPECT_EQ(both->Port, 8080);
  for (const char* bad : {"", "0", "65536", "host:80", "1.2.3.4:", ":80", "1.2.3.4:0", "1.2.3.4:x"})
    EXPECT_FALSE(ParseListenAddress(bad)) << bad;
}

}  // namespace
}  // namespace orvane
