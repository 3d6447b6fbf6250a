#include "system/setup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "system/system_fixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/traffic.h"
#include "system/setup_apply.h"

namespace zyt::system {
namespace {

using test::FreshSysfs;

using Strings = std::vector<std::string>;
using Calls = std::vector<Strings>;

// A request that passes every check.
SetupCompleteRequest goodRequest() {
  SetupCompleteRequest r;
  r.hostname = "gw1";
  r.timezone = "Europe/Berlin";
  r.wan_interface = "eth0";
  r.lan_interface = "eth1";
  r.lan_ip = "192.168.50.1";
  r.lan_prefix = 24;
  r.dhcp_enabled = true;
  r.dhcp_start = "192.168.50.100";
  r.dhcp_end = "192.168.50.200";
  return r;
}

TEST(SetupValidation, DefaultsAndRefusals) {
  test::TempRoot root;
  root.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
  root.write("/usr/share/zoneinfo/Asia/Kolkata", "TZif");
  root.write("/usr/share/zoneinfo/Etc/GMT+5", "TZif");

  SetupCompleteRequest defaults = goodRequest();
  defaults.timezone = "";
  ASSERT_FALSE(validateSetupRequest(defaults));
  EXPECT_EQ(defaults.admin_username, "root");
  EXPECT_EQ(defaults.timezone, "Asia/Kolkata");
  EXPECT_EQ(defaults.wan_method, "dhcp");

  using Edit = std::function<void(SetupCompleteRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: passes
  } cases[] = {
      {"hostname missing", [](auto& r) { r.hostname = ""; }, "hostname required"},
      {"hostname with blank", [](auto& r) { r.hostname = "gw 1"; }, "hostname invalid"},
      {"hostname label ends in hyphen", [](auto& r) { r.hostname = "gw-.lan"; }, "hostname invalid"},
      {"hostname with newline", [](auto& r) { r.hostname = "gw\n[Match]"; },
       "hostname holds a control character"},
      {"dotted hostname", [](auto& r) { r.hostname = "gw-1.example.lan"; }, ""},
      {"zone outside the database", [](auto& r) { r.timezone = "../../etc/passwd"; },
       R"(timezone "../../etc/passwd" invalid)"},
      {"zone not installed", [](auto& r) { r.timezone = "Mars/Olympus"; },
       R"(timezone "Mars/Olympus" invalid)"},
      {"zone directory", [](auto& r) { r.timezone = "Europe"; }, R"(timezone "Europe" invalid)"},
      {"zone with sign", [](auto& r) { r.timezone = "Etc/GMT+5"; }, ""},
      {"LAN missing", [](auto& r) { r.lan_interface = ""; }, "LAN interface required"},
      {"LAN name with slash", [](auto& r) { r.lan_interface = "eth1/x"; },
       R"(LAN interface "eth1/x" invalid)"},
      {"WAN name too long", [](auto& r) { r.wan_interface = "a234567890123456"; },
       R"(WAN interface "a234567890123456" invalid)"},
      {"WAN is the LAN", [](auto& r) { r.wan_interface = "eth1"; }, "WAN and LAN interface must differ"},
      {"no WAN", [](auto& r) { r.wan_interface = ""; }, ""},
      {"LAN IPv6", [](auto& r) { r.lan_ip = "fd00::1"; }, R"(LAN IP "fd00::1" invalid)"},
      {"LAN mapped IPv4", [](auto& r) { r.lan_ip = "::ffff:192.168.50.1"; },
       R"(LAN IP "::ffff:192.168.50.1" invalid)"},
      {"LAN leading zero", [](auto& r) { r.lan_ip = "192.168.050.1"; },
       R"(LAN IP "192.168.050.1" invalid)"},
      {"prefix 31", [](auto& r) { r.lan_prefix = 31; }, "LAN prefix must be 8-30"},
      {"prefix 7", [](auto& r) { r.lan_prefix = 7; }, "LAN prefix must be 8-30"},
      {"method in capitals", [](auto& r) { r.wan_method = "PPPoE"; }, R"(invalid WAN method "PPPoE")"},
      {"pppoe", [](auto& r) { r.wan_method = "pppoe"; }, "PPPoE is not supported"},
      {"static without prefix",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "203.0.113.5";
         r.wan_static_gateway = "203.0.113.1";
       },
       ""},
      {"static IPv6 with prefix",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "2001:db8::5/64";
         r.wan_static_gateway = "2001:db8::1";
       },
       ""},
      {"static prefix out of range",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "203.0.113.5/33";
         r.wan_static_gateway = "203.0.113.1";
       },
       "WAN static IP invalid"},
      {"static address with a second line",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "203.0.113.5/24 x";
         r.wan_static_gateway = "203.0.113.1";
       },
       "WAN static IP invalid"},
      {"static gateway missing",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "203.0.113.5/24";
       },
       "WAN gateway invalid"},
      {"DNS entry not an address",
       [](auto& r) {
         r.wan_method = "static";
         r.wan_static_ip = "203.0.113.5/24";
         r.wan_static_gateway = "203.0.113.1";
         r.wan_static_dns = {"1.1.1.1", "dns.example"};
       },
       R"(WAN DNS "dns.example" invalid)"},
      // Only a static WAN writes its DNS list anywhere.
      {"DNS list of a DHCP WAN", [](auto& r) { r.wan_static_dns = {""}; }, ""},
      {"DNS entry with newline", [](auto& r) { r.wan_static_dns = {"1.1.1.1\nDNS=6.6.6.6"}; },
       "wan_static_dns holds a control character"},
      {"DHCP start not IPv4", [](auto& r) { r.dhcp_start = "+1.1.1.1"; }, "DHCP start invalid"},
      {"DHCP end IPv6", [](auto& r) { r.dhcp_end = "fd00::200"; }, "DHCP end invalid"},
      {"DHCP end outside", [](auto& r) { r.dhcp_end = "192.168.51.10"; },
       "DHCP range outside the LAN network"},
      {"DHCP start outside", [](auto& r) { r.dhcp_start = "10.0.0.1"; },
       "DHCP range outside the LAN network"},
      {"DHCP reversed", [](auto& r) { r.dhcp_start = "192.168.50.201"; }, "DHCP start after DHCP end"},
      {"DHCP holds the LAN IP", [](auto& r) { r.dhcp_start = "192.168.50.1"; },
       "DHCP range holds the LAN IP"},
      {"DHCP off, range ignored",
       [](auto& r) {
         r.dhcp_enabled = false;
         r.dhcp_start = "nonsense";
         r.dhcp_end = "";
       },
       ""},
      {"wide LAN", [](auto& r) {
         r.lan_ip = "10.1.0.1";
         r.lan_prefix = 16;
         r.dhcp_start = "10.1.2.0";
         r.dhcp_end = "10.1.255.254";
       }, ""},
      {"categories", [](auto& r) { r.url_categories = {"gambling", "social"}; }, ""},
      {"unknown category", [](auto& r) { r.url_categories = {"gambling", "../x"}; },
       R"(URL category "../x" unknown)"},
      {"repeated category", [](auto& r) { r.url_categories = {"social", "gambling", "social"}; },
       R"(URL category "social" repeated)"},
      {"user with tab", [](auto& r) { r.admin_username = "ad\tmin"; },
       "admin_username holds a control character"},
      {"password is free", [](auto& r) { r.admin_password = "\t anything \n"; }, ""},
  };
  for (const Case& c : cases) {
    SetupCompleteRequest r = goodRequest();
    c.edit(r);
    const Error err = validateSetupRequest(r);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(SetupDetection, Suggestions) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ifaces;  // name, ipv4
    Strings want;
  } cases[] = {
      {"none", {}, {}},
      {"single", {{"eth0", ""}}, {"wan"}},
      {"no addresses", {{"eth0", ""}, {"eth1", ""}, {"eth2", ""}}, {"wan", "lan", ""}},
      {"all in the default LAN",
       {{"eth0", "172.30.30.1/24"}, {"eth1", "172.30.30.2/24"}},
       {"wan", "lan"}},
      {"address on the second", {{"eth0", ""}, {"eth1", "203.0.113.5/24"}}, {"lan", "wan"}},
      {"address on the third",
       {{"eth0", "172.30.30.1/24"}, {"eth1", ""}, {"eth2", "10.0.0.2/8"}},
       {"lan", "", "wan"}},
  };
  for (const Case& c : cases) {
    std::vector<IfaceDetected> ifaces;
    for (const auto& [name, ip] : c.ifaces) ifaces.push_back({.name = name, .ipv4 = ip});
    suggestRoles(ifaces);
    Strings got;
    for (const auto& i : ifaces) got.push_back(i.suggested);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SetupDetection, HostFiles) {
  test::TempRoot root;
  test::StandIns stands;
  stands.prependToPath();
  stands.add("df", " Size\n  31G\n");
  root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nflags\t: processor\n");
  root.write("/proc/meminfo", "MemFree:  10 kB\nMemTotal:        8152360 kB\n");
  root.write("/etc/hostname", "  edge-7 \n");
  EXPECT_EQ(countCPUs(), 2);
  EXPECT_EQ(readMemMB(), 7961);
  EXPECT_EQ(rootDiskGB(), 31);
  EXPECT_EQ(stands.calls("df"), (Calls{{"--output=size", "-BG", root.path("/")}}));
  EXPECT_EQ(readFileTrim("/etc/hostname"), "edge-7");

  SetupDetect d = detectSystem();
  EXPECT_EQ(d.hostname, "edge-7");
  EXPECT_EQ(d.timezone, "Asia/Kolkata");

  root.write("/etc/hostname", "\n");
  root.write("/proc/meminfo", "MemTotal: lots\n");
  stands.add("df", "Size\n");
  EXPECT_EQ(detectSystem().hostname, "zyt");
  EXPECT_EQ(readMemMB(), 0);
  EXPECT_EQ(rootDiskGB(), 0);
  stands.add("df", "", 1);
  EXPECT_EQ(rootDiskGB(), 0);
  std::filesystem::remove(root.path("/proc/cpuinfo"));
  EXPECT_EQ(countCPUs(), 0);
}

