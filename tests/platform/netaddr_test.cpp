#include <gtest/gtest.h>

#include "platform/netaddr.h"

namespace zyt::net {
namespace {

IP mustParse(std::string_view s) {
  const auto ip = parseIP(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return ip.value_or(IP());
}

TEST(NetAddr, ParseIPAndString) {
  const struct {
    const char* in;
    const char* str;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"256.1.1.1", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {"", nullptr},
      {"abc", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:01.2.3.4", nullptr},
      {"00001::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"1::2::3", nullptr},
      {"::1/128", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1:2:3:4:5:6::7:8", nullptr},
      {"1:2:3:4:5::7:8", "1:2:3:4:5:0:7:8"},
      {":1::", nullptr},
      {"1:", nullptr},
      {"::g", nullptr},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:1.2.3.4", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      // IPv4-mapped prints dotted; IPv4-compatible does not.
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::2:3", "::2:3"},
      {"fe80::0001", "fe80::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1::", "1::"},
      {"ABCD:EF01::", "abcd:ef01::"},
  };
  for (const auto& c : cases) {
    const auto ip = parseIP(c.in);
    if (c.str == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in << " -> " << ip->str();
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->str(), c.str) << c.in;
    }
  }
}

TEST(NetAddr, Basics) {
  EXPECT_EQ(IP().str(), "<nil>");
  EXPECT_TRUE(IP().isNil());
  EXPECT_FALSE(IP().is4());
  EXPECT_EQ(IP::v4(10, 0, 0, 1).str(), "10.0.0.1");
  EXPECT_EQ(IP::v4(10, 0, 0, 1), mustParse("::ffff:10.0.0.1"));
  EXPECT_TRUE(mustParse("::ffff:10.0.0.1").is4());
  EXPECT_FALSE(mustParse("::10.0.0.1").is4());
  EXPECT_FALSE(IP() == IP::v4(0, 0, 0, 0));
  EXPECT_TRUE(IP() == IP());
  const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IP::fromBytes16(b).str(), "2001:db8::1");
}

TEST(NetAddr, Predicates) {
  const struct {
    const char* in;
    bool loopback, linkLocalUnicast, linkLocalMulticast, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false},
      {"127.255.0.1", true, false, false, false},
      {"::1", true, false, false, false},
      {"::2", false, false, false, false},
      {"::127.0.0.1", false, false, false, false},
      {"169.254.10.2", false, true, false, false},
      {"fe80::1", false, true, false, false},
      {"febf::1", false, true, false, false},
      {"fec0::1", false, false, false, false},
      {"224.0.0.251", false, false, true, false},
      {"224.0.1.1", false, false, false, false},
      {"ff02::1", false, false, true, false},
      {"ff12::1", false, false, true, false},
      {"ff05::1", false, false, false, false},
      {"0.0.0.0", false, false, false, true},
      {"::", false, false, false, true},
      {"::ffff:0.0.0.0", false, false, false, true},
      {"192.0.2.1", false, false, false, false},
  };
  for (const auto& c : cases) {
    const IP ip = mustParse(c.in);
    EXPECT_EQ(ip.isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip.isLinkLocalUnicast(), c.linkLocalUnicast) << c.in;
    EXPECT_EQ(ip.isLinkLocalMulticast(), c.linkLocalMulticast) << c.in;
    EXPECT_EQ(ip.isUnspecified(), c.unspecified) << c.in;
  }
  const IP nil;
  EXPECT_FALSE(nil.isLoopback() || nil.isLinkLocalUnicast() || nil.isLinkLocalMulticast() ||
               nil.isUnspecified());
}

TEST(NetAddr, ParseCIDR) {
  const struct {
    const char* in;
    const char* addr;  // nullptr: refused
    const char* net;
  } cases[] = {
      {"10.0.0.1/8", "10.0.0.1", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.77", "192.168.1.0/24"},
      {"2001:DB8::1/32", "2001:db8::1", "2001:db8::/32"},
      {"10.0.0.0/08", "10.0.0.0", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.4/32"},
      {"::/0", "::", "::/0"},
      {"::1/128", "::1", "::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0", "10.0.0.0/8"},
      {"::ffff:10.8.0.0/120", "10.8.0.0", "10.8.0.0/24"},
      {"::ffff:10.0.0.1/96", "10.0.0.1", "0.0.0.0/0"},
      {"::ffff:10.0.0.1/95", "10.0.0.1", "::fffe:0:0/95"},
      {"10.0.0.0", nullptr, nullptr},
      {"10.0.0.0/33", nullptr, nullptr},
      {"::/129", nullptr, nullptr},
      {"010.0.0.0/8", nullptr, nullptr},
      {"fe80::/10%eth0", nullptr, nullptr},
      {"fe80::%eth0/10", nullptr, nullptr},
      {"10.0.0.0/+8", nullptr, nullptr},
      {"10.0.0.0/ 8", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"10.0.0.0/8/8", nullptr, nullptr},
      {"/8", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    CIDR cidr;
    const Error err = parseCIDR(c.in, cidr);
    if (c.addr == nullptr) {
      EXPECT_EQ(err.message(), std::string("invalid CIDR address: ") + c.in);
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(cidr.addr.str(), c.addr) << c.in;
    EXPECT_EQ(cidr.net.str(), c.net) << c.in;
  }
  CIDR v4, v6;
  ASSERT_FALSE(parseCIDR("10.1.2.3/8", v4));
  EXPECT_EQ(v4.net.ones, 8);
  EXPECT_EQ(v4.net.maskBits, 32);
  ASSERT_FALSE(parseCIDR("::ffff:10.0.0.0/104", v6));
  EXPECT_EQ(v6.net.ones, 104);
  EXPECT_EQ(v6.net.maskBits, 128);
}

TEST(NetAddr, IPNetKeepsHostBits) {
  EXPECT_EQ((IPNet{IP::v4(192, 168, 1, 1), 24, 32}.str()), "192.168.1.1/24");
  EXPECT_EQ((IPNet{mustParse("fe80::1"), 64, 128}.str()), "fe80::1/64");
  EXPECT_EQ((IPNet{IP::v4(10, 0, 0, 1), 120, 128}.str()), "10.0.0.1/24");
  // Go cannot pair an IPv6 address with a 4-byte mask.
  EXPECT_EQ((IPNet{mustParse("fe80::1"), 24, 32}.str()), "<nil>");
  EXPECT_EQ(IPNet{}.str(), "<nil>");
}

TEST(NetAddr, Contains) {
  const struct {
    const char* net;
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"::ffff:0:0/96", "192.0.2.1", true},
      {"::/0", "192.0.2.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
  };
  for (const auto& c : cases) {
    CIDR cidr;
    ASSERT_FALSE(parseCIDR(c.net, cidr)) << c.net;
    EXPECT_EQ(cidr.net.contains(mustParse(c.ip)), c.want) << c.net << " " << c.ip;
  }
  CIDR any;
  ASSERT_FALSE(parseCIDR("0.0.0.0/0", any));
  EXPECT_FALSE(any.net.contains(IP()));
}

TEST(NetAddr, SplitHostPort) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: no error
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"h:", "h", "", nullptr},
      {":8089", "", "8089", nullptr},
      {"[]:80", "", "80", nullptr},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
      {"[a[]:80", "", "", "address [a[]:80: unexpected '[' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    std::string host = "x", port = "y";
    const Error err = splitHostPort(c.in, host, port);
    EXPECT_EQ(err.message(), c.err ? c.err : "") << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace zyt::net