void mustRun(const Strings& argv) {
  const RunResult r = test::runTool(argv);
  ASSERT_FALSE(r.error) << text::join(argv, " ") << ": " << test::describe(r);
}

// eth0 and eth1, each paired with a veth* peer that detection skips, and
// br-lan paired with wg0; eth1 alone has an address.
void makeLinks() {
  for (const char* n : {"0", "1"}) {
    mustRun({"ip", "link", "add", std::string("eth") + n, "type", "veth", "peer", "name",
             std::string("veth") + n});
    mustRun({"ip", "link", "set", std::string("veth") + n, "up"});
  }
  mustRun({"ip", "link", "add", "br-lan", "type", "veth", "peer", "name", "wg0"});
  mustRun({"ip", "link", "set", "eth0", "address", "02:AA:00:00:00:01"});
  mustRun({"ip", "addr", "add", "203.0.113.5/24", "dev", "eth1"});
  mustRun({"ip", "addr", "add", "198.51.100.9/24", "dev", "eth1"});
  mustRun({"ip", "link", "set", "eth0", "up"});
  mustRun({"ip", "link", "set", "eth1", "up"});
}

TEST(SetupDetectionLive, RealLinks) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  test::TempRoot root;
  FreshSysfs sysfs(root.path("/sys"));
  if (!sysfs.mount(&why)) GTEST_SKIP() << why;
  test::StandIns stands;
  stands.add("df", "Size\n1G\n");
  stands.prependToPath();
  makeLinks();

  const SetupDetect d = detectSystem();
  // No lo, no br-lan, no wg0.
  ASSERT_EQ(d.interfaces.size(), 2u);
  const IfaceDetected& e0 = d.interfaces[0];
  const IfaceDetected& e1 = d.interfaces[1];
  EXPECT_EQ(e0.name, "eth0");
  EXPECT_EQ(e0.mac, "02:aa:00:00:00:01");
  EXPECT_EQ(e0.state, "up");
  EXPECT_TRUE(e0.has_carrier);
  EXPECT_EQ(e0.ipv4, "");
  EXPECT_EQ(e0.speed, "10000 Mbps");
  EXPECT_EQ(e0.suggested, "lan");
  EXPECT_EQ(e1.name, "eth1");
  EXPECT_EQ(e1.ipv4, "203.0.113.5/24");
  EXPECT_EQ(e1.suggested, "wan");

  // A link that is down: no carrier, and sysfs has no speed to give.
  mustRun({"ip", "link", "set", "eth1", "down"});
  mustRun({"ip", "link", "set", "veth0", "down"});
  const SetupDetect later = detectSystem();
  ASSERT_EQ(later.interfaces.size(), 2u);
  EXPECT_EQ(later.interfaces[0].has_carrier, false);  // its peer is down
  EXPECT_EQ(later.interfaces[1].state, "down");
  EXPECT_EQ(later.interfaces[1].speed, "");
}

TEST(SetupDetectionLive, SpeedAndCarrierFiles) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  test::TempRoot root;
  mustRun({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "veth0"});
  mustRun({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "veth1"});
  // The root's own sysfs files, read in place of the kernel's.
  root.write("/sys/class/net/eth0/speed", "-1\n");
  root.write("/sys/class/net/eth0/carrier", "1\n");
  root.write("/sys/class/net/eth1/speed", "1000\n");
  root.write("/sys/class/net/eth1/carrier", "0\n");
  const SetupDetect d = detectSystem();
  ASSERT_EQ(d.interfaces.size(), 2u);
  EXPECT_EQ(d.interfaces[0].speed, "");
  EXPECT_TRUE(d.interfaces[0].has_carrier);
  EXPECT_EQ(d.interfaces[0].mac, "");  // no address file here
  EXPECT_EQ(d.interfaces[1].speed, "1000 Mbps");
  EXPECT_FALSE(d.interfaces[1].has_carrier);
  EXPECT_EQ(d.interfaces[1].state, "down");
}

}  // namespace
}  // namespace zyt::system
